#include "data/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace redfinch {

FileInfo ProbeFile(const std::string& fileName) {
  FileInfo info;
  struct stat status {};
  // A named pipe is not opened at all: even an open that does not wait lets a waiting writer go
  // on, which then writes to no reader and dies, and the one real read waits for good.
  if (::stat(fileName.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) {
    info.opens = ::faccessat(AT_FDCWD, fileName.c_str(), R_OK, AT_EACCESS) == 0;
    return info;
  }
  // Without O_NONBLOCK the open of a named pipe would wait for a writer; the flag goes with the
  // descriptor, and the reads are made through other ones.
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    info.opens = ::fstat(fd, &status) == 0;
    ::close(fd);
    if (!info.opens) return info;
  } else if (::stat(fileName.c_str(), &status) != 0) {
    return info;
  }
  info.directory = S_ISDIR(status.st_mode);
  info.regular = S_ISREG(status.st_mode);
  info.size = static_cast<std::int64_t>(status.st_size);
  return info;
}

}  // namespace redfinch
