// Compressed output files: the ending of a file's name asks for a format, and what is written is
// encoded as one stream of it, at a fixed level, so that the same text gives the same bytes on
// every run and every machine with the same libraries.
#pragma once

#include <memory>
#include <string_view>

#include "data/decoded_input.h"
#include "data/file_writer.h"

namespace redfinch {

// The format a file name's ending asks for: ".gz" gzip, ".zst" zstd, ".bz2" bzip2, ".xz" xz;
// kNone for any other name.
Compression CompressionForName(std::string_view fileName) noexcept;

// One format's encoder (encoded_output.cpp).
class IStreamEncoder;

// Encodes text handed over in blocks of any size as one stream of a format, into a FileWriter,
// whose failures stop as its own writes do. The stream carries no name and no time (a gzip
// header's mtime is 0), and zstd runs on the calling thread alone, so the bytes depend on the
// text only. Throws std::bad_alloc when the encoder cannot be made or runs out of memory.
class CEncodedOutput {
 public:
  CEncodedOutput(Compression format, FileWriter& writer);
  ~CEncodedOutput();
  CEncodedOutput(const CEncodedOutput&) = delete;
  CEncodedOutput& operator=(const CEncodedOutput&) = delete;

  // Encodes text after what came before it, writing what the encoder hands out.
  void Write(std::string_view text);
  // Ends the stream and writes its last bytes; nothing is written after it.
  void Finish();

 private:
  std::unique_ptr<IStreamEncoder> encoder_;
  FileWriter& writer_;
  bool finished_ = false;
};

}  // namespace redfinch
