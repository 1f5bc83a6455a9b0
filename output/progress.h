// The progress bar: one line on standard error, redrawn in place while a long pass runs, for a
// person who watches a terminal. It is never mixed into the program's output: every writer of the
// console (the tee log, PrintError) takes it off the terminal first, under the same lock, and it
// is gone when its pass ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace redfinch {

// The bytes every reader has taken from its files, added up over the process: a counter of the
// process's own, beside the settings, since it changes all the time. A pass's progress is how far
// this grew since the pass began, so the readers that run a pass on many threads need no handle on
// it; they add a block at a time, never a line.
void CountBytesRead(std::int64_t bytes) noexcept;

// A pass the bar reports while it lives: what it is, and the bytes it is expected to read (0 or
// less: not known, as for a pipe). When the progressBar setting is on, a thread of its own draws
// the bar a few times a second once the pass has run delayMs; the bar is erased when the pass ends.
// One pass at a time: a new one ends the bar of the one before.
class CProgressPass {
 public:
  static constexpr std::int64_t kDelayMs = 1000;

  CProgressPass(std::string name, std::int64_t totalBytes, std::int64_t delayMs = kDelayMs);
  ~CProgressPass();
  CProgressPass(const CProgressPass&) = delete;
  CProgressPass& operator=(const CProgressPass&) = delete;

  // What the pass is from now on (the fold it has come to).
  void Rename(std::string name);

 private:
  std::uint64_t id_ = 0;  // the bar's number for this pass; 0 when it is not drawn
};

// The console's side: HoldProgress erases the bar (when it is drawn) and keeps it off the terminal
// until the matching ReleaseProgress, so that the text written in between starts at the start of a
// line. Holds may nest, and may come from any thread.
void HoldProgress() noexcept;
void ReleaseProgress() noexcept;
// While held: whether standard output was just left in the middle of a line. A bar drawn then on a
// terminal that shows standard output as well would overwrite that line, so it waits for the line
// to end.
void NoteStandardOutputEnd(bool midLine) noexcept;

// Erases the bar and stops its thread for good; for a process about to exit.
void StopProgress() noexcept;

// The bar's text for a pass, done of total bytes read (total 0 or less: not known) in elapsedMs:
// the pass, the percentage read, a bar of '#', the rate in MB/s, the time spent and the time left,
// within width - 1 columns (the last column is left free, so that no terminal wraps the line).
std::string ProgressText(std::string_view name, std::int64_t done, std::int64_t total,
                         std::int64_t elapsedMs, int width);

}  // namespace redfinch
