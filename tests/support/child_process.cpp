#include "support/child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace redfinch::testing {

namespace {

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Where the child's streams go: a directory of its own, so the working directory holds only what
// the child itself wrote.
class StreamDir {
 public:
  StreamDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "redfinch-streams-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~StreamDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  StreamDir(const StreamDir&) = delete;
  StreamDir& operator=(const StreamDir&) = delete;

  std::filesystem::path operator/(const char* name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Points fd target at file; the descriptor open() gave is closed again so that a program the
// child execs inherits only its standard streams.
bool Redirect(const char* file, int flags, int target) {
  const int fd = ::open(file, flags, 0644);
  if (fd < 0) return false;
  if (fd == target) return true;
  const bool moved = ::dup2(fd, target) == target;
  ::close(fd);
  return moved;
}

[[noreturn]] void RunChild(const std::string& outPath, const std::string& errPath,
                           const std::string& workDir, const std::function<void()>& body) {
  constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_TRUNC;
  if (!Redirect(outPath.c_str(), kWriteFlags, STDOUT_FILENO) ||
      !Redirect(errPath.c_str(), kWriteFlags, STDERR_FILENO) || ::chdir(workDir.c_str()) != 0) {
    ::_exit(126);
  }
  ::on_exit(
      [](int status, void*) {
        std::fflush(nullptr);
        ::_exit(status);
      },
      nullptr);
  // An exception must not get back into the test binary's own loop in the child: terminate.
  [&]() noexcept { body(); }();
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ChildOutput& output) {
  return os << "status " << output.exitStatus << "\n--out--\n"
            << output.out << "\n--err--\n"
            << output.err;
}

ChildOutput RunCaptured(const std::string& workDir, const std::function<void()>& body) {
  const StreamDir streams;
  const std::string outPath = streams / "out";
  const std::string errPath = streams / "err";
  std::fflush(nullptr);  // nothing buffered in the parent may be written twice
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) RunChild(outPath, errPath, workDir, body);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  ChildOutput output;
  output.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  output.out = Slurp(outPath);
  output.err = Slurp(errPath);
  return output;
}

}  // namespace redfinch::testing
