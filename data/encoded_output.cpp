#include "data/encoded_output.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

namespace redfinch {

Compression CompressionForName(std::string_view fileName) noexcept {
  const auto endsWith = [fileName](std::string_view ending) {
    return fileName.size() > ending.size() &&
           fileName.substr(fileName.size() - ending.size()) == ending;
  };
  if (endsWith(".gz")) return Compression::kGzip;
  if (endsWith(".zst")) return Compression::kZstd;
  if (endsWith(".bz2")) return Compression::kBzip2;
  if (endsWith(".xz")) return Compression::kXz;
  return Compression::kNone;
}

// One format's encoder of one stream.
class IStreamEncoder {
 public:
  virtual ~IStreamEncoder() = default;
  // Encodes from [in, in + inSize) into [out, out + outSize), moving both on past what it used.
  // finish: no input follows what is given. True once the stream has ended, which only a finish
  // call can end.
  virtual bool Encode(const unsigned char*& in, std::size_t& inSize, unsigned char*& out,
                      std::size_t& outSize, bool finish) = 0;
};

namespace {

// The libraries whose counts are unsigned int take at most this much a call.
constexpr std::size_t kMostPerCall = std::size_t{1} << 30;

// The levels: the fastest of each format, which still turns a model's repeated lines into next
// to nothing; the time of a large model's write is the encoder's.
constexpr int kGzipLevel = 1;
constexpr int kZstdLevel = 1;
constexpr int kBzip2BlockSize = 9;  // bzip2's level is its block size, which barely costs time
constexpr std::uint32_t kXzPreset = 1;

// gzip through zlib: windowBits 16 + 15 asks for a gzip header, which zlib writes with no name
// and an mtime of 0.
class CGzipEncoder final : public IStreamEncoder {
 public:
  CGzipEncoder() {
    if (deflateInit2(&stream_, kGzipLevel, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~CGzipEncoder() override { deflateEnd(&stream_); }
  CGzipEncoder(const CGzipEncoder&) = delete;
  CGzipEncoder& operator=(const CGzipEncoder&) = delete;

  bool Encode(const unsigned char*& in, std::size_t& inSize, unsigned char*& out,
              std::size_t& outSize, bool finish) override {
    const std::size_t take = std::min(inSize, kMostPerCall);
    const std::size_t room = std::min(outSize, kMostPerCall);
    stream_.next_in = const_cast<unsigned char*>(in);
    stream_.avail_in = static_cast<uInt>(take);
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(room);
    const int result = deflate(&stream_, finish && take == inSize ? Z_FINISH : Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) throw std::bad_alloc();
    in += take - stream_.avail_in;
    inSize -= take - stream_.avail_in;
    out += room - stream_.avail_out;
    outSize -= room - stream_.avail_out;
    return result == Z_STREAM_END;
  }

 private:
  z_stream stream_{};
};

// zstd on the calling thread (no workers), with a checksum, so that a corrupt file fails to
// decode.
class CZstdEncoder final : public IStreamEncoder {
 public:
  CZstdEncoder() : context_(ZSTD_createCCtx()) {
    if (context_ == nullptr ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, kZstdLevel)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1))) {
      ZSTD_freeCCtx(context_);
      throw std::bad_alloc();
    }
  }
  ~CZstdEncoder() override { ZSTD_freeCCtx(context_); }
  CZstdEncoder(const CZstdEncoder&) = delete;
  CZstdEncoder& operator=(const CZstdEncoder&) = delete;

  bool Encode(const unsigned char*& in, std::size_t& inSize, unsigned char*& out,
              std::size_t& outSize, bool finish) override {
    ZSTD_inBuffer input{in, inSize, 0};
    ZSTD_outBuffer output{out, outSize, 0};
    const std::size_t left =
        ZSTD_compressStream2(context_, &output, &input, finish ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left)) throw std::bad_alloc();
    in += input.pos;
    inSize -= input.pos;
    out += output.pos;
    outSize -= output.pos;
    return finish && left == 0;
  }

 private:
  ZSTD_CCtx* context_;
};

class CBzip2Encoder final : public IStreamEncoder {
 public:
  CBzip2Encoder() {
    if (BZ2_bzCompressInit(&stream_, kBzip2BlockSize, 0, 0) != BZ_OK) throw std::bad_alloc();
  }
  ~CBzip2Encoder() override { BZ2_bzCompressEnd(&stream_); }
  CBzip2Encoder(const CBzip2Encoder&) = delete;
  CBzip2Encoder& operator=(const CBzip2Encoder&) = delete;

  bool Encode(const unsigned char*& in, std::size_t& inSize, unsigned char*& out,
              std::size_t& outSize, bool finish) override {
    const std::size_t take = std::min(inSize, kMostPerCall);
    const std::size_t room = std::min(outSize, kMostPerCall);
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
    stream_.avail_in = static_cast<unsigned>(take);
    stream_.next_out = reinterpret_cast<char*>(out);
    stream_.avail_out = static_cast<unsigned>(room);
    const int result = BZ2_bzCompress(&stream_, finish && take == inSize ? BZ_FINISH : BZ_RUN);
    if (result != BZ_RUN_OK && result != BZ_FINISH_OK && result != BZ_STREAM_END) {
      throw std::bad_alloc();
    }
    in += take - stream_.avail_in;
    inSize -= take - stream_.avail_in;
    out += room - stream_.avail_out;
    outSize -= room - stream_.avail_out;
    return result == BZ_STREAM_END;
  }

 private:
  bz_stream stream_{};
};

// xz on the calling thread, with a CRC-64 of the text.
class CXzEncoder final : public IStreamEncoder {
 public:
  CXzEncoder() {
    if (lzma_easy_encoder(&stream_, kXzPreset, LZMA_CHECK_CRC64) != LZMA_OK) {
      throw std::bad_alloc();
    }
  }
  ~CXzEncoder() override { lzma_end(&stream_); }
  CXzEncoder(const CXzEncoder&) = delete;
  CXzEncoder& operator=(const CXzEncoder&) = delete;

  bool Encode(const unsigned char*& in, std::size_t& inSize, unsigned char*& out,
              std::size_t& outSize, bool finish) override {
    stream_.next_in = in;
    stream_.avail_in = inSize;
    stream_.next_out = out;
    stream_.avail_out = outSize;
    const lzma_ret result = lzma_code(&stream_, finish ? LZMA_FINISH : LZMA_RUN);
    if (result != LZMA_OK && result != LZMA_STREAM_END && result != LZMA_BUF_ERROR) {
      throw std::bad_alloc();
    }
    in += inSize - stream_.avail_in;
    inSize = stream_.avail_in;
    out += outSize - stream_.avail_out;
    outSize = stream_.avail_out;
    return result == LZMA_STREAM_END;
  }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

std::unique_ptr<IStreamEncoder> EncoderFor(Compression format) {
  switch (format) {
    case Compression::kGzip:
      return std::make_unique<CGzipEncoder>();
    case Compression::kZstd:
      return std::make_unique<CZstdEncoder>();
    case Compression::kBzip2:
      return std::make_unique<CBzip2Encoder>();
    case Compression::kXz:
      return std::make_unique<CXzEncoder>();
    case Compression::kNone:
      break;
  }
  REDFINCH_ASSERT(false);
  return nullptr;
}

// The room the encoder is given in the writer's buffer at a time.
constexpr std::size_t kOutputRoom = std::size_t{256} << 10;

}  // namespace

CEncodedOutput::CEncodedOutput(Compression format, FileWriter& writer)
    : encoder_(EncoderFor(format)), writer_(writer) {}

CEncodedOutput::~CEncodedOutput() = default;

void CEncodedOutput::Write(std::string_view text) {
  REDFINCH_ASSERT(!finished_);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    auto* const room = reinterpret_cast<unsigned char*>(writer_.Reserve(kOutputRoom));
    unsigned char* out = room;
    std::size_t outSize = kOutputRoom;
    encoder_->Encode(in, left, out, outSize, false);
    writer_.Advance(static_cast<std::size_t>(out - room));
  }
}

void CEncodedOutput::Finish() {
  REDFINCH_ASSERT(!finished_);
  finished_ = true;
  const unsigned char* in = nullptr;
  std::size_t left = 0;
  bool ended = false;
  while (!ended) {
    auto* const room = reinterpret_cast<unsigned char*>(writer_.Reserve(kOutputRoom));
    unsigned char* out = room;
    std::size_t outSize = kOutputRoom;
    ended = encoder_->Encode(in, left, out, outSize, true);
    writer_.Advance(static_cast<std::size_t>(out - room));
  }
}

}  // namespace redfinch
