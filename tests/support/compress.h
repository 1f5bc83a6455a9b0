// Compressed copies of test data, made through each format's library at run time, so that no
// binary fixture is kept in the tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace redfinch::testing {

enum class Packing { kGzip, kZstd, kBzip2, kXz };

// text as one stream of the format (one gzip member, one zstd frame, one bzip2 or xz stream).
std::string Compress(Packing packing, std::string_view text);

// text cut at byteAt, each piece a stream of its own, one after the other, as parallel
// compressors write them.
std::string CompressInTwo(Packing packing, std::string_view text, std::size_t byteAt);

// The text of data, which must be one whole stream of the format and nothing after it; throws
// std::runtime_error when it is not.
std::string Decompress(Packing packing, std::string_view data);

// The CRC-32 of bytes, as gzip's header and trailer carry it.
std::uint32_t Crc32(std::string_view bytes);

// The usual file name ending of the format: ".gz", ".zst", ".bz2", ".xz".
const char* EndingOf(Packing packing);

}  // namespace redfinch::testing
