#include "data/file_writer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "data/temporary_files.h"
#include "output/fatal_error.h"

namespace redfinch {

namespace {

constexpr std::size_t kFlushSize = std::size_t{1} << 20;
// The disk is asked to start on what is written every this many bytes.
constexpr std::int64_t kWriteOutSize = std::int64_t{8} << 20;

DurabilityCalls calls{::fsync, ::rename};

// The folder that holds fileName, where the rename is recorded.
std::string FolderOf(const std::string& fileName) {
  const std::size_t slash = fileName.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return fileName.substr(0, slash);
}

// Makes the rename into folder survive a crash.
bool SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = calls.fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// Where writing to fileName lands. A symbolic link stays a link: the file it names is replaced,
// or made when it does not exist yet. Whether the link may be followed at all is left to the
// kernel, which refuses (protected_symlinks) a link planted by another user in a sticky
// world-writable folder such as /tmp; opening with O_PATH asks it without needing write
// permission on the file or creating one. False when it refuses, or when the links loop.
bool FollowLinks(const std::string& fileName, std::string& target) {
  struct stat info {};
  if (::lstat(fileName.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
    target = fileName;
    return true;
  }
  const int fd = ::open(fileName.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return false;
  const bool found = fd >= 0;
  struct stat opened {};
  if (found) {
    const bool known = ::fstat(fd, &opened) == 0;
    ::close(fd);
    if (!known) return false;
    // Anything but a regular file is written through the link itself, as the kernel follows it:
    // /dev/stdout leads to a pipe by a name no walk can take.
    if (!S_ISREG(opened.st_mode)) {
      target = fileName;
      return true;
    }
  }
  // The kernel follows these links; walk them the same way to learn the name of the file.
  std::string path = fileName;
  bool walked = false;
  for (int hops = 0; hops < 40; ++hops) {
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      walked = true;
      break;
    }
    char link[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) break;
    const std::string_view next(link, static_cast<std::size_t>(n));
    path = next[0] == '/' ? std::string(next) : FolderOf(path).append("/").append(next);
  }
  // The links changed under the walk unless it ends at the file the kernel found.
  if (found) {
    walked = walked && ::stat(path.c_str(), &info) == 0 && opened.st_dev == info.st_dev &&
             opened.st_ino == info.st_ino;
  }
  if (!walked) return false;
  target = path;
  return true;
}

// The descriptor this process holds already that fileName leads to, open for writing: the names
// /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N, and any name of the
// regular file behind a standard descriptor (a shell's "> results.log"). -1 when there is none.
int HeldDescriptor(const std::string& fileName) {
  int fd = -1;
  if (fileName == "/dev/stdin") {
    fd = STDIN_FILENO;
  } else if (fileName == "/dev/stdout") {
    fd = STDOUT_FILENO;
  } else if (fileName == "/dev/stderr") {
    fd = STDERR_FILENO;
  } else {
    for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
      if (fileName.size() <= prefix.size() || fileName.compare(0, prefix.size(), prefix) != 0) {
        continue;
      }
      const std::string digits = fileName.substr(prefix.size());
      if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
      }
      fd = std::atoi(digits.c_str());
    }
  }
  if (fd < 0) {
    struct stat named {};
    if (::stat(fileName.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return -1;
    for (const int held : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      struct stat info {};
      if (::fstat(held, &info) == 0 && info.st_dev == named.st_dev && info.st_ino == named.st_ino) {
        fd = held;
        break;
      }
    }
    if (fd < 0) return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return -1;
  return fd;
}

// The name of a temporary beside target: the target's name and ".tmp-" and six characters, its
// base name cut short where that would pass the longest name a folder takes, so that any name the
// target may have, its temporary may have too.
std::string TemporaryName(const std::string& target, const std::string& suffix) {
  const std::size_t slash = target.rfind('/');
  const std::size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t tail = std::strlen(".tmp-") + suffix.size();
  const std::size_t base = target.size() - baseStart;
  const std::size_t kept = base + tail <= NAME_MAX ? base : NAME_MAX - tail;
  return target.substr(0, baseStart + kept) + ".tmp-" + suffix;
}

// Six letters or digits for a temporary's name, as mkstemp would choose them.
std::string RandomSuffix() {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t mix = static_cast<std::uint64_t>(now.tv_nsec) ^
                        (static_cast<std::uint64_t>(::getpid()) << 32) ^
                        static_cast<std::uint64_t>(now.tv_sec);
    for (unsigned char& byte : bytes) {
      mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
      byte = static_cast<unsigned char>(mix >> 56);
    }
  }
  std::string suffix;
  for (const unsigned char byte : bytes)
    suffix += kLetters[byte % (sizeof kLetters - 1)];
  return suffix;
}

}  // namespace

void RefuseInputsAsOutputs(const std::vector<OutputFile>& outputs,
                           const std::vector<std::string>& inputs) {
  for (const OutputFile& output : outputs) {
    struct stat written {};
    if (::stat(output.name.c_str(), &written) != 0 || !S_ISREG(written.st_mode)) continue;
    for (const std::string& input : inputs) {
      struct stat read {};
      const int found = input == "-" ? ::fstat(STDIN_FILENO, &read) : ::stat(input.c_str(), &read);
      if (found == 0 && read.st_dev == written.st_dev && read.st_ino == written.st_ino) {
        FatalError(output.failureMessage + " It is the input " + input + ".");
      }
    }
  }
}

DurabilityCalls SetDurabilityCalls(DurabilityCalls replacement) {
  const DurabilityCalls before = calls;
  calls = replacement;
  return before;
}

FileWriter::FileWriter(const std::string& fileName, std::string failureMessage)
    : failureMessage_(std::move(failureMessage)) {
  buffer_.resize(kFlushSize + 4096);
  // Written into the descriptor, as into a pipe: a file opened for appending, or holding the
  // report so far, keeps all of it, in order.
  const int held = HeldDescriptor(fileName);
  if (held >= 0) {
    target_ = fileName;
    fd_ = ::fcntl(held, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) Fail();
    return;
  }
  if (!FollowLinks(fileName, target_)) Fail();
  struct stat info {};
  const bool exists = ::stat(target_.c_str(), &info) == 0;
  // A file the user may not write is not replaced either, as a shell's "> file" would not.
  if (exists && S_ISREG(info.st_mode) && ::access(target_.c_str(), W_OK) != 0) Fail();
  if (exists && !S_ISREG(info.st_mode)) {
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) Fail();
    return;
  }
  fd_ = CreateTemporary();
  if (fd_ < 0) {
    // A folder that takes no new file may still hold a file this process can write: rewrite it in
    // place, as a plain open would, though a failure part way then leaves it cut short.
    if (exists && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
      if (fd_ >= 0) {
        sync_ = true;
        return;
      }
    }
    Fail();
  }
  sync_ = true;
  // The new file keeps the owner and group of the old one where the process may give them
  // (as sed -i does), then the mode it had, or what a plain create would have given it; the
  // mode comes second because a change of owner clears the set-id bits.
  if (exists && ::fchown(fd_, info.st_uid, info.st_gid) != 0 && errno != EPERM && errno != EINVAL) {
    Fail();
  }
  mode_t mode = 0;
  if (exists) {
    mode = info.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd_, mode) != 0) Fail();
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
  DropTemporary();
}

int FileWriter::CreateTemporary() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // On the record before it exists: a signal at any moment after finds it there.
    temporary_ = TemporaryName(target_, RandomSuffix());
    slot_ = RegisterTemporaryFile(temporary_.c_str());
    const int fd = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    const int error = errno;
    UnregisterTemporaryFile(slot_);
    slot_ = -1;
    temporary_.clear();
    if (error != EEXIST) {
      errno = error;
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

void FileWriter::DropTemporary() {
  if (temporary_.empty()) return;
  ::unlink(temporary_.c_str());
  UnregisterTemporaryFile(slot_);
  slot_ = -1;
  temporary_.clear();
}

char* FileWriter::Reserve(std::size_t n) {
  if (used_ + n > buffer_.size()) {
    Flush();
    if (n > buffer_.size()) buffer_.resize(n);
  }
  return buffer_.data() + used_;
}

void FileWriter::Write(std::string_view text) {
  char* out = Reserve(text.size());
  std::memcpy(out, text.data(), text.size());
  used_ += text.size();
  if (used_ >= kFlushSize) Flush();
}

void FileWriter::WriteBlock(std::string_view block) {
  Flush();
  WriteAll(block.data(), block.size());
}

void FileWriter::Flush() {
  WriteAll(buffer_.data(), used_);
  used_ = 0;
}

void FileWriter::WriteAll(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail();
    done += static_cast<std::size_t>(n);
  }
  written_ += static_cast<std::int64_t>(size);
  // A file that is synced at the end has the disk start on what is written as it goes, so that
  // the sync waits for the last part only. Only a hint: the sync reports what fails.
  if (sync_ && written_ - writingOut_ >= kWriteOutSize) {
    ::sync_file_range(fd_, writingOut_, written_ - writingOut_, SYNC_FILE_RANGE_WRITE);
    writingOut_ = written_;
  }
}

void FileWriter::Commit() {
  Flush();
  // Written straight to a device or a pipe, there is nothing to sync.
  if (sync_ && calls.fsync(fd_) != 0) Fail();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) Fail();
  if (!temporary_.empty()) {
    if (calls.rename(temporary_.c_str(), target_.c_str()) != 0) Fail();
    UnregisterTemporaryFile(slot_);
    slot_ = -1;
    temporary_.clear();
    if (!SyncFolder(FolderOf(target_))) Fail();
  }
}

void FileWriter::Fail() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  DropTemporary();
  FatalError(failureMessage_);
}

}  // namespace redfinch
