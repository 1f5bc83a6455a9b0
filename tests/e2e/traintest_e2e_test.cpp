// The train-test mode end to end: which lines are trained on and which are scored, the report,
// and the files it writes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace redfinch::e2e {
namespace {

// Feature 0 is listed by every class-1 line and one class -1 line, feature 1 the other way
// round: a line listing only feature 0 scores ln 6, one listing only feature 1 scores -ln 6.
const char kTrainingLines[] =
    "1 0:1\n"
    "1 0:1\n"
    "1 0:1 1:1\n"
    "-1 1:1\n"
    "-1 1:1\n"
    "-1 0:1 1:1\n";

// Ten lines: the first six are trained on. Line 6 would stop training (its label is 3) and
// raises the dimension to 10; lines 7 to 9 are scored.
std::string TenLines() {
  return std::string(kTrainingLines) + "3 0:1 9:1\n" + "1 0:1\n" + "-1 1:1\n" + "2 0:1\n";
}

const char kTimes[] = "Training done in 0 seconds.\nTesting done in 0 seconds.\n";
const char kOneClass[] = "Error:Can't calculate the AUC, all samples are of the same class.\n";

TEST(TrainTestMode, WithoutTestFileTrainsOnTwoThirdsAndScoresTheLinesAfterTheNext) {
  // An empty test file name counts as none.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--traintest", "-tr", "d.txt"},
        std::vector<std::string>{"--traintest", "-te", "", "-tr", "d.txt"}}) {
    const Outcome run = RunWithFiles(args, {{"d.txt", TenLines()}});
    EXPECT_EQ(run.result.exitStatus, 0);
    EXPECT_EQ(run.result.err, "");
    const std::string out =
        std::string("Training model (10x10)\n") + kTimes + "Acc: 100% / AUC: 100%\n";
    EXPECT_EQ(run.result.out, out);
    EXPECT_EQ(run.Log(), out);
    // Lines 7, 8 and 9: true label, predicted label, score.
    EXPECT_EQ(run.File("d.txt.predict"), "1 1 1.79176\n-1 -1 -1.79176\n2 1 1.79176\n");
    EXPECT_FALSE(run.dir->Exists("d.txt.model"));
  }
}

TEST(TrainTestMode, NineLinesScoreLinesSevenAndEight) {
  std::string nine = TenLines();
  nine.resize(nine.size() - std::string("2 1:1\n").size());
  const Outcome run =
      RunWithFiles({"--traintest", "-tr", "d.txt", "-o", "s.txt"}, {{"d.txt", nine}});
  EXPECT_EQ(run.result.exitStatus, 0);
  EXPECT_EQ(run.result.out,
            std::string("Training model (9x10)\n") + kTimes + "Acc: 100% / AUC: 100%\n");
  EXPECT_EQ(run.File("s.txt"), "1 1 1.79176\n-1 -1 -1.79176\n");
}

// Two or three lines leave nothing to score: an empty scores file, then the AUC error.
TEST(TrainTestMode, ShortFilesGiveAnEmptyTestRange) {
  const struct {
    std::string data;
    const char* report;
  } cases[] = {
      {"1 0:1\n-1 2:1\n3 5:1\n", "Training model (3x6)\n"},
      {"1 0:1\n-1 2:1\n", "Training model (2x3)\n"},
  };
  for (const auto& c : cases) {
    const Outcome run =
        RunWithFiles({"--traintest", "-tr", "d.txt", "-o", "s.txt"}, {{"d.txt", c.data}});
    EXPECT_EQ(run.result.exitStatus, 1) << c.report;
    EXPECT_EQ(run.result.out, std::string(c.report) + kTimes);
    EXPECT_EQ(run.result.err, kOneClass) << c.report;
    EXPECT_TRUE(run.dir->Exists("s.txt")) << c.report;
    EXPECT_EQ(run.File("s.txt"), "") << c.report;
  }
}

// A separate test file: every training line is trained on (without the last, the only class -1
// line, every score would be infinite), every test line is scored, indices the training file
// does not have count as absent, and the report shows the training file's size.
TEST(TrainTestMode, SeparateTestFile) {
  const std::map<std::string, std::string> files = {
      {"d.txt", "1 0:1\n1 0:1 1:1\n-1 1:1\n"},
      {"t.txt", "1 0:1\n-1 1:1\n-1 0:1 70:1\n-1 1:1\n2 5:1\n"}};
  const Outcome run =
      RunWithFiles({"--traintest", "-tr", "d.txt", "-te", "t.txt", "-o", "s.txt"}, files);
  EXPECT_EQ(run.result.exitStatus, 0);
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.result.out,
            std::string("Training model (3x2)\n") + kTimes + "Acc: 80% / AUC: 83.33%\n");
  // ln(9/8) without feature 1, ln(9/16) with it.
  EXPECT_EQ(run.File("s.txt"),
            "1 1 0.117783\n-1 -1 -0.575364\n-1 1 0.117783\n-1 -1 -0.575364\n2 1 0.117783\n");
  EXPECT_FALSE(run.dir->Exists("d.txt.model"));

  // Quiet: the bare AUC and no line feed, on the console and in the log.
  const Outcome quiet =
      RunWithFiles({"--traintest", "-q", "-tr", "d.txt", "-te", "t.txt", "-o", "s.txt"}, files);
  EXPECT_EQ(quiet.result.exitStatus, 0);
  EXPECT_EQ(quiet.result.out, "0.833333");
  EXPECT_EQ(quiet.Log(), "0.833333");
  EXPECT_EQ(quiet.File("s.txt"), run.File("s.txt"));
}

// With "-m", the model trained is written there, byte for byte what the train mode writes from
// the lines trained on; without it (or with an empty name), no model is written.
TEST(TrainTestMode, WritesTheModelTrainedWhenOneIsNamed) {
  // Nine lines: the first six are trained on, and hold the largest index, so that the training
  // lines alone have the dimension of the file.
  const std::string nine = std::string(kTrainingLines) + "1 0:1\n-1 1:1\n1 0:1\n";
  const std::string t = "1 0:1\n-1 1:1\n-1 0:1 1:1\n";
  const struct {
    std::vector<std::string> args;
    const char* trainedOn;  // the file of the lines trained on
  } cases[] = {
      {{"--traintest", "-tr", "d.txt", "-te", "t.txt", "-m", "m"}, "d.txt"},
      {{"--traintest", "-q", "-m", "m", "-tr", "d.txt"}, "six.txt"},
      {{"--traintest", "-tr", "d.txt", "-m", "m", "-o", "s"}, "six.txt"},
  };
  const std::map<std::string, std::string> files = {
      {"d.txt", nine}, {"t.txt", t}, {"six.txt", kTrainingLines}};
  for (const auto& c : cases) {
    const Outcome run = RunWithFiles(c.args, files);
    EXPECT_EQ(run.result.exitStatus, 0) << run.result.err;
    const Outcome trained = RunWithFiles({"--train", "-tr", c.trainedOn, "-m", "m"}, files);
    ASSERT_EQ(trained.result.exitStatus, 0);
    EXPECT_EQ(run.File("m"), trained.File("m")) << c.trainedOn;
    EXPECT_FALSE(run.File("m").empty());
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--traintest", "-tr", "d.txt"},
        std::vector<std::string>{"--traintest", "-tr", "d.txt", "-m", ""}}) {
    const Outcome run = RunWithFiles(args, files);
    EXPECT_EQ(run.result.exitStatus, 0);
    EXPECT_FALSE(run.dir->Exists("d.txt.model"));
    EXPECT_FALSE(run.dir->Exists(".model"));
  }
}

TEST(TrainTestMode, FailuresStopWithTheirMessage) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--traintest", "-te", "d.txt"},
       "Error:Could not find the train data file, try --help to see a list of available "
       "commands.\n"},
      {{"--traintest", "-tr", "missing.txt"},
       "Error:Could not find the train data file, try --help to see a list of available "
       "commands.\n"},
      // The test file is looked for only after the training file has been scanned.
      {{"--traintest", "-tr", "d.txt", "-te", "missing.txt"},
       "Error:File not found (missing.txt).\n\n"},
      {{"--traintest", "-q", "-tr", "d.txt", "-te", "missing.txt"},
       "Error:File not found (missing.txt).\n\n"},
  };
  for (const auto& c : cases) {
    const Outcome run = RunWithFiles(c.args, {{"d.txt", TenLines()}});
    EXPECT_EQ(run.result.exitStatus, 1) << c.args.back();
    EXPECT_EQ(run.result.out, "") << c.args.back();
    EXPECT_EQ(run.result.err, c.err) << c.args.back();
    EXPECT_FALSE(run.dir->Exists("d.txt.predict")) << c.args.back();
  }
}

TEST(TrainTestMode, UnwritableScoresFileStopsAfterTesting) {
  const Outcome run =
      RunWithFiles({"--traintest", "-tr", "d.txt", "-o", "."}, {{"d.txt", TenLines()}});
  EXPECT_EQ(run.result.exitStatus, 1);
  EXPECT_EQ(run.result.out, std::string("Training model (10x10)\n") + kTimes);
  EXPECT_EQ(run.result.err, "Error:Couldn't write scores file.\n");
}

}  // namespace
}  // namespace redfinch::e2e
