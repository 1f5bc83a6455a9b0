// Data files that can be read only once (`cat d | redfinch ... -tr /dev/stdin`, a named pipe):
// every mode gives what it gives for the same bytes in a regular file, and the copy it reads them
// from is gone when it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/private_mounts.h"
#include "support/child_process.h"

namespace redfinch::e2e {
namespace {

// Nine lines: traintest without a test file scores lines 7 and 8, one of each class.
const char kData[] =
    "1 0:1 2:1\n-1 1:1\n1 0:1\n-1 1:1 2:1\n1 2:1\n-1 0:1\n1 0:1\n1 0:1 2:1\n-1 1:1\n";
const char kModel[] = "3 0 0 0.5 -1 -1\n1 0 0 -0.5 -1\n1 -1 -0.5 0 0\n1 -0.2 -0.3 -0.1 -0.9\n";

// Runs the binary in dir with content written to the named pipe dir/fifo by one writer, which
// opens it once: a second open by the program would wait for good.
RunResult RunWithFifo(const TempDir& dir, const std::string& fifo,
                      const std::vector<std::string>& args, const std::string& content) {
  if (::mkfifo(dir.PathOf(fifo).c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
  const pid_t writer = ::fork();
  if (writer == 0) {
    const int fd = ::open(dir.PathOf(fifo).c_str(), O_WRONLY);
    if (fd < 0) ::_exit(1);
    WriteAndExit(fd, content);
  }
  RunResult result = e2e::Run(dir, args);
  // A program that never opened the pipe leaves the writer waiting in its open.
  if (::waitpid(writer, nullptr, WNOHANG) == 0) {
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
  }
  return result;
}

// Points TMPDIR at a directory of the test's own while it lives.
class SpoolDir {
 public:
  SpoolDir() { ::setenv("TMPDIR", dir_.path().c_str(), 1); }
  ~SpoolDir() { ::unsetenv("TMPDIR"); }
  // Other temporary files of the test go there too; the program's copies are named thus.
  bool HoldsNoCopy() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().starts_with("redfinch-spool-")) return false;
    }
    return true;
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

struct ModeCase {
  std::vector<std::string> args;  // "IN" stands for the data file's name
  const char* written;            // the file the run writes beside the log
};

const ModeCase kModeCases[] = {
    {{"--train", "-tr", "IN", "-m", "out"}, "out"},
    {{"--traintest", "-tr", "IN", "-o", "out"}, "out"},
    {{"--traintest", "-tr", "d.txt", "-te", "IN", "-o", "out"}, "out"},
    {{"--traintest", "-tr", "IN", "-te", "IN", "-o", "out"}, "out"},
    {{"--cv", "-tr", "IN", "-v", "3"}, "test.txt"},
    {{"--predict", "-te", "IN", "-m", "m", "-o", "out"}, "out"},
};

std::vector<std::string> WithInput(std::vector<std::string> args, const std::string& input) {
  for (std::string& arg : args) {
    if (arg == "IN") arg = input;
  }
  return args;
}

void ExpectSameRun(const ModeCase& c, const TempDir& dir, const RunResult& result) {
  TempDir reference;
  reference.WriteFile("d.txt", kData);
  reference.WriteFile("m", kModel);
  const RunResult expected = e2e::Run(reference, WithInput(c.args, "d.txt"));
  EXPECT_EQ(result.exitStatus, expected.exitStatus);
  EXPECT_EQ(result.out, expected.out);
  EXPECT_EQ(result.err, expected.err);
  EXPECT_EQ(dir.ReadFile(c.written), reference.ReadFile(c.written));
  EXPECT_EQ(dir.ReadFile("test.txt"), reference.ReadFile("test.txt"));
}

// Through standard input and through a named pipe, which each pass would open anew.
TEST(PipedInput, EveryModeGivesWhatTheRegularFileGives) {
  const SpoolDir spool;
  for (const bool fifo : {false, true}) {
    for (const ModeCase& c : kModeCases) {
      SCOPED_TRACE((fifo ? "fifo: " : "stdin: ") + c.args[0] + " " + c.args[2] + " " + c.args[4]);
      TempDir dir;
      dir.WriteFile("d.txt", kData);
      dir.WriteFile("m", kModel);
      const RunResult result = fifo
                                   ? RunWithFifo(dir, "fifo", WithInput(c.args, "fifo"), kData)
                                   : RunWithPipedInput(dir, WithInput(c.args, "/dev/stdin"), kData);
      ExpectSameRun(c, dir, result);
      EXPECT_TRUE(spool.HoldsNoCopy());
    }
  }
}

TEST(PipedInput, FatalErrorStillRemovesTheCopy) {
  const SpoolDir spool;
  TempDir dir;
  const RunResult result =
      RunWithPipedInput(dir, {"--train", "-tr", "/dev/stdin", "-m", "out"}, "1 0:1\n2 1:1\n");
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Error:Class values should be either -1 or 1.\n");
  EXPECT_FALSE(dir.Exists("out"));
  EXPECT_TRUE(spool.HoldsNoCopy());
}

TEST(PipedInput, NoRoomForTheCopyStops) {
  const std::string missing = "/nonexistent-redfinch-spool";
  TempDir dir;
  const RunResult result =
      RunWithPipedInput(dir, {"--train", "-tr", "/dev/stdin", "-m", "out"}, kData, missing);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Error:Couldn't read file (/dev/stdin): its copy in " + missing +
                            " could not be written.\n");
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(dir.Exists("out"));
}

TEST(PipedInput, FullDiskWhileCopyingStopsAndLeavesNothing) {
  if (!EnterPrivateMountNamespace()) GTEST_SKIP() << "no mounts allowed here";
  const TempDir spool;
  if (!ScopedMount::Tmpfs(spool.path(), std::size_t{64} * 1024))
    GTEST_SKIP() << "no tmpfs mounts here";
  const ScopedMount mounted(spool.path());
  std::string large;
  while (large.size() < std::size_t{256} * 1024)
    large += kData;
  TempDir dir;
  const RunResult result =
      RunWithPipedInput(dir, {"--train", "-tr", "/dev/stdin", "-m", "out"}, large, spool.path());
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Error:Couldn't read file (/dev/stdin): its copy in " + spool.path() +
                            " could not be written.\n");
  EXPECT_FALSE(dir.Exists("out"));
  EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
}

}  // namespace
}  // namespace redfinch::e2e
