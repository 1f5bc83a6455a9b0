// Test support for the data passes: files in a fresh directory, the input file a pass reads, and
// a pass run in a child process whose standard streams and working directory (where the log goes)
// are captured.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "data/input_file.h"
#include "output/fatal_error.h"
#include "support/child_process.h"

namespace redfinch::testing {

// A fresh directory under the system's temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "redfinch-data-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string Path(std::string_view name) const { return (path_ / name).string(); }

  // Writes the bytes of content to name and returns its full path.
  std::string Write(std::string_view name, std::string_view content) const {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write test file");
    return Path(name);
  }

  // The bytes of name; empty when it does not exist.
  std::string Read(std::string_view name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path path_;
};

// The file at path as a pass reads a test's file: as found, neither spooled nor watched.
inline InputFile AsInput(const std::string& path) {
  return InputFileFor(path, Reading::kAsFound);
}

// Runs body as the entry point runs a mode: when it stops on an error, the error is printed and
// the process exits with status 1, as the program would. For code run in a child (a death test).
inline void AsProgram(const std::function<void()>& body) {
  const int status = ExitStatusOf(body);
  if (status != 0) std::exit(status);
}

// Runs body in a child process with dir as its working directory, as the program would run it
// (AsProgram); see RunCaptured.
inline ChildOutput RunInChild(const ScratchDir& dir, const std::function<void()>& body) {
  return RunCaptured(dir.Path(""), [&] { AsProgram(body); });
}

}  // namespace redfinch::testing
