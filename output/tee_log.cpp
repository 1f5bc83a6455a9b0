#include "output/tee_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "output/number_format.h"
#include "output/progress.h"
#include "output/settings.h"

namespace redfinch {

namespace {

// Set by the first write to standard output that fails for another reason than a reader gone.
bool standardOutputFailed = false;

// The log opened for appending, or null. The open never waits (a FIFO without a reader fails at
// once, one with a reader is closed again): only a regular file is kept.
std::FILE* OpenLog() {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!MayFollowLogLink()) flags |= O_NOFOLLOW;
  const int fd = ::open(kLogFileName, flags, 0666);
  if (fd < 0) return nullptr;
  struct stat info {};
  const int status = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || status < 0 ||
      ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* log = ::fdopen(fd, "a");
  if (log == nullptr) ::close(fd);
  return log;
}

}  // namespace

bool MayFollowLogLink() {
  struct stat folder {};
  if (::stat(".", &folder) != 0) return true;
  if ((folder.st_mode & S_ISVTX) == 0 || (folder.st_mode & S_IWOTH) == 0) return true;
  struct stat link {};
  // What is not a link now is not followed either, should a link take its place before the open.
  if (::lstat(kLogFileName, &link) != 0 || !S_ISLNK(link.st_mode)) return false;
  return link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

void WriteStandardOutput(std::string_view text) {
  errno = 0;
  // An empty text may have no storage at all; the flush alone still tells of an earlier failure.
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  if (std::ferror(stdout) == 0) return;
  // A reader of standard output that has gone away loses the report, nothing else: the bytes are
  // dropped and the run goes on.
  if (errno != EPIPE) standardOutputFailed = true;
  std::clearerr(stdout);
}

void OpenClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is fd itself, as the lower ones are open by now.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

bool StandardOutputFailed() {
  WriteStandardOutput({});
  return standardOutputFailed;
}

CTeeLog::~CTeeLog() {
  Close();
}

CTeeLog& CTeeLog::Open() {
  Close();
  if (!CurrentSettings().reporting) return *this;
  // The progress bar stays off the terminal until the group is closed.
  HoldProgress();
  holding_ = true;
  if (CurrentSettings().logging) log_ = OpenLog();
  return *this;
}

CTeeLog& CTeeLog::Write(std::string_view text) {
  if (!CurrentSettings().reporting) return *this;
  if (!holding_) {
    HoldProgress();
    holding_ = true;
  }
  if (!text.empty()) NoteStandardOutputEnd(text.back() != '\n');
  WriteStandardOutput(text);
  if (log_ != nullptr) std::fwrite(text.data(), 1, text.size(), log_);
  return *this;
}

CTeeLog& CTeeLog::Write(std::int64_t value) {
  char buffer[kMaxNumberText];
  return Write(std::string_view(buffer, WriteInteger(buffer, value) - buffer));
}

CTeeLog& CTeeLog::Write(double value) {
  char buffer[kMaxNumberText];
  return Write(std::string_view(buffer, WriteDouble(buffer, value) - buffer));
}

void CTeeLog::Close() {
  if (log_ != nullptr) std::fclose(log_);
  log_ = nullptr;
  if (holding_) ReleaseProgress();
  holding_ = false;
}

}  // namespace redfinch
