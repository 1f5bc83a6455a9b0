// Compressed data files, read as they are: the format is known by its first bytes, and the
// decoded bytes come from a thread of its own, so that a pass parses one block while the next is
// decoded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace redfinch {

enum class Compression { kNone, kGzip, kZstd, kBzip2, kXz };

// One format's decoder (decoded_input.cpp).
class IStreamDecoder;

// Enough first bytes to tell every format apart.
inline constexpr std::size_t kMagicBytes = 6;

// The format whose magic bytes begin bytes: gzip 1f 8b, zstd 28 b5 2f fd or a zstd skippable
// frame 5X 2a 4d 18, bzip2 "BZh", xz fd 37 7a 58 5a 00; kNone for anything else, a text data
// line among them.
Compression CompressionOf(std::string_view bytes) noexcept;

// The format of the file fd at its first bytes, read without moving its offset; kNone when they
// cannot be read (a pipe) or name none.
Compression CompressionOfFile(int fd) noexcept;

// A compressed stream decoded on a thread of its own into a small ring of blocks, which Take
// hands on. Concatenated streams (gzip members, zstd frames, bzip2 and xz streams one after the
// other, as parallel compressors write them) are read whole. Anything else after a stream, a
// stream cut short and a corrupt one are errors, found on the decoding thread and reported by
// Take; so is anything the decoding throws there (a decoder without memory), which Take throws.
class CDecodedInput {
 public:
  // Reads up to the given capacity of raw bytes into the given place: the count, 0 at the end of
  // the file, below 0 on a read error. Called on the decoding thread only.
  using RawRead = std::function<std::ptrdiff_t(char*, std::size_t)>;

  // Decodes what read gives, after the first bytes already taken from it, in blocks of
  // blockSize bytes.
  CDecodedInput(Compression format, std::string firstBytes, RawRead read, std::size_t blockSize);
  ~CDecodedInput();
  CDecodedInput(const CDecodedInput&) = delete;
  CDecodedInput& operator=(const CDecodedInput&) = delete;

  // Copies up to capacity decoded bytes to destination (waiting for the decoder when it has none
  // ready): the count, 0 at the end of the stream, below 0 when the stream cannot be read whole.
  // Throws what decoding threw, once the blocks decoded before it are taken.
  std::ptrdiff_t Take(char* destination, std::size_t capacity);

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
  };
  enum class State { kDecoding, kEnded, kFailed };

  // Decodes into block until it is full (kDecoding), or the stream ends or fails there.
  State DecodeBlock(Block& block);
  // The decoding thread: fills the ring's empty blocks until the stream ends or the reader goes.
  void DecodeAhead();

  std::size_t blockSize_;
  std::vector<Block> ring_;
  // The decoder's own: the format's decoder, the raw bytes and where it stands in them.
  std::unique_ptr<IStreamDecoder> decoder_;
  std::string firstBytes_;
  RawRead read_;
  std::unique_ptr<char[]> raw_;
  const unsigned char* in_ = nullptr;
  std::size_t inSize_ = 0;
  bool fileEnded_ = false;
  bool streamEnded_ = false;  // the last stream ended right before in_
  // Shared with the reader, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t filled_ = 0;  // blocks decoded and not yet taken whole, from first_
  std::size_t first_ = 0;   // the block Take reads from
  State state_ = State::kDecoding;
  std::exception_ptr failure_;  // what decoding threw on the thread, for Take to throw
  bool stopping_ = false;       // the reader is gone: the thread ends before its next block
  std::size_t taken_ = 0;       // bytes of the first block already taken; the reader's own
  std::thread thread_;          // none when the system had none to give: Take decodes then
};

}  // namespace redfinch
