// The predict mode end to end: a model file written by hand, so every score is known.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace redfinch::e2e {
namespace {

// Two features and an even prior: feature 0 adds 2 to the log-odds, feature 1 takes 0.5 away.
const char kModel[] =
    "2 0 0 0.5 0 0\n"
    "1 0 0 1 -1\n"
    "1 0 0 -0.25 0.25\n";

// Scores 2, -0.5, 1.5, 0 and 2: the last line is a negative ranked with the best positive.
const char kTest[] =
    "1 0:1\n"
    "-1 1:1\n"
    "1 0:1 1:1\n"
    "-1\n"
    "-1 0:1\n";

const char kScores[] =
    "1 1 2\n"
    "-1 -1 -0.5\n"
    "1 1 1.5\n"
    "-1 -1 0\n"
    "-1 1 2\n";

// 4 of 5 right; 4.5 of the 6 positive-negative pairs ranked right.
const char kResult[] = "Acc: 80% / AUC: 75%\n";

const char kNoTestFile[] =
    "Error:You need to specify a test file, try --help to see a list of available commands.\n";
const char kOneClass[] = "Error:Can't calculate the AUC, all samples are of the same class.\n";

TEST(PredictMode, WritesScoresAndReportsAccuracyAndAuc) {
  const Outcome run = RunWithFiles({"--predict", "-te", "t.txt", "-m", "m", "-o", "s.txt"},
                                   {{"m", kModel}, {"t.txt", kTest}});
  EXPECT_EQ(run.result.exitStatus, 0);
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.result.out, kResult);
  EXPECT_EQ(run.Log(), kResult);
  EXPECT_EQ(run.File("s.txt"), kScores);
}

TEST(PredictMode, QuietWritesOnlyTheScoresFile) {
  const Outcome run = RunWithFiles({"--predict", "-q", "-te", "t.txt", "-m", "m", "-o", "s.txt"},
                                   {{"m", kModel}, {"t.txt", kTest}});
  EXPECT_EQ(run.result.exitStatus, 0);
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.File("s.txt"), kScores);
  EXPECT_FALSE(run.dir->Exists("test.txt"));
}

TEST(PredictMode, WithoutModelOrTrainingFileUsesTheBareDefaultNames) {
  const Outcome run =
      RunWithFiles({"--predict", "-te", "t.txt"}, {{".model", kModel}, {"t.txt", kTest}});
  EXPECT_EQ(run.result.exitStatus, 0);
  EXPECT_EQ(run.result.out, kResult);
  EXPECT_EQ(run.File(".predict"), kScores);
}

TEST(PredictMode, ReplacesAnExistingScoresFile) {
  const Outcome run =
      RunWithFiles({"--predict", "-te", "t.txt", "-m", "m", "-o", "s.txt"},
                   {{"m", kModel}, {"t.txt", kTest}, {"s.txt", std::string(1000, '#') + "\n"}});
  EXPECT_EQ(run.result.exitStatus, 0);
  EXPECT_EQ(run.File("s.txt"), kScores);
}

// Without -q the AUC of a one-class or empty test file stops the run, after the scores file is
// complete; with -q the AUC is never computed.
TEST(PredictMode, OneClassTestFile) {
  const struct {
    const char* test;
    const char* scores;
  } files[] = {{"1 0:1\n1 1:1\n", "1 1 2\n1 -1 -0.5\n"}, {"-1\n", "-1 -1 0\n"}, {"", ""}};
  for (const auto& f : files) {
    const Outcome loud = RunWithFiles({"--predict", "-te", "t.txt", "-m", "m", "-o", "s.txt"},
                                      {{"m", kModel}, {"t.txt", f.test}});
    EXPECT_EQ(loud.result.exitStatus, 1);
    EXPECT_EQ(loud.result.out, "");
    EXPECT_EQ(loud.result.err, kOneClass);
    EXPECT_EQ(loud.File("s.txt"), f.scores);
    EXPECT_TRUE(loud.dir->Exists("s.txt"));

    const Outcome quiet =
        RunWithFiles({"--predict", "-te", "t.txt", "-m", "m", "-o", "s.txt", "-q"},
                     {{"m", kModel}, {"t.txt", f.test}});
    EXPECT_EQ(quiet.result.exitStatus, 0);
    EXPECT_EQ(quiet.result.out, "");
    EXPECT_EQ(quiet.result.err, "");
    EXPECT_EQ(quiet.File("s.txt"), f.scores);
  }
}

TEST(PredictMode, FailuresStopWithTheirMessage) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--predict", "-m", "m"}, kNoTestFile},
      {{"--predict", "-te", "", "-m", "m"}, kNoTestFile},
      {{"--predict", "-te", "missing.txt", "-m", "m"}, kNoTestFile},
      {{"--predict", "-te", ".", "-m", "m"}, kNoTestFile},
      {{"--predict", "-te", "t.txt", "-m", "missing"}, "Error:Couldn't load model file.\n"},
      // The current directory as the scores file: it cannot be written.
      {{"--predict", "-te", "t.txt", "-m", "m", "-o", "."}, "Error:Couldn't write scores file.\n"},
      {{"--predict", "-te", "t.txt", "-m", "m", "-o", "no/such/dir"},
       "Error:Couldn't write scores file.\n"},
  };
  for (const auto& c : cases) {
    const Outcome run = RunWithFiles(c.args, {{"m", kModel}, {"t.txt", kTest}});
    EXPECT_EQ(run.result.exitStatus, 1) << c.args.back();
    EXPECT_EQ(run.result.out, "") << c.args.back();
    EXPECT_EQ(run.result.err, c.err) << c.args.back();
  }
}

// The ROC file: the points the AUC is summed over, from the highest score down, the tie at 2 one
// point; written when quiet too.
TEST(PredictMode, RocFile) {
  const char kRoc[] =
      "threshold\tfpr\ttpr\n"
      "inf\t0\t0\n"
      "2\t0.3333333333333333\t0.5\n"
      "1.5\t0.3333333333333333\t1\n"
      "0\t0.6666666666666666\t1\n"
      "-0.5\t1\t1\n";
  for (const bool quiet : {false, true}) {
    std::vector<std::string> args = {"--predict", "-te",   "t.txt", "-m",   "m",
                                     "-o",        "s.txt", "--roc", "r.tsv"};
    if (quiet) args.push_back("-q");
    const Outcome run = RunWithFiles(args, {{"m", kModel}, {"t.txt", kTest}});
    EXPECT_EQ(run.result.exitStatus, 0);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.out, quiet ? "" : kResult);
    EXPECT_EQ(run.File("s.txt"), kScores);
    EXPECT_EQ(run.File("r.tsv"), kRoc);
  }
  // A plot for a name ending in .svg.
  const Outcome plot = RunWithFiles({"--predict", "-te", "t.txt", "-m", "m", "--roc", "r.svg"},
                                    {{"m", kModel}, {"t.txt", kTest}});
  EXPECT_EQ(plot.result.exitStatus, 0);
  EXPECT_EQ(plot.File("r.svg").rfind("<?xml", 0), 0u);
  EXPECT_NE(plot.File("r.svg").find(">0.75<"), std::string::npos);

  // A test file of one class has no curve: quiet, the run still stops, after the scores file.
  const Outcome oneClass =
      RunWithFiles({"--predict", "-q", "-te", "t.txt", "-m", "m", "-o", "s.txt", "--roc", "r.tsv"},
                   {{"m", kModel}, {"t.txt", "1 0:1\n1 1:1\n"}});
  EXPECT_EQ(oneClass.result.exitStatus, 1);
  EXPECT_EQ(oneClass.result.err, kOneClass);
  EXPECT_EQ(oneClass.File("s.txt"), "1 1 2\n1 -1 -0.5\n");
  EXPECT_FALSE(oneClass.dir->Exists("r.tsv"));

  // A ROC file that cannot be written stops the run after the scores file, before the report.
  const Outcome unwritable = RunWithFiles(
      {"--predict", "-te", "t.txt", "-m", "m", "-o", "s.txt", "--roc", "missing/r.tsv"},
      {{"m", kModel}, {"t.txt", kTest}});
  EXPECT_EQ(unwritable.result.exitStatus, 1);
  EXPECT_EQ(unwritable.result.out, "");
  EXPECT_EQ(unwritable.result.err, "Error:Couldn't write ROC file.\n");
  EXPECT_EQ(unwritable.File("s.txt"), kScores);
}

}  // namespace
}  // namespace redfinch::e2e
