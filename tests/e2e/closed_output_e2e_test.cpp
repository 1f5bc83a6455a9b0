// Standard output whose reader has gone (`redfinch ... | head -c5`): the report is lost, but the
// run still writes its files and exits as it would have.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/child_process.h"

namespace redfinch::e2e {
namespace {

// Nine lines: traintest scores lines 7 and 8, one of each class.
const char kData[] =
    "1 0:1 2:1\n-1 1:1\n1 0:1\n-1 1:1 2:1\n1 2:1\n-1 0:1\n1 0:1\n1 0:1 2:1\n-1 1:1\n";

// Runs the binary in dir with standard output a pipe that nobody reads any more, and SIGPIPE at
// its default action (the test runner may have it ignored, which the child would inherit).
RunResult RunWithClosedOutput(const TempDir& dir, const std::vector<std::string>& args) {
  ProgramArguments argv(args);
  const testing::ChildOutput output = testing::RunCaptured(dir.path(), [&] {
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(126);
    ::close(fds[0]);
    if (::dup2(fds[1], STDOUT_FILENO) < 0) ::_exit(126);
    if (::close_range(3, ~0U, 0) != 0) ::_exit(126);
    std::signal(SIGPIPE, SIG_DFL);
    ::execv(argv.data()[0], argv.data());
    ::_exit(127);
  });
  return {output.exitStatus, output.out, output.err};
}

TEST(ClosedOutput, RunFinishesItsFilesAndExitStatus) {
  const struct {
    std::vector<std::string> args;
    const char* written;  // the file the run must still write
  } cases[] = {
      {{"--train", "-tr", "d.txt", "-m", "m"}, "m"},
      {{"--traintest", "-tr", "d.txt", "-o", "s"}, "s"},
      {{"--cv", "-tr", "d.txt", "-v", "2"}, "test.txt"},
  };
  for (const auto& c : cases) {
    TempDir reference;
    reference.WriteFile("d.txt", kData);
    const RunResult expected = e2e::Run(reference, c.args);
    ASSERT_EQ(expected.exitStatus, 0) << expected.err;
    TempDir dir;
    dir.WriteFile("d.txt", kData);
    const RunResult result = RunWithClosedOutput(dir, c.args);
    EXPECT_EQ(result.exitStatus, 0) << c.args[0];
    EXPECT_EQ(result.err, "") << c.args[0];
    EXPECT_EQ(dir.ReadFile(c.written), reference.ReadFile(c.written)) << c.args[0];
    EXPECT_EQ(dir.ReadFile("test.txt"), reference.ReadFile("test.txt")) << c.args[0];
  }
}

}  // namespace
}  // namespace redfinch::e2e
