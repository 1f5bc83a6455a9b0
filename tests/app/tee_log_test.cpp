// CTeeLog and FatalError write to the process's standard streams and to "test.txt" in the working
// directory, so each case runs in a forked child with its streams sent to files and a fresh
// temporary directory as its working directory.
#include "output/tee_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "output/fatal_error.h"

namespace redfinch {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

struct ChildRun {
  int exitStatus = -1;
  std::string out;
  std::string err;
  std::string log;  // test.txt, empty when missing
  bool logExists = false;
};

// Runs body in a child whose working directory is a fresh directory prepared by setup; the child
// exits with 0 when body returns.
ChildRun RunInChild(const std::function<void()>& body,
                    const std::function<void(const fs::path&)>& setup = {}) {
  std::string pattern = (fs::temp_directory_path() / "redfinch-unit-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path root = pattern;
  const fs::path work = root / "work";
  fs::create_directory(work);
  if (setup) setup(work);

  std::fflush(nullptr);  // nothing the parent buffered may be written twice
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open((root / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open((root / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::chdir(work.c_str()) != 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(err, 2);
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ChildRun run;
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = Slurp(root / "out");
  run.err = Slurp(root / "err");
  run.logExists = fs::exists(work / kLogFileName);
  if (fs::is_regular_file(work / kLogFileName)) run.log = Slurp(work / kLogFileName);
  fs::remove_all(root);
  return run;
}

TEST(TeeLog, WritesEveryKindOfValueToStdoutAndLogAlike) {
  const ChildRun run = RunInChild([] {
    CTeeLog log;
    log.Open().Write("text ").Write(std::string("string ")).Write('c').Write(' ');
    log.Write(std::int32_t{-7}).Write(' ').Write(std::int32_t{INT_MIN}).Write(' ');
    log.Write(std::int64_t{1234567890123}).Write(' ').Write(0.5f).Write(' ').Write(0.9123456);
    log.Write(' ').Write(12.0).Write(' ').Write(1e-5).Write(' ').Write(1234567.0).Write("\n");
    log.Close();
  });
  const char* expected =
      "text string c -7 -2147483648 1234567890123 0.5 0.912346 12 1e-05 1.23457e+06\n";
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.log, expected);
  EXPECT_EQ(run.err, "");
}

TEST(TeeLog, GroupsAppendToWhatIsThere) {
  const ChildRun run = RunInChild(
      [] {
        CTeeLog().Open().Write("first\n").Close();
        CTeeLog log;
        log.Open().Write("second").Close();
        log.Open().Write(" third\n").Close();
      },
      [](const fs::path& dir) { std::ofstream(dir / kLogFileName) << "earlier run\n"; });
  EXPECT_EQ(run.out, "first\nsecond third\n");
  EXPECT_EQ(run.log, "earlier run\nfirst\nsecond third\n");
}

TEST(TeeLog, UnwritableLogChangesNothingOnStdout) {
  // A directory in the log's place cannot be opened for appending, even by root.
  const ChildRun run =
      RunInChild([] { CTeeLog().Open().Write("still here ").Write(3).Close(); },
                 [](const fs::path& dir) { fs::create_directory(dir / "test.txt"); });
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "still here 3");
  EXPECT_EQ(run.err, "");
}

TEST(TeeLog, LogIsCompleteBeforeAFatalError) {
  const ChildRun run = RunInChild([] {
    CTeeLog().Open().Write("done ").Write(1.5).Write("\n").Close();
    FatalError("stopped");
  });
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "done 1.5\n");
  EXPECT_EQ(run.log, "done 1.5\n");
  EXPECT_EQ(run.err, "Error:stopped\n");
}

TEST(FatalError, WritesOnlyToStderrAndExitsWithOne) {
  const struct {
    const char* message;
    const char* err;
  } cases[] = {
      {"", "Error:\n"},
      {"Class values should be either -1 or 1.", "Error:Class values should be either -1 or 1.\n"},
      {"I'm sorry but I think I am out of memory ...\n",
       "Error:I'm sorry but I think I am out of memory ...\n\n"}};
  for (const auto& c : cases) {
    const ChildRun run = RunInChild([&] { FatalError(c.message); });
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(run.logExists);
  }
}

TEST(FatalError, KeepsWhatStdoutBuffered) {
  // Output that was not flushed yet must survive the exit.
  const ChildRun run = RunInChild([] {
    std::fputs("pending", stdout);
    FatalError("x");
  });
  EXPECT_EQ(run.out, "pending");
  EXPECT_EQ(run.err, "Error:x\n");
}

}  // namespace
}  // namespace redfinch
