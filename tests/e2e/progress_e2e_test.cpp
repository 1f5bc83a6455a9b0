// The progress bar as a person sees it: the program runs on a pseudo-terminal, and what it writes
// there is compared with the output of the same run without one. The pass is made long by its
// input, a pipe fed in two halves with a pause between them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace redfinch::e2e {
namespace {

constexpr int kColumns = 60;

struct TerminalRun {
  int exitStatus = -1;
  std::string screen;  // every byte written to the terminal
};

// Runs the binary with args in dir, its standard output on a new pseudo-terminal of kColumns
// columns (raw, so bytes arrive as written), its standard error there too or, when
// errorOnTerminal is false, in the file "err" outside dir. Standard input is a pipe that gets
// firstHalf, then secondHalf once the terminal shows waitFor (at the latest after 20 s), or after
// 1.5 s when waitFor is empty.
TerminalRun RunOnTerminal(const TempDir& dir, const std::vector<std::string>& args,
                          bool errorOnTerminal, const std::string& firstHalf,
                          const std::string& secondHalf, const std::string& waitFor,
                          const std::string& errPath) {
  TerminalRun run;
  int master = -1;
  int slave = -1;
  termios raw{};
  cfmakeraw(&raw);
  winsize size{};
  size.ws_col = kColumns;
  size.ws_row = 24;
  if (::openpty(&master, &slave, nullptr, &raw, &size) != 0) return run;
  int input[2];
  if (::pipe(input) != 0) return run;
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    if (errorOnTerminal) {
      ::dup2(slave, STDERR_FILENO);
    } else {
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, STDERR_FILENO);
    }
    ::closefrom(3);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    std::vector<char*> argv{const_cast<char*>(REDFINCH_BINARY)};
    for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(REDFINCH_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(input[0]);
  // Both halves are far below a pipe's capacity, so the writes never wait.
  if (::write(input[1], firstHalf.data(), firstHalf.size()) < 0) return run;
  const auto start = std::chrono::steady_clock::now();
  const auto since = [&] { return std::chrono::steady_clock::now() - start; };
  bool fed = false;
  for (;;) {
    const bool due = waitFor.empty() ? since() > std::chrono::milliseconds(1500)
                                     : run.screen.find(waitFor) != std::string::npos ||
                                           since() > std::chrono::seconds(20);
    if (!fed && due) {
      if (::write(input[1], secondHalf.data(), secondHalf.size()) < 0) break;
      ::close(input[1]);
      fed = true;
    }
    pollfd readable{master, POLLIN, 0};
    if (::poll(&readable, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    run.screen.append(buffer, static_cast<std::size_t>(n));
  }
  if (!fed) ::close(input[1]);
  ::close(master);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Alternating labels, a few features each.
std::string Lines(int count) {
  std::string data;
  for (int i = 0; i < count; ++i)
    data += i % 3 == 0 ? "1 1:1 2:1 7:1\n" : "-1 3:1 4:1 7:1\n";
  return data;
}

TEST(ProgressBar, ShowsOnATerminalAndLeavesTheOutputAsItIs) {
  const std::string first = Lines(300);
  const std::string second = Lines(200);
  const std::string model = [&] {
    const Outcome trained =
        RunWithFiles({"--train", "-q", "-tr", "t.txt", "-m", "m.model"}, {{"t.txt", first}});
    return trained.File("m.model");
  }();
  // The same run without a terminal, the test file read whole: what must reach the output.
  const Outcome expected =
      RunWithFiles({"--predict", "-te", "t.txt", "-m", "m.model", "-o", "s.txt"},
                   {{"t.txt", first + second}, {"m.model", model}});
  ASSERT_EQ(expected.result.exitStatus, 0) << expected.result.err;

  const struct {
    const char* name;
    std::vector<std::string> options;
    bool errorOnTerminal;
    bool drawn;
  } cases[] = {
      {"terminal", {}, true, true},
      {"--no-progress", {"--no-progress"}, true, false},
      {"standard error not a terminal", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    dir.WriteFile("m.model", model);
    std::vector<std::string> args = {"--predict", "-te", "/dev/stdin", "-m",
                                     "m.model",   "-o",  "s.txt"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::string errPath = dir.path() + ".err";
    const TerminalRun run = RunOnTerminal(dir, args, c.errorOnTerminal, first, second,
                                          c.drawn ? "\rscoring " : "", errPath);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(dir.ReadFile("test.txt"), expected.Log());
    EXPECT_EQ(dir.ReadFile("s.txt"), expected.File("s.txt"));
    if (!c.errorOnTerminal) {
      std::string err;
      if (FILE* f = std::fopen(errPath.c_str(), "rb")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
          err.append(buffer, n);
        std::fclose(f);
      }
      std::remove(errPath.c_str());
      EXPECT_EQ(err, "");
    }
    if (!c.drawn) {
      EXPECT_EQ(run.screen, expected.result.out);
      continue;
    }
    // Frames of "\r", the bar and a clear to the end of the line, each within the width less one
    // column; the bar erased ("\r" and a clear) right before the output.
    const std::string erase = "\r\033[K";
    const std::size_t output = run.screen.rfind(erase);
    ASSERT_NE(output, std::string::npos) << run.screen;
    EXPECT_EQ(run.screen.substr(output + erase.size()), expected.result.out);
    std::size_t frames = 0;
    for (std::size_t at = 0; at < output;) {
      ASSERT_EQ(run.screen[at], '\r') << run.screen;
      const std::size_t end = run.screen.find("\033[K", at);
      ASSERT_NE(end, std::string::npos);
      const std::string frame = run.screen.substr(at + 1, end - at - 1);
      if (!frame.empty()) {
        ++frames;
        EXPECT_EQ(frame.rfind("scoring  ", 0), 0u) << frame;
        EXPECT_NE(frame.find(" MB/s  "), std::string::npos) << frame;
        EXPECT_LT(frame.size(), static_cast<std::size_t>(kColumns)) << frame;
      }
      at = end + 3;
    }
    EXPECT_GT(frames, 0u);
  }
}

TEST(Version, PrintsTheVersionAndStops) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"--train", "-q", "--version", "-tr"}}) {
    const Outcome run = RunWithFiles(args);
    EXPECT_EQ(run.result.exitStatus, 0);
    EXPECT_EQ(run.result.out, "redfinch " REDFINCH_VERSION "\n");
    EXPECT_EQ(run.result.err, "");
    EXPECT_FALSE(run.dir->Exists("test.txt"));
  }
}

}  // namespace
}  // namespace redfinch::e2e
