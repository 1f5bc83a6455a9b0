// The names the user gives the files a run writes: an input's name, a name that leads to a
// descriptor the run holds already, a file the user may not write, a name as long as a folder
// takes. In none of these does a file the user owns get lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/fixtures.h"
#include "e2e/harness.h"
#include "support/child_process.h"

namespace redfinch::e2e {
namespace {

// Nine lines: train-test scores lines 7 and 8, one of each class.
const char kData[] =
    "1 0:1 2:1\n-1 1:1\n1 0:1\n-1 1:1 2:1\n1 2:1\n-1 0:1\n1 0:1\n1 0:1 2:1\n-1 1:1\n";
const char* const kModel = kTwoFeatureModel;
const char* const kTest = kTwoLineTest;
const char* const kTestScores = kTwoLineTestScores;
const char* const kPerfect = kPerfectResult;

TEST(OutputNames, AnOutputNamedLikeAnInputStopsBeforeAnyPass) {
  const std::map<std::string, std::string> files = {
      {"d.txt", kData}, {"t.txt", kTest}, {"m.model", kModel}};
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"--train", "-tr", "d.txt", "-m", "d.txt"},
       "Error:Couldn't write model file. It is the input d.txt.\n"},
      {{"--traintest", "-tr", "d.txt", "-o", "d.txt"},
       "Error:Couldn't write scores file. It is the input d.txt.\n"},
      {{"--traintest", "-tr", "d.txt", "-te", "t.txt", "-o", "t.txt"},
       "Error:Couldn't write scores file. It is the input t.txt.\n"},
      {{"--traintest", "-tr", "d.txt", "-te", "t.txt", "-m", "t.txt"},
       "Error:Couldn't write model file. It is the input t.txt.\n"},
      {{"--cv", "-tr", "d.txt", "-v", "2", "--roc", "d.txt"},
       "Error:Couldn't write ROC file. It is the input d.txt.\n"},
      {{"--predict", "-te", "t.txt", "-m", "m.model", "-o", "m.model"},
       "Error:Couldn't write scores file. It is the input m.model.\n"},
      {{"--predict", "-te", "t.txt", "-m", "m.model", "-o", "s", "--roc", "t.txt"},
       "Error:Couldn't write ROC file. It is the input t.txt.\n"},
      // Second names of the same file: a symbolic link, a hard link, another path.
      {{"--train", "-tr", "d.txt", "-m", "soft"},
       "Error:Couldn't write model file. It is the input d.txt.\n"},
      {{"--train", "-tr", "hard", "-m", "d.txt"},
       "Error:Couldn't write model file. It is the input hard.\n"},
      {{"--traintest", "-tr", "./d.txt", "-o", "sub/../d.txt"},
       "Error:Couldn't write scores file. It is the input ./d.txt.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    TempDir dir;
    for (const auto& [name, content] : files)
      dir.WriteFile(name, content);
    ASSERT_EQ(::symlink("d.txt", dir.PathOf("soft").c_str()), 0);
    ASSERT_EQ(::link(dir.PathOf("d.txt").c_str(), dir.PathOf("hard").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.PathOf("sub").c_str(), 0755), 0);
    const RunResult result = e2e::Run(dir, c.args);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(Names(dir.path()),
              (std::set<std::string>{"d.txt", "t.txt", "m.model", "soft", "hard", "sub"}));
    for (const auto& [name, content] : files)
      EXPECT_EQ(dir.ReadFile(name), content) << name;
  }
}

// Runs the binary in dir with standard output appended to the file stdoutFile of dir, as a
// shell's ">> stdoutFile" does; standard error is captured.
RunResult RunAppendingTo(const TempDir& dir, const std::string& stdoutFile,
                         const std::vector<std::string>& args) {
  ProgramArguments argv(args);
  const std::string path = dir.PathOf(stdoutFile);
  const testing::ChildOutput output = testing::RunCaptured(dir.path(), [&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(126);
    if (::close_range(3, ~0U, 0) != 0) ::_exit(126);
    ::execv(argv.data()[0], argv.data());
    ::_exit(127);
  });
  return {output.exitStatus, output.out, output.err};
}

// A name that leads to standard output, appended to a file that holds a report already: the run
// writes into the descriptor, after what the file held and in the order of the run.
TEST(OutputNames, ANameOfStandardOutputIsWrittenIntoIt) {
  const char kEarlier[] = "an earlier report\n";
  // The model's text: what the same training writes to a file of its own.
  TempDir reference;
  reference.WriteFile("t.txt", kTest);
  ASSERT_EQ(e2e::Run(reference, {"--train", "-q", "-tr", "t.txt", "-m", "m"}).exitStatus, 0);
  const std::string trained = "Training done in 0 seconds.\n" + reference.ReadFile("m");
  const struct {
    std::vector<std::string> args;
    std::string appended;
  } cases[] = {
      {{"--predict", "-te", "t.txt", "-m", "m.model", "-o", "/dev/stdout"},
       kTestScores + std::string(kPerfect)},
      {{"--predict", "-te", "t.txt", "-m", "m.model", "-o", "/dev/fd/1"},
       kTestScores + std::string(kPerfect)},
      {{"--predict", "-te", "t.txt", "-m", "m.model", "-o", "/proc/self/fd/1"},
       kTestScores + std::string(kPerfect)},
      {{"--predict", "-te", "t.txt", "-m", "m.model", "-o", "results.log"},
       kTestScores + std::string(kPerfect)},
      {{"--train", "-tr", "t.txt", "-m", "/dev/stdout"}, trained},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    TempDir dir;
    dir.WriteFile("t.txt", kTest);
    dir.WriteFile("m.model", kModel);
    dir.WriteFile("results.log", kEarlier);
    const RunResult result = RunAppendingTo(dir, "results.log", c.args);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(dir.ReadFile("results.log"), kEarlier + c.appended);
    EXPECT_EQ(Names(dir.path()),
              (std::set<std::string>{"t.txt", "m.model", "results.log", "test.txt"}));
  }
}

// A file the user may not write is not replaced, though its folder would take a new file. Root
// may write any file: a root test runs the program as an unprivileged user.
TEST(OutputNames, AWriteProtectedFileIsNotReplaced) {
  const char kOld[] = "an earlier file\n";
  const struct {
    std::vector<std::string> args;
    const char* target;
    const char* err;
  } cases[] = {
      {{"--train", "-q", "-tr", "d.txt", "-m", "old"}, "old", "Error:Couldn't write model file.\n"},
      {{"--predict", "-q", "-te", "t.txt", "-m", "m.model", "-o", "old"},
       "old",
       "Error:Couldn't write scores file.\n"},
      {{"--cv", "-q", "-tr", "d.txt", "-v", "2", "--roc", "old"},
       "old",
       "Error:Couldn't write ROC file.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempDir dir;
    dir.WriteFile("d.txt", kData);
    dir.WriteFile("t.txt", kTest);
    dir.WriteFile("m.model", kModel);
    dir.WriteFile(c.target, kOld);
    ASSERT_EQ(::chmod(dir.PathOf(c.target).c_str(), 0444), 0);
    const RunResult result = e2e::Run(dir, c.args, {.noThreads = ::geteuid() == 0});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(dir.ReadFile(c.target), kOld);
    std::set<std::string> names = Names(dir.path());
    names.erase("test.txt");  // the log of the cross-validation's report
    EXPECT_EQ(names, (std::set<std::string>{"d.txt", "t.txt", "m.model", c.target}));
  }
}

// Names up to the longest a folder takes (255 bytes) are written, new or replacing a file: the
// temporary beside the file gets a name that fits as well.
TEST(OutputNames, NamesAsLongAsAFolderTakes) {
  const struct {
    std::size_t length;
    bool exists;
  } cases[] = {{244, false}, {245, false}, {255, false}, {255, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.exists ? ", replacing a file" : ""));
    const std::string name = std::string(c.length - 6, 'n') + ".model";
    const std::string scores = std::string(c.length - 8, 's') + ".predict";
    TempDir dir;
    dir.WriteFile("t.txt", kTest);
    dir.WriteFile("m.model", kModel);
    if (c.exists) {
      dir.WriteFile(name, "old");
      dir.WriteFile(scores, "old");
    }
    const RunResult train = e2e::Run(dir, {"--train", "-q", "-tr", "t.txt", "-m", name});
    EXPECT_EQ(train.exitStatus, 0) << train.err;
    EXPECT_EQ(dir.ReadFile(name).substr(0, 2), "2 ");
    const RunResult predict =
        e2e::Run(dir, {"--predict", "-q", "-te", "t.txt", "-m", "m.model", "-o", scores});
    EXPECT_EQ(predict.exitStatus, 0) << predict.err;
    EXPECT_EQ(dir.ReadFile(scores), kTestScores);
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"t.txt", "m.model", name, scores}));
  }
}

}  // namespace
}  // namespace redfinch::e2e
