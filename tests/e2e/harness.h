// Runs the built redfinch binary in a fresh temporary directory and captures everything it does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace redfinch::e2e {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string PathOf(const std::string& name) const { return path_ + "/" + name; }
  void WriteFile(const std::string& name, const std::string& content) const;
  // The file's bytes; empty when it does not exist (see Exists).
  std::string ReadFile(const std::string& name) const;
  bool Exists(const std::string& name) const;

 private:
  std::string path_;
};

// The names of the entries of directory, "." and ".." left out.
std::set<std::string> Names(const std::string& directory);

struct RunResult {
  int exitStatus = -1;  // the exit status, or 128 + signal when killed by one
  std::string out;      // standard output
  std::string err;      // standard error
};

// What the child may use; the defaults leave it as the test process is.
struct Limits {
  // Caps the address space, so that a large allocation fails as it would on a machine without
  // the memory.
  std::uint64_t addressSpaceBytes = 0;
  // Caps the descriptors the program may hold (RLIMIT_NOFILE), standard streams included.
  std::uint64_t openFiles = 0;
  // No thread can be started (RLIMIT_NPROC of 1). Root is not held to that limit, so a root test
  // runs the child as an unprivileged user and opens dir to everyone; files the program reads
  // must then be readable by all, and a test first asks WhyNoUnprivilegedRun. The sanitized
  // build's leak check, which needs a thread, is off.
  bool noThreads = false;
  // Caps the size of the files the program writes (RLIMIT_FSIZE), with SIGXFSZ at its default
  // action, as a shell's "ulimit -f" leaves the program.
  std::uint64_t fileSizeBytes = 0;
};

// Why a run with noThreads cannot be made here, for the test to skip with; empty when it can. Root
// makes that run as an unprivileged user, who must reach the program: where a folder on its path
// is closed to them (a checkout in /root), a copy of it in the temporary directory is run instead,
// and only a copy out of their reach too is a reason.
std::string WhyNoUnprivilegedRun();

// The binary's argument vector: argv[0] the binary, then args, then a null pointer; made before a
// fork, so that the child needs only system calls.
class ProgramArguments {
 public:
  explicit ProgramArguments(const std::vector<std::string>& args);
  char** data() { return argv_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> argv_;
};

// Writes content to fd and exits; run in a process of its own, so that a reader can take its time
// and content may exceed a pipe's buffer.
[[noreturn]] void WriteAndExit(int fd, const std::string& content);

// Runs the binary with args (argv[1..]) in dir as the working directory, standard input from
// /dev/null, and no other descriptor open. Standard output and error are captured outside dir, so
// dir holds only what the program itself wrote. Inside a TEST body call it as e2e::Run:
// GoogleTest's own Test::Run hides the plain name there.
RunResult Run(const TempDir& dir, const std::vector<std::string>& args, const Limits& limits = {});

// Run with content on a pipe as standard input (written by a process of its own, so that the
// program may take its time and content may exceed the pipe's buffer), and TMPDIR set to
// spoolDir when that is given.
RunResult RunWithPipedInput(const TempDir& dir, const std::vector<std::string>& args,
                            const std::string& content, const std::string& spoolDir = "");

// A fresh directory holding files (name -> content), one run in it, and the directory kept for
// inspecting what the run wrote.
struct Outcome {
  RunResult result;
  std::unique_ptr<TempDir> dir;
  std::string Log() const { return dir->ReadFile("test.txt"); }
  std::string File(const std::string& name) const { return dir->ReadFile(name); }
};
Outcome RunWithFiles(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& files = {});

// The bytes of a file under tests/e2e/expected.
std::string Expected(const std::string& name);

}  // namespace redfinch::e2e
