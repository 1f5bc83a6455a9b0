// What a run never does to the user's files through the log "test.txt" and its standard
// descriptors: it never appends its log to data or to a file of the run, never waits on or follows
// another user's link for it, never writes its report into a file that took a closed descriptor's
// number, and never ends with status 0 when its report could not be written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/child_process.h"

namespace redfinch::e2e {
namespace {

// Nine lines of three features; the model that training on them writes.
const char kData[] =
    "1 0:1 2:1\n-1 1:1\n1 0:1\n-1 1:1 2:1\n1 2:1\n-1 0:1\n1 0:1\n1 0:1 2:1\n-1 1:1\n";
const char kModel[] =
    "3 0 0 0.555556 -2.25421 -1.90954\n1 -1.25276 -0.405465 -0.336472 -1.09861\n"
    "0 -0.154151 -1.09861 -1.94591 -0.405465\n1 -0.847298 -0.405465 -0.559616 -1.09861\n";
// The scores of the data by that model, and by the model before it is rounded in its file.
const char kScores[] =
    "1 1 2.46874\n-1 -1 -0.121525\n1 1 1.48791\n-1 1 0.859302\n1 1 0.859302\n-1 1 1.48791\n"
    "1 1 1.48791\n1 1 2.46874\n-1 -1 -0.121525\n";
const char kTrainedScores[] =
    "1 1 2.46874\n-1 -1 -0.121525\n1 1 1.48791\n-1 1 0.859304\n1 1 0.859304\n-1 1 1.48791\n"
    "1 1 1.48791\n1 1 2.46874\n-1 -1 -0.121525\n";
const char kRoc[] =
    "fold\tthreshold\tfpr\ttpr\n0\tinf\t0\t0\n0\t-0.6694306539426296\t0\t1\n"
    "0\t-1.0748957620507942\t1\t1\n1\tinf\t0\t0\n1\t-1.2527629684953676\t0\t0.6666666666666666\n"
    "1\t-1.252762968495368\t1\t1\n";
const char kResult[] = "Acc: 77.77% / AUC: 87.5%\n";
const char kTrainTest[] =
    "Training model (9x3)\nTraining done in 0 seconds.\nTesting done in 0 seconds.\n"
    "Acc: 77.77% / AUC: 87.5%\n";
const char kCrossValidation[] =
    "Cross validating using 2 folds.\n\n| Fold | AUC \n| 0    |1 \n| 1    |0.833333 \n"
    "AUC: 0.916 \xC2\xB1 0.083";
const char kOfThisRun[] = "Warning: not writing the log to test.txt: it is a file of this run.\n";
const char kHoldsData[] = "Warning: not writing the log to test.txt: it holds data.\n";

// Runs the binary in dir as e2e::Run does, with prepare called in the child just before the exec
// (to change its standard descriptors), and an alarm that ends a run that hangs.
RunResult RunPrepared(const TempDir& dir, const std::vector<std::string>& args,
                      const std::function<void()>& prepare) {
  ProgramArguments argv(args);
  const testing::ChildOutput output = testing::RunCaptured(dir.path(), [&] {
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) ::_exit(126);
    if (::close_range(3, ~0U, 0) != 0) ::_exit(126);
    if (prepare) prepare();
    ::alarm(30);
    ::execv(argv.data()[0], argv.data());
    ::_exit(127);
  });
  return {output.exitStatus, output.out, output.err};
}

// Puts the file name (relative to the working directory) on descriptor fd.
void OpenOn(int fd, const char* name, int flags) {
  const int opened = ::open(name, flags);
  if (opened < 0 || ::dup2(opened, fd) < 0) ::_exit(126);
  ::close(opened);
}

// Every row but the ordinary ones ends with test.txt as it was, or as the run's own file alone.
TEST(LogFile, NeverWrittenIntoDataOrAFileOfTheRun) {
  const struct {
    const char* name;
    std::vector<std::string> args;             // "@" stands for the run's folder
    std::map<std::string, std::string> files;  // there before the run
    // Links, FIFOs, modes; false when the row cannot be set up here.
    std::function<bool(const TempDir&)> setup;
    const char* input;  // the run's standard input, when not /dev/null
    int exitStatus;
    std::string out;
    std::string err;
    std::map<std::string, std::string> after;  // contents after the run
  } cases[] = {
      {"the test set",
       {"--traintest", "-tr", "d.txt", "-te", "test.txt", "-o", "s"},
       {{"d.txt", kData}, {"test.txt", kData}},
       {},
       nullptr,
       0,
       kTrainTest,
       kOfThisRun,
       {{"test.txt", kData}}},
      {"the predicted set",
       {"--predict", "-te", "test.txt", "-m", "m", "-o", "s"},
       {{"test.txt", kData}, {"m", kModel}},
       {},
       nullptr,
       0,
       kResult,
       kOfThisRun,
       {{"test.txt", kData}}},
      {"a data set that the run does not read",
       {"--predict", "-te", "d.txt", "-m", "m", "-o", "s"},
       {{"d.txt", kData}, {"test.txt", kData}, {"m", kModel}},
       {},
       nullptr,
       0,
       kResult,
       kHoldsData,
       {{"test.txt", kData}}},
      {"a data set of tab-separated tokens",
       {"--predict", "-te", "d.txt", "-m", "m", "-o", "s"},
       {{"d.txt", kData}, {"test.txt", "-1\t4:1\n"}, {"m", kModel}},
       {},
       nullptr,
       0,
       kResult,
       kHoldsData,
       {{"test.txt", "-1\t4:1\n"}}},
      {"a scores file not there yet",
       {"--traintest", "-tr", "d.txt", "-te", "d.txt", "-o", "test.txt", "-q"},
       {{"d.txt", kData}},
       {},
       nullptr,
       0,
       "0.875",
       kOfThisRun,
       {{"test.txt", kTrainedScores}}},
      {"a ROC file not there yet, by another name",
       {"-tr", "d.txt", "-v", "2", "--roc", "./test.txt"},
       {{"d.txt", kData}},
       {},
       nullptr,
       0,
       kCrossValidation,
       kOfThisRun,
       {{"test.txt", kRoc}}},
      {"a model file named by its full path",
       {"--train", "-tr", "d.txt", "-m", "@/test.txt"},
       {{"d.txt", kData}},
       {},
       nullptr,
       0,
       "Training done in 0 seconds.\n",
       kOfThisRun,
       {{"test.txt", kModel}}},
      {"a dangling link to the scores file",
       {"--predict", "-te", "d.txt", "-m", "m", "-o", "s"},
       {{"d.txt", kData}, {"m", kModel}},
       [](const TempDir& dir) { return ::symlink("s", dir.PathOf("test.txt").c_str()) == 0; },
       nullptr,
       0,
       kResult,
       kOfThisRun,
       {{"s", kScores}}},
      {"a link to the training set",
       {"-tr", "d.txt", "-v", "2"},
       {{"d.txt", kData}},
       [](const TempDir& dir) { return ::symlink("d.txt", dir.PathOf("test.txt").c_str()) == 0; },
       nullptr,
       0,
       kCrossValidation,
       kOfThisRun,
       {{"d.txt", kData}}},
      {"standard input, spooled as the training set",
       {"-tr", "-", "-v", "2"},
       {{"test.txt", kData}},
       {},
       "test.txt",
       0,
       kCrossValidation,
       kOfThisRun,
       {{"test.txt", kData}}},
      {"a FIFO that nobody reads",
       {"-tr", "d.txt", "-v", "2"},
       {{"d.txt", kData}},
       [](const TempDir& dir) { return ::mkfifo(dir.PathOf("test.txt").c_str(), 0644) == 0; },
       nullptr,
       0,
       kCrossValidation,
       "",
       {}},
      {"another user's link in a sticky world-writable folder",
       {"-tr", "d.txt", "-v", "2"},
       {{"d.txt", kData}, {"victim", kData}},
       [](const TempDir& dir) {
         // Only root can give a link to another user; the row is left out for anyone else.
         return ::geteuid() == 0 && ::symlink("victim", dir.PathOf("test.txt").c_str()) == 0 &&
                ::lchown(dir.PathOf("test.txt").c_str(), 54321, 54321) == 0 &&
                ::chmod(dir.path().c_str(), 01777) == 0;
       },
       nullptr,
       0,
       kCrossValidation,
       "",
       {{"victim", kData}}},
      // Ordinary logs, appended to as always.
      {"the user's own link in a sticky world-writable folder",
       {"-tr", "d.txt", "-v", "2"},
       {{"d.txt", kData}, {"run.log", "earlier\n"}},
       [](const TempDir& dir) {
         return ::symlink("run.log", dir.PathOf("test.txt").c_str()) == 0 &&
                ::chmod(dir.path().c_str(), 01777) == 0;
       },
       nullptr,
       0,
       kCrossValidation,
       "",
       {{"run.log", std::string("earlier\n") + kCrossValidation}}},
      {"a log that starts with a quiet run's AUC",
       {"-tr", "d.txt", "-v", "2"},
       {{"d.txt", kData}, {"test.txt", "0.875Training model (9x3)\n"}},
       {},
       nullptr,
       0,
       kCrossValidation,
       "",
       {{"test.txt", std::string("0.875Training model (9x3)\n") + kCrossValidation}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, content] : c.files)
      dir.WriteFile(name, content);
    if (c.setup && !c.setup(dir)) {
      if (::geteuid() == 0) ADD_FAILURE() << "cannot set up";
      continue;
    }
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
      if (arg.rfind("@/", 0) == 0) arg = dir.path() + arg.substr(1);
    }
    const char* const input = c.input;
    const RunResult result = RunPrepared(dir, args, [input] {
      if (input != nullptr) OpenOn(STDIN_FILENO, input, O_RDONLY);
    });
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    for (const auto& [name, content] : c.after) {
      EXPECT_EQ(dir.ReadFile(name), content) << name;
    }
  }
}

// Standard output appended to the log, as "redfinch ... >> test.txt" does: the report goes there
// once, through standard output, and not a second time through the log.
TEST(LogFile, NotWrittenIntoTheFileOfStandardOutput) {
  TempDir dir;
  dir.WriteFile("d.txt", kData);
  dir.WriteFile("test.txt", "an earlier report\n");
  const RunResult result = RunPrepared(dir, {"--train", "-tr", "d.txt", "-m", "m"}, [] {
    OpenOn(STDOUT_FILENO, "test.txt", O_WRONLY | O_APPEND);
  });
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, kOfThisRun);
  EXPECT_EQ(dir.ReadFile("test.txt"), "an earlier report\nTraining done in 0 seconds.\n");
  EXPECT_EQ(dir.ReadFile("m"), kModel);
}

// Each row runs twice: once with its descriptors changed, once as e2e::Run does, and the files
// that the row names must come out of both alike.
TEST(StandardDescriptors, ClosedOnesAreNullAndFailedOutputIsAnError) {
  const char* const kFailed = "Error:Couldn't write standard output.\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    void (*prepare)();  // in the child, before the exec
    int exitStatus;
    std::string out;
    std::string err;
    std::vector<std::string> same;  // files written alike by the ordinary run
  } cases[] = {
      {"standard output closed",
       {"-tr", "d.txt", "-v", "2", "--roc", "r"},
       [] { ::close(STDOUT_FILENO); },
       0,
       "",
       "",
       {"r", "test.txt"}},
      {"all three closed",
       {"-tr", "d.txt", "-v", "2", "--roc", "r"},
       [] { ::close_range(STDIN_FILENO, STDERR_FILENO, 0); },
       0,
       "",
       "",
       {"r", "test.txt"}},
      {"standard input closed, the training set read from it",
       {"--train", "-tr", "-", "-m", "m"},
       [] { ::close(STDIN_FILENO); },
       1,
       "",
       "Error:Found no lines to train on.\n",
       {"m", "test.txt"}},
      {"standard output full, train",
       {"--train", "-tr", "d.txt", "-m", "m"},
       [] { OpenOn(STDOUT_FILENO, "/dev/full", O_WRONLY); },
       1,
       "",
       kFailed,
       {"m", "test.txt"}},
      {"standard output full, quiet train-test",
       {"--traintest", "-q", "-tr", "d.txt", "-o", "s"},
       [] { OpenOn(STDOUT_FILENO, "/dev/full", O_WRONLY); },
       1,
       "",
       kFailed,
       {"s", "test.txt"}},
      {"standard output full, help",
       {"--help"},
       [] { OpenOn(STDOUT_FILENO, "/dev/full", O_WRONLY); },
       1,
       "",
       kFailed,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir reference;
    reference.WriteFile("d.txt", kData);
    e2e::Run(reference, c.args);
    TempDir dir;
    dir.WriteFile("d.txt", kData);
    const RunResult result = RunPrepared(dir, c.args, c.prepare);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    for (const std::string& name : c.same) {
      EXPECT_EQ(dir.Exists(name), reference.Exists(name)) << name;
      EXPECT_EQ(dir.ReadFile(name), reference.ReadFile(name)) << name;
    }
  }
}

}  // namespace
}  // namespace redfinch::e2e
