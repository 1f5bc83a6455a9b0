#include "data/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "data/decoded_input.h"

namespace redfinch {

const char* PathToOpen(const std::string& fileName) noexcept {
  return fileName == "-" ? "/dev/stdin" : fileName.c_str();
}

FileInfo ProbeFile(const std::string& fileName) {
  FileInfo info;
  const char* const path = PathToOpen(fileName);
  struct stat status {};
  // A named pipe is not opened at all: even an open that does not wait lets a waiting writer go
  // on, which then writes to no reader and dies, and the one real read waits for good.
  if (::stat(path, &status) == 0 && S_ISFIFO(status.st_mode)) {
    info.opens = ::faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) == 0;
    return info;
  }
  // Without O_NONBLOCK the open of a named pipe would wait for a writer; the flag goes with the
  // descriptor, and the reads are made through other ones.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    info.opens = ::fstat(fd, &status) == 0;
    info.compressed =
        info.opens && S_ISREG(status.st_mode) && CompressionOfFile(fd) != Compression::kNone;
    ::close(fd);
    if (!info.opens) return info;
  } else if (::stat(path, &status) != 0) {
    return info;
  }
  info.directory = S_ISDIR(status.st_mode);
  info.regular = S_ISREG(status.st_mode) && !info.compressed;
  info.size = static_cast<std::int64_t>(status.st_size);
  return info;
}

}  // namespace redfinch
