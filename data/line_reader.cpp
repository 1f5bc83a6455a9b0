/*
 * Cuts a file, a byte range of one, or a text in memory into lines that are views of one buffer.
 * When the inline Next finds no line feed in the buffer, NextAfterRefill has Refill fetch more
 * through ReadBytes, which picks the source: the text, the decoder, the bytes kept by Detect, or
 * the descriptor through ReadSome. An end shows as a read of 0 bytes, and ReachEnd then compares a
 * watched file with its first look again.
 */
#include "data/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "data/decoded_input.h"
#include "data/huge_pages.h"
#include "data/memory_reach.h"
#include "output/fatal_error.h"
#include "output/progress.h"

namespace redfinch {

// The kPadding bytes are allocated on top of capacity_ and not counted in it, so Refill can write
// its line feeds after end_ even when the buffer is full.
LineReader::LineReader(std::size_t blockSize, std::string name)
    : name_(std::move(name)),
      buffer_(AllocateBuffer(blockSize + kPadding)),
      capacity_(blockSize),
      blockSize_(blockSize) {}

LineReader::LineReader(const InputFile& input, std::size_t blockSize, std::string undecodable)
    : LineReader(blockSize, input.shownName) {
  undecodable_ = std::move(undecodable);
  OpenFile(input);
}

LineReader::LineReader(const InputFile& input, FilePart part, std::size_t blockSize)
    : LineReader(input, blockSize) {
  StartAt(part);
}

LineReader::LineReader(const InputFile& input, FilePart part, LineReader&& spare)
    : name_(input.shownName),
      buffer_(std::move(spare.buffer_)),
      capacity_(spare.capacity_),
      blockSize_(spare.blockSize_ != 0 ? spare.blockSize_ : kBlockSize) {
  spare.Close();
  // A spare that was moved from, or has already given its buffer away, has none left. Otherwise
  // capacity_ keeps the size the spare had grown to.
  if (buffer_ == nullptr) {
    buffer_.reset(AllocateBuffer(blockSize_ + kPadding));
    capacity_ = blockSize_;
  }
  OpenFile(input);
  StartAt(part);
}

void LineReader::OpenFile(const InputFile& input) {
  file_ = std::make_unique<RawFile>();
  file_->fd = ::open(input.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file_->fd < 0) return;
  ::posix_fadvise(file_->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  identity_ = input.identity;
  CheckSameFile();
  detected_ = false;
}

void LineReader::CheckSameFile() {
  // A descriptor that cannot be looked at gives an empty optional, which differs from a kept
  // identity and so stops the program too.
  if (identity_ && FileIdentity::Of(file_->fd) != identity_) FatalError(CouldntReadFile(name_));
}

void LineReader::Close() noexcept {
  // The decoding thread reads the file: it ends first.
  decoded_.reset();
  if (file_ != nullptr && file_->fd >= 0) ::close(file_->fd);
  if (file_ != nullptr) file_->fd = -1;
  identity_.reset();
  atEnd_ = true;
  done_ = true;
  begin_ = 0;
  end_ = 0;
}

void LineReader::StartAt(FilePart part) {
  // The whole file needs no seek or limit, and detected_ stays false so that the first read still
  // looks for a compressed format.
  if (file_->fd < 0 || (part.begin <= 0 && part.end < 0)) return;
  // Only the whole of a compressed file can be decoded.
  detected_ = true;
  const bool compressed = CompressionOfFile(file_->fd) != Compression::kNone;
  if (compressed ||
      (part.begin > 0 && ::lseek(file_->fd, static_cast<off_t>(part.begin), SEEK_SET) < 0)) {
    ::close(file_->fd);
    file_->fd = -1;
    // With the identity kept, the first read would end at once and CheckSameFile would stop the
    // program over the closed descriptor, where IsOpen() should tell the caller.
    identity_.reset();
    return;
  }
  // A part that ends before it begins must be empty: begin 100 and end 40 would give -60, and
  // below zero means no limit.
  if (part.end >= 0) file_->left = std::max<std::int64_t>(part.end - part.begin, 0);
}

LineReader LineReader::FromText(std::string_view text, std::size_t blockSize) {
  LineReader reader(blockSize, "<text>");
  reader.fromText_ = true;
  reader.text_ = text;
  return reader;
}

// The RawFile keeps its address, which the decoder's read callback holds, so a reader can be moved
// after decoding has begun.
LineReader::LineReader(LineReader&& other) noexcept
    : file_(std::move(other.file_)),
      decoded_(std::move(other.decoded_)),
      undecodable_(std::move(other.undecodable_)),
      detected_(other.detected_),
      firstBytes_(std::move(other.firstBytes_)),
      fromText_(other.fromText_),
      identity_(other.identity_),
      text_(other.text_),
      textRead_(other.textRead_),
      name_(std::move(other.name_)),
      buffer_(std::move(other.buffer_)),
      capacity_(other.capacity_),
      blockSize_(other.blockSize_),
      begin_(other.begin_),
      end_(other.end_),
      atEnd_(other.atEnd_),
      done_(other.done_) {}

LineReader::~LineReader() {
  Close();
}

std::ptrdiff_t LineReader::ReadSome(RawFile& file, char* destination,
                                    std::size_t capacity) noexcept {
  if (file.fd < 0) return 0;
  if (file.left >= 0) capacity = std::min(capacity, static_cast<std::size_t>(file.left));
  if (capacity == 0) return 0;
  for (;;) {
    const ssize_t n = ::read(file.fd, destination, capacity);
    if (n >= 0) {
      if (file.left >= 0) file.left -= n;
      file.bytesRead.fetch_add(n, std::memory_order_relaxed);
      if (file.reportsProgress) CountBytesRead(n);
      return n;
    }
    if (errno != EINTR) return -1;
  }
}

void LineReader::Detect() {
  detected_ = true;
  char first[kMagicBytes];
  std::size_t n = 0;
  while (n < sizeof first) {
    const std::ptrdiff_t got = ReadSome(*file_, first + n, sizeof first - n);
    if (got < 0) FatalError(CouldntReadFile(name_));
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
  }
  const std::string_view bytes(first, n);
  const Compression format = CompressionOf(bytes);
  if (format == Compression::kNone) {
    firstBytes_.assign(bytes);
    return;
  }
  RawFile* const file = file_.get();
  decoded_ = std::make_unique<CDecodedInput>(
      format, std::string(bytes),
      [file](char* destination, std::size_t capacity) {
        return ReadSome(*file, destination, capacity);
      },
      blockSize_);
}

std::size_t LineReader::ReadBytes(char* destination, std::size_t capacity) {
  if (fromText_) {
    const std::size_t n = std::min({capacity, blockSize_, text_.size()});
    std::memcpy(destination, text_.data(), n);
    text_.remove_prefix(n);
    textRead_ += static_cast<std::int64_t>(n);
    return n;
  }
  if (file_ == nullptr || file_->fd < 0) return 0;
  if (!detected_) Detect();
  std::ptrdiff_t n = 0;
  if (decoded_ != nullptr) {
    n = decoded_->Take(destination, capacity);
  } else if (!firstBytes_.empty()) {
    // A capacity smaller than the kept bytes takes them over several calls; the descriptor is read
    // again only once none are left, which keeps the text in order.
    n = static_cast<std::ptrdiff_t>(std::min(capacity, firstBytes_.size()));
    std::memcpy(destination, firstBytes_.data(), static_cast<std::size_t>(n));
    firstBytes_.erase(0, static_cast<std::size_t>(n));
  } else {
    n = ReadSome(*file_, destination, capacity);
  }
  if (n < 0 && decoded_ != nullptr && !undecodable_.empty()) FatalError(undecodable_);
  if (n < 0) FatalError(CouldntReadFile(name_));
  return static_cast<std::size_t>(n);
}

void LineReader::ReachEnd() {
  atEnd_ = true;
  // A pass that read a changed file must not count as done.
  if (file_ != nullptr) CheckSameFile();
}

bool LineReader::Refill() {
  if (atEnd_) return false;
  // Keep the unfinished line: move it to the front, and grow the buffer when it fills it all.
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Grows once less than half a block is free, to avoid many small reads behind a long line. With
  // 1 MiB for both block and capacity, an unfinished line of 600 KiB leaves 424 KiB, under 512, so
  // the capacity becomes 2 MiB. Rounding up matters for a block of 1 byte: a limit of 0 would
  // never grow a full buffer, and the read of 0 bytes would pass for the end.
  if (capacity_ - end_ < (blockSize_ + 1) / 2) {
    const std::size_t grown = std::max(capacity_ * 2, end_ + blockSize_);
    CheckGrowthFits(grown + kPadding);
    std::unique_ptr<char[], FreeBuffer> larger(AllocateBuffer(grown + kPadding));
    std::memcpy(larger.get(), buffer_.get(), end_);
    buffer_ = std::move(larger);
    capacity_ = grown;
  }
  const std::size_t n = ReadBytes(buffer_.get() + end_, capacity_ - end_);
  end_ += n;
  // Whatever the parsers read past a line is defined, and a last line without a line feed is
  // followed by one all the same.
  std::memset(buffer_.get() + end_, '\n', kPadding);
  if (n == 0) ReachEnd();
  return n != 0;
}

bool LineReader::NextAfterRefill(std::string_view& line) {
  if (done_) return false;
  for (;;) {
    // Kept as a length because Refill moves the line to the front: with begin_ 90 and end_ 100,
    // the 10 bytes already searched are at 0 to 9 afterwards, and the search goes on at 10.
    const std::size_t searched = end_ - begin_;
    if (!Refill()) {
      done_ = true;
      if (begin_ == end_) return false;
      // A last line without a line feed: a carriage return at its end is part of it.
      line = std::string_view(buffer_.get() + begin_, end_ - begin_);
      begin_ = end_;
      return true;
    }
    const char* const data = buffer_.get();
    if (std::memchr(data + begin_ + searched, '\n', end_ - begin_ - searched) != nullptr) {
      return Next(line);
    }
  }
}

std::string_view LineReader::NextBlock() {
  if (atEnd_) return {};
  // Each block overwrites the buffer from its front without regard to begin_ and end_, so lines
  // still waiting there would be lost, and no padding is written after it.
  const std::size_t n = ReadBytes(buffer_.get(), capacity_);
  if (n == 0) {
    ReachEnd();
    return {};
  }
  return std::string_view(buffer_.get(), n);
}

}  // namespace redfinch
