#include "data/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "data/file_info.h"
#include "data/temporary_files.h"
#include "output/fatal_error.h"
#include "output/progress.h"

namespace redfinch {

namespace {

[[noreturn]] void FailRead(const std::string& shownName) {
  FatalError(CouldntReadFile(shownName));
}

FileIdentity IdentityOf(const struct stat& status) {
  return FileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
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

// Reads fileName to its end into a new spool file, watched from the first look at it.
InputFile Spool(const std::string& fileName) {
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
  InputFile spool{path, fileName, {}, FileIdentity::Of(out.Get()), {}};
  if (!spool.identity) FatalError(noRoom);
  // A file system may report a full disk only when the file is closed.
  if (!out.Close()) FatalError(noRoom);
  spool.info = ProbeFile(path);
  return spool;
}

}  // namespace

std::optional<FileIdentity> FileIdentity::Of(int fd) {
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) return std::nullopt;
  return IdentityOf(status);
}

InputFile InputFileFor(const std::string& name, Reading reading) {
  InputFile input{name, name, ProbeFile(name), {}, {}};
  const FileInfo& info = input.info;
  if (!info.opens || info.directory || reading == Reading::kAsFound) return input;
  // Standard input is a stream whatever it is; a compressed file is kept as it is, and decoded
  // by each pass.
  const bool stream = name == "-" || !(info.regular || info.compressed);
  if (stream) return reading == Reading::kInPasses ? Spool(name) : input;
  struct stat status {};
  if (::stat(name.c_str(), &status) == 0) input.identity = IdentityOf(status);
  return input;
}

void KeepLineCount(InputFile& input, std::int64_t lines) {
  if (!input.identity) return;
  if (!input.lineCount) input.lineCount = lines;
  if (*input.lineCount != lines) FailRead(input.shownName);
}

}  // namespace redfinch
