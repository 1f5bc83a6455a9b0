// The passes that check, count and measure a data file before it is used.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "data/input_file.h"
#include "data/line_reader.h"
#include "output/invariant.h"

namespace redfinch {

// True when input opened for reading at its first look and is not a directory; nothing is printed.
bool FileCanBeOpened(const InputFile& input);

// The number of lines as the line reader delivers them: the line feeds, plus one when the file
// is not empty and does not end in a line feed. Stops with "File not found (<name>).\n" when the
// file does not open.
std::int64_t CountLines(const InputFile& input);

// A file cut into parts for the threads of a pass, and the number of each part's first line.
struct FileLayout {
  std::vector<FilePart> parts;
  std::vector<std::int64_t> firstLines;
  std::int64_t lineCount = 0;  // the lines the passes use, from line 0
};

// The line count of CountLines with the file cut into parts parts or fewer (SplitFile), each
// counted on a thread of its own, and the number of each part's first line.
// Given within, the bytes of within alone, as SplitFile cuts them: the lines and numbers are those
// of that run, counted from 0.
FileLayout LayOutFile(const InputFile& input, std::size_t parts, FilePart within = {});
// CountLines with the layout it counted: as many parts as the file and the machine call for.
FileLayout LayOutLines(const InputFile& input);

// The line feeds in the bytes [p, p + size), at memory speed.
std::int64_t CountLineFeeds(const char* p, std::size_t size);

// Milliseconds from some fixed start; the scan's progress reports read it after every line.
using MillisecondClock = std::int64_t (*)();

// One more than the largest feature index in the first lineCount lines, at least 1. Every token
// after the label counts, with or without ':', its index read as atoi reads it. Writes
// "Time <i>/<3N>:<estimate>s\n" whenever more than 5 whole seconds passed since the last report.
std::int64_t ScanDimension(const InputFile& input, std::int64_t lineCount,
                           MillisecondClock clock = nullptr);

// ScanDimension over the lines of a layout (layout.lineCount of them), each part scanned on a
// thread of its own: the same dimension, and progress lines in the same form, written by the
// calling thread for the lines of all parts (after each line of part 0, which it scans, and
// while it waits for the others).
std::int64_t ScanDimension(const InputFile& input, const FileLayout& layout,
                           MillisecondClock clock = nullptr);

// The scan's progress line for line (zero-based) of lineCount, elapsedMs after the scan started;
// for passes that scan the dimension alongside other work and must report alike.
void WriteScanProgress(std::int64_t line, std::int64_t lineCount, std::int64_t elapsedMs);

// Progress lines for a scan of a file in parts, written by the calling thread as ScanDimension
// writes them for its own: after each line of part 0, which it reads, and while it waits for the
// other parts.
class CScanProgress {
 public:
  CScanProgress(MillisecondClock clock, std::int64_t lineCount, std::size_t parts);

  // After each line of part j: linesDone lines of it are read.
  void LineDone(std::size_t j, std::int64_t linesDone) {
    REDFINCH_ASSERT(j < progress_.size());
    progress_[j].lines.store(linesDone, std::memory_order_relaxed);
    if (j == 0) Check();
  }
  // While the calling thread waits for the other parts.
  void Waiting() { Check(); }

 private:
  // Lines done by one part; on a cache line of its own.
  struct alignas(64) PartProgress {
    std::atomic<std::int64_t> lines{0};
  };

  void Check();

  MillisecondClock clock_;
  std::int64_t lineCount_;
  std::int64_t start_ = 0;
  std::int64_t lastReport_ = 0;
  std::vector<PartProgress> progress_;
};

}  // namespace redfinch
