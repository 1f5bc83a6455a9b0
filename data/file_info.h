// What the passes need to know of a file before they read it, from one look at it.
#pragma once

#include <cstdint>
#include <string>

namespace redfinch {

struct FileInfo {
  bool opens = false;  // opens for reading
  bool directory = false;
  bool regular = false;
  std::int64_t size = 0;  // in bytes, as the file system gives it; 0 when it is not there
};

// Opens fileName for reading and closes it again, and tells what it is even when it does not
// open. Never waits for a writer to a named pipe, nor opens one, and reads nothing.
FileInfo ProbeFile(const std::string& fileName);

}  // namespace redfinch
