// What the passes need to know of a file before they read it, from one look at it.
#pragma once

#include <cstdint>
#include <string>

namespace redfinch {

struct FileInfo {
  bool opens = false;  // opens for reading
  bool directory = false;
  // A regular file whose bytes are its text: its size is that of the text, and it can be cut
  // into parts. A compressed file is not one.
  bool regular = false;
  bool compressed = false;  // a regular file that starts with a compressed format's magic bytes
  std::int64_t size = 0;    // in bytes, as the file system gives it; 0 when it is not there
};

// The path that fileName opens: standard input for a lone "-", else fileName itself.
const char* PathToOpen(const std::string& fileName) noexcept;

// Opens fileName for reading and closes it again, and tells what it is even when it does not
// open. Never waits for a writer to a named pipe, nor opens one; of a regular file it reads the
// first few bytes, to tell a compressed one.
FileInfo ProbeFile(const std::string& fileName);

}  // namespace redfinch
