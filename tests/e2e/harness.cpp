/*
 * Runs the built program in child processes for the tests and gathers its exit status, standard
 * output and standard error. A test fills a temporary folder, a run forks and sets up the child's
 * input, limits and user before executing the program, and the files it leaves are read back from
 * that folder. A set-up step that fails inside a run's child exits with 126 and a failed exec with
 * 127, so neither looks like the program's own 0 or 1. Runs without threads under root also need a
 * program file that another user can reach, which is found once and then shared.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "support/child_process.h"

namespace redfinch::e2e {

namespace {

std::string Slurp(const std::string& path) {
  // A file that can't be opened reads as an empty string, so a caller that must tell missing from
  // empty has to ask Exists.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The user a root test's noThreads runs run as: one per test process, so that tests run side by
// side do not count against each other's process limit.
uid_t UnprivilegedUser() {
  // The ids run from 54321 to 58416: process 5000 gets 54321 + 904 = 55225. Processes whose ids
  // differ by a multiple of 4096 share a user.
  return static_cast<uid_t>(54321 + ::getpid() % 4096);
}

// Whether user may execute path, as the kernel tells a child that has become that user.
bool UserCanRun(uid_t user, const std::string& path) {
  // The change of user can't be undone, so a child makes it and the test process stays root.
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // Groups go first and the user last, since after setuid the process may no longer change its
    // groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(2);
    ::_exit(::access(path.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The program that root's unprivileged runs execute: the built one, or a copy of it in a folder
// of its own that everyone may enter, removed at exit. An empty path, with the reason, when the
// user reaches neither.
struct UnprivilegedProgram {
  std::string path;
  std::string why;
  // Owns the folder that path points into; null when the built program itself can be reached.
  std::unique_ptr<TempDir> copyDir;
};

const UnprivilegedProgram& ProgramForUnprivilegedRuns() {
  // Worked out on the first call only. Run makes that call before it forks, so the folder belongs
  // to the test process and not to a child.
  static const UnprivilegedProgram program = [] {
    UnprivilegedProgram found;
    const uid_t user = UnprivilegedUser();
    if (UserCanRun(user, REDFINCH_BINARY)) {
      found.path = REDFINCH_BINARY;
      return found;
    }
    found.copyDir = std::make_unique<TempDir>();
    const std::string copy = found.copyDir->PathOf("redfinch");
    std::error_code failed;
    std::filesystem::copy_file(REDFINCH_BINARY, copy, failed);
    // mkdtemp makes a folder only its owner may enter, hence the chmod. The copy is still tried as
    // the user, because a folder further up may be closed.
    if (!failed && ::chmod(found.copyDir->path().c_str(), 0755) == 0 &&
        ::chmod(copy.c_str(), 0755) == 0 && UserCanRun(user, copy)) {
      found.path = copy;
    } else {
      found.why = "user " + std::to_string(user) + " can run neither " + REDFINCH_BINARY +
                  " nor a copy of it in " + found.copyDir->path() +
                  ": a folder on each path is closed to other users (set TMPDIR to one that is "
                  "open to them)";
    }
    return found;
  }();
  return program;
}

}  // namespace

std::string WhyNoUnprivilegedRun() {
  return ::geteuid() == 0 ? ProgramForUnprivilegedRuns().why : std::string();
}

void WriteAndExit(int fd, const std::string& content) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    // A pipe may take only part of the content at once, so the loop goes on from where the last
    // write ended.
    const ssize_t n = ::write(fd, data, left);
    if (n <= 0) ::_exit(1);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(0);
}

ProgramArguments::ProgramArguments(const std::vector<std::string>& args) : text_{REDFINCH_BINARY} {
  text_.insert(text_.end(), args.begin(), args.end());
  // Pointers are taken once text_ is complete; adding a string later could move the others and
  // leave argv_ dangling.
  for (std::string& arg : text_)
    argv_.push_back(arg.data());
  argv_.push_back(nullptr);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "redfinch-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the folder's real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken write permission away; give it back so everything can go.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::WriteFile(const std::string& name, const std::string& content) const {
  std::ofstream out(PathOf(name), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + PathOf(name));
}

std::string TempDir::ReadFile(const std::string& name) const {
  return Slurp(PathOf(name));
}

bool TempDir::Exists(const std::string& name) const {
  std::error_code ignored;
  return std::filesystem::exists(PathOf(name), ignored);
}

RunResult RunWithPipedInput(const TempDir& dir, const std::vector<std::string>& args,
                            const std::string& content, const std::string& spoolDir) {
  ProgramArguments argv(args);
  const testing::ChildOutput output = testing::RunCaptured(dir.path(), [&] {
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(126);
    // A separate writer lets the content exceed what the pipe holds while the program is reading.
    // The program sees the end of its input only when no write end is left open, so this process
    // closes its own.
    const pid_t writer = ::fork();
    if (writer < 0) ::_exit(126);
    if (writer == 0) {
      ::close(fds[0]);
      WriteAndExit(fds[1], content);
    }
    ::close(fds[1]);
    if (!spoolDir.empty()) ::setenv("TMPDIR", spoolDir.c_str(), 1);
    if (::dup2(fds[0], STDIN_FILENO) < 0) ::_exit(126);
    if (::close_range(3, ~0U, 0) != 0) ::_exit(126);
    ::execv(argv.data()[0], argv.data());
    ::_exit(127);
  });
  return {output.exitStatus, output.out, output.err};
}

std::set<std::string> Names(const std::string& directory) {
  std::set<std::string> names;
  // Lists this folder alone, without descending, and throws if it can't be opened.
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

RunResult Run(const TempDir& dir, const std::vector<std::string>& args, const Limits& limits) {
  ProgramArguments argv(args);

  // Everything the child needs is made before the fork: after it, only system calls. The
  // sanitized build's leak check runs on a thread of its own, which a child without threads lacks.
  const char* const asanOptions = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> envText;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    // The old entry is left out so the variable appears once: a given "a=1" becomes
    // "ASAN_OPTIONS=a=1:detect_leaks=0".
    if (!limits.noThreads || std::string_view(*variable).rfind("ASAN_OPTIONS=", 0) != 0) {
      envText.emplace_back(*variable);
    }
  }
  if (limits.noThreads) {
    const std::string given = asanOptions != nullptr ? std::string(asanOptions) + ":" : "";
    envText.push_back("ASAN_OPTIONS=" + given + "detect_leaks=0");
  }
  std::vector<char*> envp;
  for (std::string& variable : envText)
    envp.push_back(variable.data());
  envp.push_back(nullptr);
  // The kernel doesn't hold root to the process limit, so the run must become another user for it
  // to count.
  const bool dropRoot = limits.noThreads && ::geteuid() == 0;
  const uid_t unprivileged = UnprivilegedUser();
  // argv[0] stays the built program's name: only the file executed may be a copy.
  const char* program = REDFINCH_BINARY;
  if (dropRoot) {
    const UnprivilegedProgram& reachable = ProgramForUnprivilegedRuns();
    if (reachable.path.empty()) throw std::runtime_error(reachable.why);
    program = reachable.path.c_str();
    if (::chmod(dir.path().c_str(), 0777) != 0) throw std::runtime_error("chmod failed");
  }

  const testing::ChildOutput output = testing::RunCaptured(dir.path(), [&] {
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0) ::_exit(126);
    // If standard input was closed, open returns 0 itself, and closing it would leave the program
    // without input.
    if (in != STDIN_FILENO) {
      ::dup2(in, STDIN_FILENO);
      ::close(in);
    }
    // Inherited descriptors would use up the openFiles limit: with 5, the program has just 3 and 4
    // to open.
    if (::close_range(3, ~0U, 0) != 0) ::_exit(126);
    const auto cap = [](int resource, std::uint64_t value) {
      // Lowering the hard limit too keeps an unprivileged program from raising it again.
      const rlimit limit{value, value};
      if (::setrlimit(resource, &limit) != 0) ::_exit(126);
    };
    if (limits.addressSpaceBytes != 0) cap(RLIMIT_AS, limits.addressSpaceBytes);
    if (limits.openFiles != 0) cap(RLIMIT_NOFILE, limits.openFiles);
    if (limits.noThreads) cap(RLIMIT_NPROC, 1);
    if (limits.fileSizeBytes != 0) {
      cap(RLIMIT_FSIZE, limits.fileSizeBytes);
      // An ignored signal stays ignored across exec, so the default is restored whatever the test
      // process had.
      struct sigaction byDefault {};
      byDefault.sa_handler = SIG_DFL;
      if (::sigaction(SIGXFSZ, &byDefault, nullptr) != 0) ::_exit(126);
    }
    if (dropRoot && (::setgroups(0, nullptr) != 0 || ::setgid(unprivileged) != 0 ||
                     ::setuid(unprivileged) != 0)) {
      ::_exit(126);
    }
    ::execve(program, argv.data(), envp.data());
    ::_exit(127);
  });
  RunResult result;
  result.exitStatus = output.exitStatus;
  result.out = output.out;
  result.err = output.err;
  return result;
}

Outcome RunWithFiles(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& files) {
  Outcome outcome;
  outcome.dir = std::make_unique<TempDir>();
  // Files are written before the run, and the outcome keeps the folder alive so that results can
  // be read afterwards.
  for (const auto& [name, content] : files)
    outcome.dir->WriteFile(name, content);
  outcome.result = Run(*outcome.dir, args);
  return outcome;
}

std::string Expected(const std::string& name) {
  return Slurp(std::string(REDFINCH_EXPECTED_DIR) + "/" + name);
}

}  // namespace redfinch::e2e
