#include "data/input_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "data/file_info.h"
#include "data/temporary_files.h"
#include "output/fatal_error.h"
#include "output/progress.h"

namespace redfinch {

namespace {

// What a file was at the first look: a later look that differs in any of these saw another file,
// or this one changed.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  explicit Identity(const struct stat& status)
      : device(status.st_dev),
        inode(status.st_ino),
        size(status.st_size),
        modified(status.st_mtim) {}
  bool operator==(const Identity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

struct KeptFile {
  std::string readName;  // what the passes open: the file itself, or its spool
  std::string userName;  // what the user named, for messages
  Identity identity;
  std::int64_t lineCount = -1;  // the first count, once there is one
};

// Passes open their readers from several threads; the entries stay where they are (a deque),
// and the few files of a run are looked up by name.
std::mutex keptMutex;
std::deque<KeptFile> kept;

[[noreturn]] void FailRead(const std::string& userName) {
  FatalError(CouldntReadFile(userName));
}

void Keep(const std::string& readName, const std::string& userName, const struct stat& status) {
  const std::lock_guard<std::mutex> lock(keptMutex);
  kept.push_back(KeptFile{readName, userName, Identity(status)});
}

// Writes all of [data, data + size) to fd; false on any failure.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// An open descriptor, closed when it goes out of scope, on a stop as well.
class OpenDescriptor {
 public:
  explicit OpenDescriptor(int fd) : fd_(fd) {}
  ~OpenDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenDescriptor(const OpenDescriptor&) = delete;
  OpenDescriptor& operator=(const OpenDescriptor&) = delete;

  int Get() const noexcept { return fd_; }
  // Closes it now; whether the close succeeded.
  bool Close() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Reads fileName to its end into a new spool file and returns the spool's name.
std::string Spool(const std::string& fileName) {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  const std::string noRoom =
      CouldntReadFile(fileName, std::string("its copy in ") + dir + " could not be written.");
  std::string path = std::string(dir) + "/redfinch-spool-XXXXXX";
  OpenDescriptor out(::mkostemp(path.data(), O_CLOEXEC));
  if (out.Get() < 0) FatalError(noRoom);
  // On the record of temporaries at once, so that it is removed at exit and on signals; a spool
  // that cannot be kept track of is not kept.
  if (RegisterTemporaryFile(path.c_str()) < 0) {
    ::unlink(path.c_str());
    FatalError(noRoom);
  }
  if (::fchmod(out.Get(), S_IRUSR | S_IWUSR) != 0) FatalError(noRoom);
  OpenDescriptor in(::open(PathToOpen(fileName), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) FailRead(fileName);
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(in.Get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FailRead(fileName);
    if (n == 0) break;
    CountBytesRead(n);  // the progress bar of the copy
    if (!WriteAll(out.Get(), buffer.data(), static_cast<std::size_t>(n))) FatalError(noRoom);
  }
  in.Close();
  struct stat status {};
  if (::fstat(out.Get(), &status) != 0) FatalError(noRoom);
  // A file system may report a full disk only when the file is closed.
  if (!out.Close()) FatalError(noRoom);
  Keep(path, fileName, status);
  return path;
}

}  // namespace

std::string FileToRead(const std::string& fileName) {
  {
    const std::lock_guard<std::mutex> lock(keptMutex);
    for (const KeptFile& file : kept) {
      if (file.userName == fileName) return file.readName;
    }
  }
  const FileInfo info = ProbeFile(fileName);
  if (!info.opens || info.directory) return fileName;
  // Standard input is read once, whatever it is; a compressed file is kept as it is, and decoded
  // by each pass.
  if (fileName == "-" || !(info.regular || info.compressed)) return Spool(fileName);
  struct stat status {};
  if (::stat(fileName.c_str(), &status) != 0) return fileName;
  Keep(fileName, fileName, status);
  return fileName;
}

std::string ShownName(const std::string& fileName) {
  const std::lock_guard<std::mutex> lock(keptMutex);
  for (const KeptFile& file : kept) {
    if (file.readName == fileName) return file.userName;
  }
  return fileName;
}

int WatchedFileOf(const std::string& fileName) {
  const std::lock_guard<std::mutex> lock(keptMutex);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].readName == fileName) return static_cast<int>(i);
  }
  return -1;
}

void CheckWatchedFile(int handle, int fd) {
  if (handle < 0) return;
  std::unique_lock<std::mutex> lock(keptMutex);
  const KeptFile& file = kept[static_cast<std::size_t>(handle)];
  struct stat status {};
  if (::fstat(fd, &status) == 0 && Identity(status) == file.identity) return;
  const std::string userName = file.userName;
  lock.unlock();
  FailRead(userName);
}

void CheckWatchedLineCount(const std::string& fileName, std::int64_t lines) {
  std::unique_lock<std::mutex> lock(keptMutex);
  for (KeptFile& file : kept) {
    if (file.readName != fileName) continue;
    if (file.lineCount < 0) file.lineCount = lines;
    if (file.lineCount == lines) return;
    const std::string userName = file.userName;
    lock.unlock();
    FailRead(userName);
  }
}

}  // namespace redfinch
