#include "data/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "data/huge_pages.h"
#include "data/input_files.h"
#include "output/fatal_error.h"
#include "output/progress.h"

namespace redfinch {

LineReader::LineReader(std::size_t blockSize, std::string name)
    : name_(std::move(name)),
      buffer_(AllocateBuffer(blockSize + kPadding)),
      capacity_(blockSize),
      blockSize_(blockSize) {}

LineReader::LineReader(const std::string& fileName, std::size_t blockSize)
    : LineReader(blockSize, ShownName(fileName)) {
  fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return;
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  kept_ = KeptFileOf(fileName);
  CheckKeptFile(kept_, fd_);
}

LineReader::LineReader(const std::string& fileName, FilePart part, std::size_t blockSize)
    : LineReader(fileName, blockSize) {
  if (fd_ < 0) return;
  if (part.begin > 0 && ::lseek(fd_, static_cast<off_t>(part.begin), SEEK_SET) < 0) {
    ::close(fd_);
    fd_ = -1;
    kept_ = -1;
    return;
  }
  if (part.end >= 0) left_ = std::max<std::int64_t>(part.end - part.begin, 0);
}

LineReader LineReader::FromText(std::string_view text, std::size_t blockSize) {
  LineReader reader(blockSize, "<text>");
  reader.fromText_ = true;
  reader.text_ = text;
  return reader;
}

LineReader::LineReader(LineReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      fromText_(other.fromText_),
      kept_(other.kept_),
      left_(other.left_),
      reportsProgress_(other.reportsProgress_),
      text_(other.text_),
      name_(std::move(other.name_)),
      buffer_(std::move(other.buffer_)),
      capacity_(other.capacity_),
      blockSize_(other.blockSize_),
      begin_(other.begin_),
      end_(other.end_),
      atEnd_(other.atEnd_),
      done_(other.done_) {}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t LineReader::ReadSome(char* destination, std::size_t capacity) {
  if (fromText_) {
    const std::size_t n = std::min({capacity, blockSize_, text_.size()});
    std::memcpy(destination, text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }
  if (fd_ < 0) return 0;
  if (left_ >= 0) capacity = std::min(capacity, static_cast<std::size_t>(left_));
  if (capacity == 0) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_, destination, capacity);
    if (n >= 0) {
      if (left_ >= 0) left_ -= n;
      if (reportsProgress_) CountBytesRead(n);
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    FatalError("Couldn't read file (" + name_ + ").");
  }
}

void LineReader::ReachEnd() {
  atEnd_ = true;
  // A pass that read a changed file must not count as done.
  CheckKeptFile(kept_, fd_);
}

bool LineReader::Refill() {
  if (atEnd_) return false;
  // Keep the unfinished line: move it to the front, and grow the buffer when it fills it all.
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (capacity_ - end_ < (blockSize_ + 1) / 2) {
    const std::size_t grown = std::max(capacity_ * 2, end_ + blockSize_);
    std::unique_ptr<char[], FreeBuffer> larger(AllocateBuffer(grown + kPadding));
    std::memcpy(larger.get(), buffer_.get(), end_);
    buffer_ = std::move(larger);
    capacity_ = grown;
  }
  const std::size_t n = ReadSome(buffer_.get() + end_, capacity_ - end_);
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
  const std::size_t n = ReadSome(buffer_.get(), capacity_);
  if (n == 0) {
    ReachEnd();
    return {};
  }
  return std::string_view(buffer_.get(), n);
}

}  // namespace redfinch
