// The command line end to end: which mode runs, the messages and exit statuses of a bad command
// line, the fold count, the default file names, and the log that every run appends to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace redfinch::e2e {
namespace {

// 20 lines with alternating labels, so every fold of 2, 5 or 10 holds both classes.
std::string MixedData() {
  std::string data;
  for (int i = 0; i < 20; ++i)
    data += i % 2 == 0 ? "1 1:1 2:1 5:1\n" : "-1 3:1 4:1 5:1\n";
  return data;
}

const char kNoTrainFile[] =
    "Error:Could not find the train data file, try --help to see a list of available commands.\n";
const char kBadFolds[] = "Error:Number of folds should be greater than 2.\n";
const char kDefaultFolds[] = "Using default number of folds (5).\n";
const char kBadSeed[] =
    "Error:Invalid syntax: the --seed switch ought to be followed by a number.\n";
const char kBadLabels[] = "Error:Invalid syntax: the --labels switch ought to be followed by 01.\n";

TEST(CommandLine, BadCommandLinesStopWithTheirMessage) {
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, "", "Error:Try the --help option to see all available commands.\n"},
      {{"-tr"}, "", "Error:Invalid syntax: the -tr switch ought to be followed by a filename.\n"},
      {{"--train", "-m"},
       "",
       "Error:Invalid syntax: the -m switch ought to be followed by a filename.\n"},
      {{"-tr", "d.txt", "-te"},
       "",
       "Error:Invalid syntax: the -te switch ought to be followed by a filename.\n"},
      {{"-q", "-o"},
       "",
       "Error:Invalid syntax: the -o switch ought to be followed by a filename.\n"},
      {{"-v", "1"}, "", kBadFolds},
      {{"-v", "0"}, "", kBadFolds},
      {{"-v", "-4"}, "", kBadFolds},
      {{"-v", "abc"}, "", kBadFolds},
      {{"-v", "-q"}, "", kBadFolds},
      {{"-v", "0", "-i"}, "", kBadFolds},  // the scan stops before it reaches the banner
      {{"-v", "0", "-tr"}, "", kBadFolds},
      // A word that matches nothing is ignored: cross-validation without a training file.
      {{"foo"}, "", std::string("Warning: ignoring the argument foo.\n") + kNoTrainFile},
      {{"-TR", "d.txt", "--Help"},
       "",
       std::string("Warning: ignoring the argument -TR.\nWarning: ignoring the argument d.txt.\n"
                   "Warning: ignoring the argument --Help.\n") +
           kNoTrainFile},
      {{"-tr", ""}, "", kNoTrainFile},
      // A bare final "-v" prints its line even when quiet, before the mode fails.
      {{"-v"}, kDefaultFolds, kNoTrainFile},
      {{"-q", "-v"}, kDefaultFolds, kNoTrainFile},
      // The values of the options beyond the help screen's.
      {{"-tr", "d.txt", "--roc"},
       "",
       "Error:Invalid syntax: the --roc switch ought to be followed by a filename.\n"},
      {{"-tr", "d.txt", "--seed"}, "", kBadSeed},
      {{"-tr", "d.txt", "--seed", "x"}, "", kBadSeed},
      {{"-tr", "d.txt", "--seed", "-1"}, "", kBadSeed},
      {{"-tr", "d.txt", "--seed", "12abc"}, "", kBadSeed},
      {{"-tr", "d.txt", "--seed", "18446744073709551616"}, "", kBadSeed},
      {{"-tr", "d.txt", "--seed", ""}, "", kBadSeed},
      {{"-tr", "d.txt", "--labels"}, "", kBadLabels},
      {{"-tr", "d.txt", "--labels", "2"}, "", kBadLabels},
      {{"-tr", "d.txt", "--labels", "-11"}, "", kBadLabels},
  };
  for (const auto& c : cases) {
    const Outcome run = RunWithFiles(c.args, {{"d.txt", MixedData()}});
    const std::string what = c.args.empty() ? "(none)" : c.args[0] + " ...";
    EXPECT_EQ(run.result.exitStatus, 1) << what;
    EXPECT_EQ(run.result.out, c.out) << what;
    EXPECT_EQ(run.result.err, c.err) << what;
    EXPECT_EQ(run.dir->Exists("test.txt"), !c.out.empty()) << what;
    EXPECT_EQ(run.Log(), c.out) << what;
  }
}

// Every file a run left in its directory, by name: what it wrote, and the data file.
std::map<std::string, std::string> FilesOf(const Outcome& run) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(run.dir->path())) {
    const std::string name = entry.path().filename().string();
    files[name] = run.File(name);
  }
  return files;
}

// An argument the scan cannot use is named on standard error, once, in argument order, right
// after the scan; the run is otherwise that of the command line without it: the same output, log,
// files and exit status. Values and repeated options are used, so never named.
TEST(CommandLine, IgnoredArgumentsAreNamedOnStandardError) {
  const std::string kSeed = "Warning: --seed has no effect without --stratify.\n";
  const std::string kTop = "Warning: --top has no effect without --inspect.\n";
  const std::string kNames = "Warning: --names has no effect without --inspect.\n";
  const auto ignoring = [](const std::string& arg) {
    return "Warning: ignoring the argument " + arg + ".\n";
  };
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> without;  // the same run without what is ignored
    std::string warnings;
  } cases[] = {
      // Mistyped mode switches leave the run in cross-validation.
      {{"--tarin", "-tr", "d.txt"}, {"-tr", "d.txt"}, ignoring("--tarin")},
      {{"-train", "-tr", "d.txt", "-v", "2"}, {"-tr", "d.txt", "-v", "2"}, ignoring("-train")},
      {{"--train", "-tr", "d.txt", "--Predict", "", "m"},
       {"--train", "-tr", "d.txt"},
       ignoring("--Predict") + ignoring("") + ignoring("m")},
      // Values, whatever they look like, and repeated options are used.
      {{"-tr", "--tarin", "-tr", "d.txt", "-m", "-x", "-m", "my.model", "--train", "--train"},
       {"--train", "-tr", "d.txt", "-m", "my.model"},
       ""},
      {{"-tr", "d.txt", "-v", "2", "-o", "-y", "--roc", "--x"},
       {"-tr", "d.txt", "-v", "2", "-o", "-y", "--roc", "--x"},
       ""},
      // The seed is named once, where it is first given; quiet does not silence warnings.
      {{"x", "--seed", "1", "-q", "y", "--seed", "2", "-tr", "d.txt", "--train"},
       {"-q", "-tr", "d.txt", "--train"},
       ignoring("x") + kSeed + ignoring("y")},
      {{"--seed", "3", "-tr", "d.txt", "-v", "2"}, {"-tr", "d.txt", "-v", "2"}, kSeed},
      {{"--seed", "3", "-tr", "d.txt", "--stratify"},
       {"--seed", "3", "-tr", "d.txt", "--stratify"},
       ""},
      // So are the options of the inspect mode in another mode, the one that runs last.
      {{"x", "--names", "n", "--top", "2", "-tr", "d.txt", "--seed", "1", "--names", "m", "-v",
        "2"},
       {"-tr", "d.txt", "-v", "2"},
       ignoring("x") + kNames + kTop + kSeed},
      {{"--inspect", "--top", "2", "--train", "-tr", "d.txt"}, {"--train", "-tr", "d.txt"}, kTop},
      // Before the mode's own failure; the help screen and the banner stop the scan at once.
      {{"--trian", "-tr", "missing.txt"}, {"-tr", "missing.txt"}, ignoring("--trian")},
      {{"--tarin", "--help"}, {"--help"}, ""},
      {{"-tarin", "-i"}, {"-i"}, ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.args[0] + " " + c.args[1] + " ...";
    const Outcome run = RunWithFiles(c.args, {{"d.txt", MixedData()}});
    const Outcome clean = RunWithFiles(c.without, {{"d.txt", MixedData()}});
    EXPECT_EQ(run.result.err, c.warnings + clean.result.err) << what;
    EXPECT_EQ(run.result.exitStatus, clean.result.exitStatus) << what;
    EXPECT_EQ(run.result.out, clean.result.out) << what;
    EXPECT_EQ(FilesOf(run), FilesOf(clean)) << what;
  }
}

TEST(CommandLine, FoldCountReachesCrossValidation) {
  const struct {
    std::vector<std::string> args;
    std::string outStart;
  } cases[] = {
      {{"-tr", "d.txt"}, "Cross validating using 10 folds.\n\n| Fold | AUC \n"},
      {{"-tr", "d.txt", "-v", "2"}, "Cross validating using 2 folds.\n\n"},
      {{"-v", "3x", "-tr", "d.txt"}, "Cross validating using 3 folds.\n\n"},
      {{"-tr", "d.txt", "-v"}, std::string(kDefaultFolds) + "Cross validating using 5 folds.\n\n"},
      {{"-v", "7", "-tr", "d.txt", "-v"},
       std::string(kDefaultFolds) + "Cross validating using 5 folds.\n\n"},
      {{"--train", "--cv", "-tr", "d.txt", "-v", "4"}, "Cross validating using 4 folds.\n\n"},
  };
  for (const auto& c : cases) {
    const Outcome run = RunWithFiles(c.args, {{"d.txt", MixedData()}});
    EXPECT_EQ(run.result.exitStatus, 0) << run.result.err;
    EXPECT_EQ(run.result.out.substr(0, c.outStart.size()), c.outStart);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.Log(), run.result.out);
  }
}

TEST(CommandLine, QuietDoesNotSilenceTheDefaultFoldLine) {
  const Outcome run = RunWithFiles({"-q", "-tr", "d.txt", "-v"}, {{"d.txt", MixedData()}});
  EXPECT_EQ(run.result.exitStatus, 0);
  // The line, then the quiet summary "mean,deviation" with no line end.
  ASSERT_EQ(run.result.out.substr(0, sizeof kDefaultFolds - 1), kDefaultFolds);
  const std::string summary = run.result.out.substr(sizeof kDefaultFolds - 1);
  EXPECT_NE(summary.find(','), std::string::npos) << summary;
  EXPECT_EQ(summary.find('\n'), std::string::npos) << summary;
  EXPECT_EQ(run.Log(), run.result.out);
}

TEST(CommandLine, DefaultFileNames) {
  TempDir dir;
  dir.WriteFile("d.txt", MixedData());
  // The last mode switch wins; the model is named after the training file.
  EXPECT_EQ(e2e::Run(dir, {"--predict", "--train", "-tr", "d.txt", "-m", ""}).exitStatus, 0);
  ASSERT_TRUE(dir.Exists("d.txt.model"));
  EXPECT_FALSE(dir.Exists(".model"));

  EXPECT_EQ(e2e::Run(dir, {"--traintest", "-tr", "d.txt", "-te", "d.txt"}).exitStatus, 0);
  EXPECT_TRUE(dir.Exists("d.txt.predict"));

  // With no training file the defaults are ".model" and ".predict" in the working directory.
  dir.WriteFile(".model", dir.ReadFile("d.txt.model"));
  EXPECT_EQ(e2e::Run(dir, {"--predict", "-te", "d.txt", "-o", ""}).exitStatus, 0);
  EXPECT_TRUE(dir.Exists(".predict"));
  EXPECT_FALSE(dir.ReadFile(".predict").empty());
}

TEST(TeeLog, RunsAppendToOneLog) {
  TempDir dir;
  dir.WriteFile("d.txt", MixedData());
  const RunResult first = e2e::Run(dir, {"-tr", "d.txt", "-v", "2"});
  const RunResult second = e2e::Run(dir, {"-q", "-tr", "d.txt", "-v", "5"});
  EXPECT_EQ(first.exitStatus, 0);
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_FALSE(first.out.empty());
  EXPECT_FALSE(second.out.empty());
  EXPECT_EQ(dir.ReadFile("test.txt"), first.out + second.out);
}

TEST(TeeLog, UnwritableLogChangesNothingOnStdout) {
  const std::vector<std::string> args = {"-tr", "d.txt", "-v"};
  const Outcome normal = RunWithFiles(args, {{"d.txt", MixedData()}});
  // Tests run as root, which permissions don't stop: a directory in the log's place does.
  TempDir dir;
  dir.WriteFile("d.txt", MixedData());
  ASSERT_EQ(::mkdir(dir.PathOf("test.txt").c_str(), 0755), 0);
  const RunResult blocked = e2e::Run(dir, args);
  EXPECT_EQ(blocked.exitStatus, normal.result.exitStatus);
  EXPECT_EQ(blocked.exitStatus, 0);
  EXPECT_EQ(blocked.out, normal.result.out);
  EXPECT_EQ(blocked.err, "");
}

TEST(CommandLine, AllocationFailureEndsWithTheMemoryMessage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the cap allows";
#else
  // Feature index 2e9 asks the model for tens of gigabytes; a 1 GiB cap makes that fail at once.
  TempDir dir;
  dir.WriteFile("big.txt", "1 2000000000:1\n-1 1:1\n");
  const RunResult run = e2e::Run(dir, {"--train", "-q", "-tr", "big.txt"},
                                 Limits{.addressSpaceBytes = std::uint64_t{1} << 30});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, "Error:I'm sorry but I think I am out of memory ...\n\n");
  EXPECT_FALSE(dir.Exists("big.txt.model"));
#endif
}

}  // namespace
}  // namespace redfinch::e2e
