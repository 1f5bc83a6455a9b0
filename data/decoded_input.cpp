#include "data/decoded_input.h"

#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#if defined(REDFINCH_WITH_ISAL)
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#else
#include <zlib.h>
#endif

namespace redfinch {

Compression CompressionOf(std::string_view bytes) noexcept {
  const auto startsWith = [&](std::string_view magic) {
    return bytes.size() >= magic.size() && bytes.substr(0, magic.size()) == magic;
  };
  if (startsWith("\x1f\x8b")) return Compression::kGzip;
  if (startsWith("\x28\xb5\x2f\xfd")) return Compression::kZstd;
  // A skippable frame, magic 0x184D2A50 to 0x184D2A5F little-endian: pzstd begins every file
  // with one, and the zstd decoder passes over it.
  if (bytes.size() >= 4 && (static_cast<unsigned char>(bytes[0]) & 0xf0) == 0x50 &&
      bytes.substr(1, 3) == "\x2a\x4d\x18") {
    return Compression::kZstd;
  }
  if (startsWith("BZh")) return Compression::kBzip2;
  if (startsWith(std::string_view("\xfd\x37\x7a\x58\x5a\x00", 6))) return Compression::kXz;
  return Compression::kNone;
}

Compression CompressionOfFile(int fd) noexcept {
  char first[kMagicBytes];
  const ssize_t n = ::pread(fd, first, sizeof first, 0);
  if (n <= 0) return Compression::kNone;
  return CompressionOf(std::string_view(first, static_cast<std::size_t>(n)));
}

// One format's decoder over the bytes of a file, a stream after the other.
class IStreamDecoder {
 public:
  enum class Step {
    kGoing,      // more input or more room is wanted
    kStreamEnd,  // a whole stream is decoded and handed out
    kCorrupt,
  };
  virtual ~IStreamDecoder() = default;
  // Decodes from [in, in + inSize) into [out, out + outSize), moving both on past what it used.
  // last: no input follows what is given.
  virtual Step Decode(const unsigned char*& in, std::size_t& inSize, unsigned char*& out,
                      std::size_t& outSize, bool last) = 0;
  // Makes ready for a stream that follows the one that ended; false when it cannot be.
  virtual bool NextStream() = 0;
  // Whether the decoder holds input bytes it took but has not decoded yet.
  virtual bool Holds() const { return false; }
};

namespace {

#if defined(REDFINCH_WITH_ISAL)
// A gzip member's header (RFC 1952), read a byte at a time as it comes: the fixed ten bytes, then
// the fields its flags announce (FEXTRA, FNAME, FCOMMENT, FHCRC). Read here and not by ISA-L,
// whose check of the header CRC covers only the bytes of the call that ends the header, so that
// a header that comes in pieces fails it; nothing of the header is kept but its running CRC.
class CGzipHeader {
 public:
  enum class Result { kMore, kDone, kBad };

  void Reset() { *this = CGzipHeader(); }

  // Takes header bytes from [in, in + inSize), moving in on past them: kDone once the header has
  // been read whole and its CRC (when it has one) matches, kBad for a header that is not gzip's.
  Result Read(const unsigned char*& in, std::size_t& inSize) {
    while (part_ != Part::kDone) {
      if (inSize == 0) return Result::kMore;
      const unsigned char byte = *in;
      ++in;
      --inSize;
      if (part_ != Part::kCrc) crc_ = crc32_gzip_refl(crc_, &byte, 1);
      if (!Take(byte)) return Result::kBad;
    }
    return Result::kDone;
  }

 private:
  enum class Part { kFixed, kExtraLength, kExtra, kName, kComment, kCrc, kDone };
  static constexpr unsigned kFlagCrc = 0x02;
  static constexpr unsigned kFlagExtra = 0x04;
  static constexpr unsigned kFlagName = 0x08;
  static constexpr unsigned kFlagComment = 0x10;
  static constexpr unsigned kFlagsReserved = 0xe0;

  // Takes the next byte of the header; false when the header cannot be gzip's.
  bool Take(unsigned char byte) {
    switch (part_) {
      case Part::kFixed:
        // ID1 ID2 CM FLG MTIME(4) XFL OS: the magic, deflate, and no flag that is not defined.
        if ((seen_ == 0 && byte != 0x1f) || (seen_ == 1 && byte != 0x8b) ||
            (seen_ == 2 && byte != 8) || (seen_ == 3 && (byte & kFlagsReserved) != 0)) {
          return false;
        }
        if (seen_ == 3) flags_ = byte;
        if (++seen_ == 10) Next(Part::kExtraLength);
        return true;
      case Part::kExtraLength:
        value_ |= static_cast<std::uint32_t>(byte) << (8 * seen_);
        if (++seen_ == 2) Next(Part::kExtra);
        return true;
      case Part::kExtra:
        --value_;
        if (value_ == 0) Next(Part::kName);
        return true;
      case Part::kName:
        if (byte == 0) Next(Part::kComment);
        return true;
      case Part::kComment:
        if (byte == 0) Next(Part::kCrc);
        return true;
      case Part::kCrc:
        value_ |= static_cast<std::uint32_t>(byte) << (8 * seen_);
        if (++seen_ < 2) return true;
        // FHCRC: the low 16 bits of the CRC-32 of every header byte before it.
        if (value_ != (crc_ & 0xffff)) return false;
        Next(Part::kDone);
        return true;
      case Part::kDone:
        break;
    }
    return true;
  }

  // Moves on to part, or past it to the first later part that the flags announce.
  void Next(Part part) {
    seen_ = 0;
    for (;; part = static_cast<Part>(static_cast<int>(part) + 1)) {
      if (part == Part::kExtraLength && (flags_ & kFlagExtra) != 0) break;
      if (part == Part::kExtra && value_ != 0) break;
      if (part == Part::kName && (flags_ & kFlagName) != 0) break;
      if (part == Part::kComment && (flags_ & kFlagComment) != 0) break;
      if (part == Part::kCrc && (flags_ & kFlagCrc) != 0) break;
      if (part == Part::kDone) break;
    }
    if (part != Part::kExtra) value_ = 0;
    part_ = part;
  }

  Part part_ = Part::kFixed;
  unsigned flags_ = 0;
  std::uint32_t seen_ = 0;   // bytes of the current part read so far
  std::uint32_t value_ = 0;  // the extra field's length (bytes left of it), or the header CRC
  std::uint32_t crc_ = 0;    // CRC-32 of the header bytes before the header CRC
};

// gzip through ISA-L's inflater, several times faster than zlib's; the header is read by
// CGzipHeader, and the inflater checks the trailer's CRC-32 and length.
class CGzipDecoder final : public IStreamDecoder {
 public:
  CGzipDecoder() : state_(std::make_unique<inflate_state>()) { NextStream(); }
  Step Decode(const unsigned char*& in, std::size_t& inSize, unsigned char*& out,
              std::size_t& outSize, bool) override {
    // The bytes the last stream read ahead go first.
    if (carried_ < carry_.size()) {
      const unsigned char* carry = carry_.data() + carried_;
      std::size_t carrySize = carry_.size() - carried_;
      const Step step = HeaderThenInflate(carry, carrySize, out, outSize);
      carried_ = carry_.size() - carrySize;
      if (step != Step::kGoing || carried_ < carry_.size()) return step;
    }
    return HeaderThenInflate(in, inSize, out, outSize);
  }
  bool NextStream() override {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_GZIP_NO_HDR_VER;
    header_.Reset();
    headerRead_ = false;
    return true;
  }
  bool Holds() const override { return carried_ < carry_.size(); }

 private:
  Step HeaderThenInflate(const unsigned char*& in, std::size_t& inSize, unsigned char*& out,
                         std::size_t& outSize) {
    if (!headerRead_) {
      switch (header_.Read(in, inSize)) {
        case CGzipHeader::Result::kBad:
          return Step::kCorrupt;
        case CGzipHeader::Result::kMore:
          return Step::kGoing;
        case CGzipHeader::Result::kDone:
          headerRead_ = true;
          break;
      }
    }
    return Inflate(in, inSize, out, outSize);
  }
  Step Inflate(const unsigned char*& in, std::size_t& inSize, unsigned char*& out,
               std::size_t& outSize) {
    inflate_state& s = *state_;
    s.next_in = const_cast<unsigned char*>(in);
    s.avail_in = static_cast<std::uint32_t>(std::min<std::size_t>(inSize, UINT32_MAX));
    s.next_out = out;
    s.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(outSize, UINT32_MAX));
    const std::uint32_t givenIn = s.avail_in;
    const std::uint32_t givenOut = s.avail_out;
    const int result = isal_inflate(&s);
    if (result < 0 || result == ISAL_NEED_DICT) return Step::kCorrupt;
    in += givenIn - s.avail_in;
    inSize -= givenIn - s.avail_in;
    out += givenOut - s.avail_out;
    outSize -= givenOut - s.avail_out;
    if (s.block_state != ISAL_BLOCK_FINISH) return Step::kGoing;
    // The inflater reads ahead into its bit buffer, in this call or an earlier one: the whole
    // bytes left there, lowest first, begin what follows the stream.
    carry_.clear();
    carried_ = 0;
    for (int bits = 0; bits + 8 <= s.read_in_length; bits += 8)
      carry_.push_back(static_cast<unsigned char>(s.read_in >> bits));
    return Step::kStreamEnd;
  }

  std::unique_ptr<inflate_state> state_;
  CGzipHeader header_;
  bool headerRead_ = false;           // the stream's header is read: the inflater has the rest
  std::vector<unsigned char> carry_;  // at most 8 bytes
  std::size_t carried_ = 0;           // of carry_, handed to the inflater
};
#else
// gzip through zlib.
class CGzipDecoder final : public IStreamDecoder {
 public:
  CGzipDecoder() {
    // 16 + 15: gzip's wrapper, the largest window.
    if (inflateInit2(&stream_, 16 + 15) != Z_OK) throw std::bad_alloc();
  }
  ~CGzipDecoder() override { inflateEnd(&stream_); }
  Step Decode(const unsigned char*& in, std::size_t& inSize, unsigned char*& out,
              std::size_t& outSize, bool) override {
    stream_.next_in = const_cast<unsigned char*>(in);
    stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(inSize, UINT32_MAX));
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(outSize, UINT32_MAX));
    const uInt givenIn = stream_.avail_in;
    const uInt givenOut = stream_.avail_out;
    const int result = inflate(&stream_, Z_NO_FLUSH);
    in += givenIn - stream_.avail_in;
    inSize -= givenIn - stream_.avail_in;
    out += givenOut - stream_.avail_out;
    outSize -= givenOut - stream_.avail_out;
    if (result == Z_STREAM_END) return Step::kStreamEnd;
    if (result == Z_OK || result == Z_BUF_ERROR) return Step::kGoing;
    return Step::kCorrupt;
  }
  bool NextStream() override { return inflateReset(&stream_) == Z_OK; }

 private:
  z_stream stream_{};
};
#endif

class CZstdDecoder final : public IStreamDecoder {
 public:
  CZstdDecoder() : context_(ZSTD_createDCtx()) {
    if (context_ == nullptr) throw std::bad_alloc();
  }
  ~CZstdDecoder() override { ZSTD_freeDCtx(context_); }
  Step Decode(const unsigned char*& in, std::size_t& inSize, unsigned char*& out,
              std::size_t& outSize, bool) override {
    ZSTD_inBuffer input{in, inSize, 0};
    ZSTD_outBuffer output{out, outSize, 0};
    const std::size_t result = ZSTD_decompressStream(context_, &output, &input);
    if (ZSTD_isError(result)) return Step::kCorrupt;
    in += input.pos;
    inSize -= input.pos;
    out += output.pos;
    outSize -= output.pos;
    // 0: a frame is decoded and flushed whole; the next call starts the next frame.
    return result == 0 ? Step::kStreamEnd : Step::kGoing;
  }
  bool NextStream() override { return true; }

 private:
  ZSTD_DCtx* context_;
};

class CBzip2Decoder final : public IStreamDecoder {
 public:
  CBzip2Decoder() { Start(); }
  ~CBzip2Decoder() override {
    if (started_) BZ2_bzDecompressEnd(&stream_);
  }
  Step Decode(const unsigned char*& in, std::size_t& inSize, unsigned char*& out,
              std::size_t& outSize, bool) override {
    stream_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
    stream_.avail_in = static_cast<unsigned>(std::min<std::size_t>(inSize, UINT32_MAX));
    stream_.next_out = reinterpret_cast<char*>(out);
    stream_.avail_out = static_cast<unsigned>(std::min<std::size_t>(outSize, UINT32_MAX));
    const unsigned givenIn = stream_.avail_in;
    const unsigned givenOut = stream_.avail_out;
    const int result = BZ2_bzDecompress(&stream_);
    in += givenIn - stream_.avail_in;
    inSize -= givenIn - stream_.avail_in;
    out += givenOut - stream_.avail_out;
    outSize -= givenOut - stream_.avail_out;
    if (result == BZ_STREAM_END) return Step::kStreamEnd;
    if (result == BZ_OK) return Step::kGoing;
    return Step::kCorrupt;
  }
  bool NextStream() override {
    BZ2_bzDecompressEnd(&stream_);
    started_ = false;
    Start();
    return true;
  }

 private:
  void Start() {
    stream_ = bz_stream{};
    if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) throw std::bad_alloc();
    started_ = true;
  }
  bz_stream stream_{};
  bool started_ = false;
};

class CXzDecoder final : public IStreamDecoder {
 public:
  CXzDecoder() {
    // Concatenated streams and their padding are the library's to read; no memory limit.
    if (lzma_stream_decoder(&stream_, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
      throw std::bad_alloc();
    }
  }
  ~CXzDecoder() override { lzma_end(&stream_); }
  Step Decode(const unsigned char*& in, std::size_t& inSize, unsigned char*& out,
              std::size_t& outSize, bool last) override {
    stream_.next_in = in;
    stream_.avail_in = inSize;
    stream_.next_out = out;
    stream_.avail_out = outSize;
    const lzma_ret result = lzma_code(&stream_, last ? LZMA_FINISH : LZMA_RUN);
    in += inSize - stream_.avail_in;
    inSize = stream_.avail_in;
    out += outSize - stream_.avail_out;
    outSize = stream_.avail_out;
    if (result == LZMA_STREAM_END) return Step::kStreamEnd;
    if (result == LZMA_OK || result == LZMA_BUF_ERROR) return Step::kGoing;
    return Step::kCorrupt;
  }
  bool NextStream() override { return false; }  // the stream end comes only at the file's end

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

std::unique_ptr<IStreamDecoder> DecoderFor(Compression format) {
  switch (format) {
    case Compression::kGzip:
      return std::make_unique<CGzipDecoder>();
    case Compression::kZstd:
      return std::make_unique<CZstdDecoder>();
    case Compression::kBzip2:
      return std::make_unique<CBzip2Decoder>();
    case Compression::kXz:
      return std::make_unique<CXzDecoder>();
    case Compression::kNone:
      break;
  }
  return nullptr;
}

// Blocks decoded ahead of the parsing: enough to ride out the pace of either side.
constexpr std::size_t kRingBlocks = 4;

}  // namespace

CDecodedInput::CDecodedInput(Compression format, std::string firstBytes, RawRead read,
                             std::size_t blockSize)
    : blockSize_(std::max<std::size_t>(blockSize, 1)),
      ring_(kRingBlocks),
      firstBytes_(std::move(firstBytes)),
      read_(std::move(read)) {
  try {
    decoder_ = DecoderFor(format);
    raw_ = std::make_unique<char[]>(blockSize_);
    for (Block& block : ring_)
      block.bytes = std::make_unique<char[]>(blockSize_);
  } catch (const std::bad_alloc&) {
    decoder_ = nullptr;
  }
  if (decoder_ == nullptr) {
    state_ = State::kFailed;
    return;
  }
  in_ = reinterpret_cast<const unsigned char*>(firstBytes_.data());
  inSize_ = firstBytes_.size();
  try {
    thread_ = std::thread([this] { DecodeAhead(); });
  } catch (const std::system_error&) {
    // No thread to be had (a process limit): Take decodes each block when it needs it.
  }
}

CDecodedInput::~CDecodedInput() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

CDecodedInput::State CDecodedInput::DecodeBlock(Block& block) {
  block.size = 0;
  for (;;) {
    if (inSize_ == 0 && !fileEnded_) {
      const std::ptrdiff_t n = read_(raw_.get(), blockSize_);
      if (n < 0) return State::kFailed;
      fileEnded_ = n == 0;
      in_ = reinterpret_cast<const unsigned char*>(raw_.get());
      inSize_ = static_cast<std::size_t>(n);
    }
    if (inSize_ == 0 && fileEnded_ && streamEnded_ && !decoder_->Holds()) return State::kEnded;
    if (streamEnded_) {
      // More bytes after a whole stream: they must be another stream of the format.
      if (!decoder_->NextStream()) return State::kFailed;
      streamEnded_ = false;
    }
    unsigned char* out = reinterpret_cast<unsigned char*>(block.bytes.get()) + block.size;
    std::size_t room = blockSize_ - block.size;
    const std::size_t inBefore = inSize_;
    const std::size_t roomBefore = room;
    const IStreamDecoder::Step step = decoder_->Decode(in_, inSize_, out, room, fileEnded_);
    if (step == IStreamDecoder::Step::kCorrupt) return State::kFailed;
    block.size = blockSize_ - room;
    streamEnded_ = step == IStreamDecoder::Step::kStreamEnd;
    // A decoder that neither takes input nor gives output while it has both wants bytes that
    // never come: the stream was cut short, or is not what it claims.
    const bool stuck = inSize_ == inBefore && room == roomBefore && !streamEnded_;
    if (stuck && (inSize_ > 0 || fileEnded_ || decoder_->Holds())) return State::kFailed;
    if (room == 0) return State::kDecoding;
  }
}

void CDecodedInput::DecodeAhead() {
  for (;;) {
    Block* block = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || filled_ < ring_.size(); });
      if (stopping_) return;
      block = &ring_[(first_ + filled_) % ring_.size()];
    }
    State state = State::kFailed;
    std::exception_ptr failure;
    try {
      state = DecodeBlock(*block);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // A block that is not full is the last, whether the stream ended or failed after it.
      if (block->size > 0) ++filled_;
      state_ = state;
      failure_ = failure;
    }
    changed_.notify_all();
    if (state != State::kDecoding) return;
  }
}

std::ptrdiff_t CDecodedInput::Take(char* destination, std::size_t capacity) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable() && filled_ == 0 && state_ == State::kDecoding) {
    Block& block = ring_[first_];
    state_ = DecodeBlock(block);
    if (block.size > 0) filled_ = 1;
  }
  changed_.wait(lock, [&] { return filled_ > 0 || state_ != State::kDecoding; });
  if (filled_ == 0 && failure_) std::rethrow_exception(failure_);
  if (filled_ == 0) return state_ == State::kEnded ? 0 : -1;
  const Block& block = ring_[first_];
  lock.unlock();
  // The block is the reader's until it is handed back: the decoder fills only the others.
  const std::size_t n = std::min(capacity, block.size - taken_);
  std::memcpy(destination, block.bytes.get() + taken_, n);
  taken_ += n;
  if (taken_ == block.size) {
    taken_ = 0;
    lock.lock();
    first_ = (first_ + 1) % ring_.size();
    --filled_;
    lock.unlock();
    changed_.notify_all();
  }
  return static_cast<std::ptrdiff_t>(n);
}

}  // namespace redfinch
