/*
 * Compresses test data in memory and unpacks it again through zlib, zstd, bzip2 and liblzma.
 * Compress and Decompress pick the format's helper by Packing. The packing helpers work in one
 * call, into a buffer sized for the worst case and then cut to the length written. The unpacking
 * helpers each hand DecodeAll a step that advances their library's decoder, and DecodeAll collects
 * the output chunk by chunk. Library failures these helpers detect are thrown as
 * std::runtime_error, after the codec's state has been released.
 */
#include "support/compress.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace redfinch::testing {

namespace {

std::string Gzip(std::string_view text) {
  z_stream stream{};
  // 16 + 15: gzip's wrapper, the largest window.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // The bound depends on the settings given to deflateInit2, so it is asked for after that call. A
  // buffer of this size lets a single Z_FINISH call complete the stream.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  // total_out is read before deflateEnd, and the result is tested after it, so the throw does not
  // leak zlib's state.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// With the frame's checksum, as the zstd tool writes it, so that damage anywhere is found.
std::string Zstd(std::string_view text) {
  ZSTD_CCtx* const context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(text.size()), '\0');
  // n is either the compressed size or an error code, so it must pass ZSTD_isError before it is
  // used as a length. The context is freed first, so both outcomes release it.
  const std::size_t n = ZSTD_compress2(context, out.data(), out.size(), text.data(), text.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress2 failed");
  out.resize(n);
  return out;
}

std::string Bzip2(std::string_view text) {
  // Room for input that does not shrink: 1000 bytes of text get 1000 + 10 + 600 = 1610. The call
  // takes size as the capacity and leaves the compressed length in it.
  auto size = static_cast<unsigned>(text.size() + text.size() / 100 + 600);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(text.data()),
                               static_cast<unsigned>(text.size()), 1, 0, 0) != BZ_OK) {
    throw std::runtime_error("BZ2_bzBuffToBuffCompress failed");
  }
  out.resize(size);
  return out;
}

std::string Xz(std::string_view text) {
  std::string out(lzma_stream_buffer_bound(text.size()), '\0');
  // size is the position to write at as well as the result, so it has to start at 0.
  std::size_t size = 0;
  if (lzma_easy_buffer_encode(
          1, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(text.data()),
          text.size(), reinterpret_cast<std::uint8_t*>(out.data()), &size, out.size()) != LZMA_OK) {
    throw std::runtime_error("lzma_easy_buffer_encode failed");
  }
  out.resize(size);
  return out;
}

// Runs step over data in chunks of output until it says the stream ended; throws when it fails,
// or when input is left after the end.
template <typename Step>
std::string DecodeAll(std::string_view data, Step step) {
  std::string out;
  std::size_t used = 0;
  // Each step reads data from used on, moves used forward and sets made to the bytes it put in
  // chunk. The chunk is appended before ended is tested, because the last step may both produce
  // bytes and end the stream. If steps fill the chunk, 150000 bytes arrive as 65536, 65536 and
  // 18928.
  for (;;) {
    char chunk[1 << 16];
    std::size_t made = 0;
    const bool ended = step(data, used, chunk, sizeof chunk, made);
    out.append(chunk, made);
    if (ended) break;
  }
  // The output of CompressInTwo is refused here, since the decoders stop at the end of the first
  // stream.
  if (used != data.size()) throw std::runtime_error("bytes after the stream");
  return out;
}

std::string Gunzip(std::string_view data) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + 15) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  std::string out;
  // The decoder's state is plain C data with no destructor, so it is released by hand both here,
  // when a step throws, and on the normal way out.
  try {
    out = DecodeAll(data, [&](std::string_view in, std::size_t& used, char* chunk, std::size_t room,
                              std::size_t& made) {
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + used));
      stream.avail_in = static_cast<uInt>(in.size() - used);
      stream.next_out = reinterpret_cast<Bytef*>(chunk);
      stream.avail_out = static_cast<uInt>(room);
      const int result = inflate(&stream, Z_NO_FLUSH);
      // used counts from the start of data, not from this step: with 100 bytes in all and 10 left
      // unread, it becomes 90 wherever the step began.
      used = in.size() - stream.avail_in;
      made = room - stream.avail_out;
      // Input that is cut short ends here too: once inflate can make no progress it returns
      // Z_BUF_ERROR, which is neither accepted value.
      if (result != Z_OK && result != Z_STREAM_END) throw std::runtime_error("inflate failed");
      return result == Z_STREAM_END;
    });
  } catch (...) {
    inflateEnd(&stream);
    throw;
  }
  inflateEnd(&stream);
  return out;
}

std::string Unzstd(std::string_view data) {
  ZSTD_DCtx* const context = ZSTD_createDCtx();
  std::string out;
  try {
    out = DecodeAll(data, [&](std::string_view in, std::size_t& used, char* chunk, std::size_t room,
                              std::size_t& made) {
      ZSTD_inBuffer input{in.data(), in.size(), used};
      ZSTD_outBuffer output{chunk, room, 0};
      const std::size_t left = ZSTD_decompressStream(context, &output, &input);
      // left is 0 only when a frame is complete and fully flushed. A non-zero value with all input
      // read and nothing produced means that the frame was cut short.
      if (ZSTD_isError(left) || (left != 0 && input.pos == in.size() && output.pos == 0)) {
        throw std::runtime_error("ZSTD_decompressStream failed");
      }
      used = input.pos;
      made = output.pos;
      return left == 0;
    });
  } catch (...) {
    ZSTD_freeDCtx(context);
    throw;
  }
  ZSTD_freeDCtx(context);
  return out;
}

std::string Bunzip2(std::string_view data) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) throw std::runtime_error("bzip2 init failed");
  std::string out;
  try {
    out = DecodeAll(data, [&](std::string_view in, std::size_t& used, char* chunk, std::size_t room,
                              std::size_t& made) {
      stream.next_in = const_cast<char*>(in.data() + used);
      stream.avail_in = static_cast<unsigned>(in.size() - used);
      stream.next_out = chunk;
      stream.avail_out = static_cast<unsigned>(room);
      const int result = BZ2_bzDecompress(&stream);
      used = in.size() - stream.avail_in;
      made = room - stream.avail_out;
      if (result != BZ_OK && result != BZ_STREAM_END) throw std::runtime_error("bzip2 failed");
      // bzip2 keeps returning BZ_OK when it runs out of input, so without this test a truncated
      // stream would loop forever.
      if (result == BZ_OK && used == in.size() && made == 0) {
        throw std::runtime_error("bzip2 stream cut short");
      }
      return result == BZ_STREAM_END;
    });
  } catch (...) {
    BZ2_bzDecompressEnd(&stream);
    throw;
  }
  BZ2_bzDecompressEnd(&stream);
  return out;
}

std::string Unxz(std::string_view data) {
  lzma_stream stream = LZMA_STREAM_INIT;
  // UINT64_MAX sets no memory limit. With no flags the decoder stops after one stream instead of
  // going on to a following one.
  if (lzma_stream_decoder(&stream, UINT64_MAX, 0) != LZMA_OK) {
    throw std::runtime_error("lzma_stream_decoder failed");
  }
  std::string out;
  try {
    out = DecodeAll(data, [&](std::string_view in, std::size_t& used, char* chunk, std::size_t room,
                              std::size_t& made) {
      stream.next_in = reinterpret_cast<const std::uint8_t*>(in.data() + used);
      stream.avail_in = in.size() - used;
      stream.next_out = reinterpret_cast<std::uint8_t*>(chunk);
      stream.avail_out = room;
      // LZMA_FINISH requires that the input left does not change between calls except by what the
      // decoder consumed, which holds because each step offers all the rest. On truncated data,
      // repeated calls without progress end in an error code.
      const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
      used = in.size() - stream.avail_in;
      made = room - stream.avail_out;
      if (result != LZMA_OK && result != LZMA_STREAM_END) throw std::runtime_error("xz failed");
      return result == LZMA_STREAM_END;
    });
  } catch (...) {
    lzma_end(&stream);
    throw;
  }
  lzma_end(&stream);
  return out;
}

}  // namespace

std::string Decompress(Packing packing, std::string_view data) {
  switch (packing) {
    case Packing::kGzip:
      return Gunzip(data);
    case Packing::kZstd:
      return Unzstd(data);
    case Packing::kBzip2:
      return Bunzip2(data);
    case Packing::kXz:
      return Unxz(data);
  }
  // Reached only for a value outside the enumerators, as each of them returns from the switch.
  return {};
}

std::string Compress(Packing packing, std::string_view text) {
  switch (packing) {
    case Packing::kGzip:
      return Gzip(text);
    case Packing::kZstd:
      return Zstd(text);
    case Packing::kBzip2:
      return Bzip2(text);
    case Packing::kXz:
      return Xz(text);
  }
  return {};
}

std::string CompressInTwo(Packing packing, std::string_view text, std::size_t byteAt) {
  // A byteAt of 0 or text.size() makes one piece empty, which is still written as a stream; a
  // larger one makes substr throw std::out_of_range.
  return Compress(packing, text.substr(0, byteAt)) + Compress(packing, text.substr(byteAt));
}

std::uint32_t Crc32(std::string_view bytes) {
  // The running CRC starts from 0, so empty input gives 0; the nine bytes "123456789" give
  // 0xCBF43926.
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

const char* EndingOf(Packing packing) {
  switch (packing) {
    case Packing::kGzip:
      return ".gz";
    case Packing::kZstd:
      return ".zst";
    case Packing::kBzip2:
      return ".bz2";
    case Packing::kXz:
      return ".xz";
  }
  return "";
}

}  // namespace redfinch::testing
