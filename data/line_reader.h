// The one way every pass reads a text file: large blocks, lines handed out as views.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "data/input_file.h"
#include "output/invariant.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace redfinch {

class CDecodedInput;

// Whether the first n bytes at a and at b are the same; the 64 bytes at each must be readable, as
// those of a line from the reader are. One fixed-size comparison, without a call.
inline bool SameFirstBytes(const char* a, const char* b, std::size_t n) noexcept {
  REDFINCH_ASSERT(n <= 64);
#if defined(__SSE2__)
  std::uint64_t equal = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * k));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * k));
    equal |= static_cast<std::uint64_t>(
                 static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))))
             << (16 * k);
  }
  const std::uint64_t wanted = n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
  return (~equal & wanted) == 0;
#else
  return std::memcmp(a, b, n) == 0;
#endif
}

// A run of a file's bytes, [begin, end); an end below zero runs to the end of the file.
struct FilePart {
  std::int64_t begin = 0;
  std::int64_t end = -1;
};

// Owns an open file (or a text in memory, for tests) and hands out its lines as views into one
// reusable buffer; a view stays valid until the next call. Only a line that crosses a block
// boundary is moved, and a line longer than the buffer grows it, so memory depends on the
// longest line, never on the size of the file. A growth past what the process can get throws
// std::bad_alloc before it allocates (CheckGrowthFits).
//
// For the word-at-a-time parsers: kPadding bytes after every line handed out may be read, and
// the first of them is never a digit (it is the line end, or a line feed put after the last
// line).
//
// Line rules: a line feed ends a line and is not part of it; a carriage return right before the
// line feed belongs to the line end; a last line without a line feed is still a line; a line feed
// at the very end of the file starts no further line. A read error other than the end of the
// file stops the program with "Couldn't read file (<name>).", and so does a watched input file that
// is found changed when the reader opens it or reaches its end. <name> is the input's shownName.
//
// A file read whole that starts with the magic bytes of gzip, zstd, bzip2 or xz is decoded as it
// is read, on a thread of its own (decoded_input.h), and its lines are those of the decoded
// bytes; a stream that is corrupt, cut short or followed by anything but another stream stops
// the program with "Couldn't read file (<name>).". A part of such a file cannot be read alone:
// its reader does not open.
class LineReader {
 public:
#ifdef REDFINCH_LINE_BLOCK_SIZE
  // The fuzz build reads in tiny blocks, so that its short inputs cross block boundaries.
  static constexpr std::size_t kBlockSize = REDFINCH_LINE_BLOCK_SIZE;
#else
  static constexpr std::size_t kBlockSize = std::size_t{1} << 20;
#endif
  static constexpr std::size_t kPadding = 64;

  // Opens input for reading; IsOpen() tells whether that worked. A compressed file is decoded; a
  // stream that cannot be decoded whole stops with undecodable (a model file's reader has a
  // message of its own), or, when that is empty, as a read error does.
  explicit LineReader(const InputFile& input, std::size_t blockSize = kBlockSize,
                      std::string undecodable = {});
  // Reads only the bytes of part, as if they were the whole file; a part that starts at a line
  // start and ends after a line feed holds whole lines. IsOpen() is false when the start cannot
  // be reached.
  LineReader(const InputFile& input, FilePart part, std::size_t blockSize = kBlockSize);
  // The same in the buffer of spare, a reader done with, which is closed: readers of many short
  // parts in turn then fault in no fresh memory for each.
  LineReader(const InputFile& input, FilePart part, LineReader&& spare);
  // Reads from text, at most blockSize bytes per refill, as if it were a file of those bytes.
  static LineReader FromText(std::string_view text, std::size_t blockSize = kBlockSize);

  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&&) = delete;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  // Closes the file: the reader reads nothing more, and its buffer may serve another reader.
  void Close() noexcept;

  bool IsOpen() const noexcept {
    return fromText_ || (file_ != nullptr && file_->fd >= 0);
  }
  // The descriptor of the open file, for a look at which file it is; -1 when there is none
  // (closed, or a text in memory).
  int Descriptor() const noexcept {
    return file_ != nullptr ? file_->fd : -1;
  }

  // Whether the file is a compressed one, decoded as it is read (known once reading began).
  bool Decodes() const noexcept {
    return decoded_ != nullptr;
  }

  // The bytes taken from the file so far: the compressed bytes of a compressed file, read ahead
  // of the lines handed out by up to a few blocks. For a text in memory, the bytes of it read.
  std::int64_t FileBytesRead() const noexcept {
    return file_ != nullptr ? file_->bytesRead.load(std::memory_order_relaxed) : textRead_;
  }

  // The next line, or false at the end of the file (and on every later call).
  bool Next(std::string_view& line) {
    // Most lines end inside the buffer: that case stays inline in the callers' loops.
    const char* const data = buffer_.get();
    const void* found = std::memchr(data + begin_, '\n', end_ - begin_);
    if (found == nullptr) return NextAfterRefill(line);
    const char* const newline = static_cast<const char*>(found);
    const char* const start = data + begin_;
    const char* lineEnd = newline;
    if (lineEnd != start && lineEnd[-1] == '\r') --lineEnd;
    line = std::string_view(start, static_cast<std::size_t>(lineEnd - start));
    begin_ = static_cast<std::size_t>(newline + 1 - data);
    return true;
  }

  // Moves past the next line when it is text: the bytes of the line and its line feed, with 64
  // readable bytes at its start. False, and nothing read, when the next line is another one (or
  // one that crosses the end of the bytes read so far, or ends in CR LF or without a line feed);
  // Next() then hands it out as usual.
  bool SkipIfNext(const char* text, std::size_t size) noexcept {
    REDFINCH_ASSERT(size >= 1 && size <= 64 && text[size - 1] == '\n');
    if (end_ - begin_ < size || !SameFirstBytes(buffer_.get() + begin_, text, size)) return false;
    begin_ += size;
    return true;
  }

  // The bytes taken from the file count towards the progress bar of the pass that runs (see
  // output/progress.h), unless this is called: for reads that only help a pass along, such as
  // counting the lines before a part, whose bytes another reader reads again.
  void LeaveOutOfProgress() noexcept {
    if (file_ != nullptr) file_->reportsProgress = false;
  }

  // Reads the next raw block of bytes (no line handling) for passes that only count; empty at
  // the end of the file. Must not be mixed with Next().
  std::string_view NextBlock();

 private:
  LineReader(std::size_t blockSize, std::string name);
  // Opens input to read it whole.
  void OpenFile(const InputFile& input);
  // Moves the open file to part: a part of a compressed file, or one whose start cannot be
  // reached, closes it.
  void StartAt(FilePart part);
  // Next() when the buffer holds no line feed after begin_: reads on until it does, or hands
  // out the last line.
  bool NextAfterRefill(std::string_view& line);
  // Reads more bytes after those already in the buffer; false at the end of the file.
  bool Refill();

  // An open file, where a decoding thread can reach it whatever the reader is moved to.
  struct RawFile {
    int fd = -1;
    std::int64_t left = -1;  // bytes of the part still to read; below zero, no limit
    std::atomic<std::int64_t> bytesRead{0};
    bool reportsProgress = true;  // whether its bytes count towards the progress bar
  };
  // Every read from a file's descriptor: up to capacity bytes, 0 at the end of the file or the
  // part, below 0 on a read error. Called by the decoding thread of a compressed file.
  static std::ptrdiff_t ReadSome(RawFile& file, char* destination, std::size_t capacity) noexcept;
  // Up to capacity bytes of the lines' text (the decoded bytes of a compressed file), 0 at its
  // end; stops the program on a read error.
  std::size_t ReadBytes(char* destination, std::size_t capacity);
  // At the first read of a whole file: looks at its first bytes, and starts decoding them when
  // they name a compressed format; otherwise they are the text's first bytes.
  void Detect();
  // Stops when the open file is not the watched input's file as it was at the first look.
  void CheckSameFile();
  // Marks the end of the file, after checking that it is still the file first looked at.
  void ReachEnd();

  std::unique_ptr<RawFile> file_;
  std::unique_ptr<CDecodedInput> decoded_;  // for a compressed file, once its reading began
  std::string undecodable_;  // what a stream that cannot be decoded stops with; empty: a read error
  bool detected_ = true;     // whether Detect has run or need not
  std::string firstBytes_;   // of a file that is not compressed, not handed out
  bool fromText_ = false;
  std::optional<FileIdentity> identity_;  // a watched input's, at its first look
  std::string_view text_;                 // the rest of the text when reading from memory
  std::int64_t textRead_ = 0;             // bytes of the text read
  std::string name_;
  struct FreeBuffer {
    void operator()(char* buffer) const noexcept { std::free(buffer); }
  };
  std::unique_ptr<char[], FreeBuffer> buffer_;
  std::size_t capacity_ = 0;
  std::size_t blockSize_ = 0;
  std::size_t begin_ = 0;  // first byte not yet handed out
  std::size_t end_ = 0;    // one past the last byte read
  bool atEnd_ = false;     // the file has no more bytes
  bool done_ = false;      // the last line has been handed out
};

// The line pass primitive: the next line of the reader into line; false at the end of the file.
inline bool ReadLine(LineReader& reader, std::string_view& line) {
  return reader.Next(line);
}

}  // namespace redfinch
