// Every message the program prints while it works: standard output and the log file "test.txt".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace redfinch {

inline constexpr const char* kLogFileName = "test.txt";

// One message group: Open, one or more Write, Close. Each value goes to standard output (flushed
// at once) and then to the log, which is appended to and closed again at the end of the group, so
// the log is complete on disk after every message. A log that cannot be opened or written is
// skipped in silence: standard output and the exit status never depend on it. Neither do a log
// that is not a regular file (a FIFO is never waited for) and a link in the log's place that the
// kernel's protection of sticky world-writable folders would not follow for this user: both are
// skipped alike. Standard output whose reader has gone (EPIPE) is skipped too; any other failure
// to write it is kept for StandardOutputFailed. The progress bar is erased before the group's
// first value and kept off the terminal until the group is closed.
class CTeeLog {
 public:
  CTeeLog() = default;
  CTeeLog(const CTeeLog&) = delete;
  CTeeLog& operator=(const CTeeLog&) = delete;
  ~CTeeLog();

  CTeeLog& Open();
  CTeeLog& Write(std::string_view text);
  CTeeLog& Write(const char* text) { return Write(std::string_view(text)); }
  CTeeLog& Write(const std::string& text) { return Write(std::string_view(text)); }
  CTeeLog& Write(char c) { return Write(std::string_view(&c, 1)); }
  CTeeLog& Write(std::int32_t value) { return Write(static_cast<std::int64_t>(value)); }
  CTeeLog& Write(std::int64_t value);
  CTeeLog& Write(float value) { return Write(static_cast<double>(value)); }
  CTeeLog& Write(double value);
  void Close();

 private:
  std::FILE* log_ = nullptr;
  bool holding_ = false;  // the progress bar is held off
};

// Whether opening the log may follow a link in its place. In a sticky world-writable folder the
// kernel (fs.protected_symlinks) follows a link only for its owner, or when the folder's owner
// owns it too; the log keeps to that whatever the kernel is set to, so that nobody else's link
// redirects it. There, what is not a link now is not followed either, should a link take its
// place before the open.
bool MayFollowLogLink();

// Writes text to standard output and flushes it: the bytes of a reader that has gone (EPIPE) are
// dropped, and any other failure is kept for StandardOutputFailed.
void WriteStandardOutput(std::string_view text);

// Flushes standard output and tells whether a write to it has failed, other than for a reader
// that has gone. A run that would end with status 0 asks this last, after its files are written.
bool StandardOutputFailed();

// Opens each of standard input, output and error that is closed on /dev/null, before anything
// else is opened: a file opened later would otherwise take its number, and the report or an error
// message would be written into it.
void OpenClosedStandardStreams();

inline constexpr const char* kStandardOutputFailure = "Couldn't write standard output.";

}  // namespace redfinch
