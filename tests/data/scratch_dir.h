// Test support for the data passes: files in a fresh directory, and a pass run in a child
// process whose standard streams and working directory (where the log goes) are captured.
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

struct ChildOutput {
  int exitStatus = -1;
  std::string out;
  std::string err;
  bool operator==(const ChildOutput&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ChildOutput& output) {
  return os << "status " << output.exitStatus << "\n--out--\n"
            << output.out << "\n--err--\n"
            << output.err;
}

// Runs body in a child process with dir as its working directory and its standard output and
// error captured; the child exits with 0 when body returns. The only other way out of the child is
// a fatal error's exit(1): it ends the child at once, skipping the teardown of the test binary
// (and the leak check of a sanitized build, which would dominate the run).
inline ChildOutput RunInChild(const ScratchDir& dir, const std::function<void()>& body) {
  const ScratchDir streams;
  std::fflush(nullptr);  // nothing buffered in the parent may be written twice
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(streams.Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(streams.Path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::chdir(dir.Path("").c_str()) != 0) ::_exit(126);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    std::atexit([] {
      std::fflush(nullptr);
      ::_exit(1);
    });
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ChildOutput output;
  output.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  output.out = streams.Read("out");
  output.err = streams.Read("err");
  return output;
}

}  // namespace redfinch::testing
