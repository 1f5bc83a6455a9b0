// Data files labelled 0 and 1 ("--labels 01"): every mode gives what it gives for the same file
// labelled -1 and 1, the scores file writing both labels as 0 and 1; any other label stops.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace redfinch::e2e {
namespace {

const char kBadLabel[] = "Error:Class values should be either 0 or 1.\n";

// A file of both labellings: the negative labels written as negatives (in the spellings a -1/1
// file may use) or as zeros, the positive ones alike in both.
struct TwoFiles {
  std::string signedLabels;
  std::string zeroOne;
};

TwoFiles RandomFiles(unsigned seed, int lines) {
  std::mt19937 random(seed);
  const char* const negatives[][2] = {{"-1", "0"}, {"-1", "00"}, {"-1", "-0"}, {"-1.0", "0.0"}};
  const char* const positives[] = {"1", "+1", "1.0", "01"};
  TwoFiles files;
  for (int n = 0; n < lines; ++n) {
    const bool positive = random() % 3 == 0;
    std::string features;
    for (int f = 0; f < 6; ++f) {
      const unsigned index = positive ? random() % 30 : 10 + random() % 30;
      features += ' ';
      features += std::to_string(index);
      features += ":1";
    }
    const std::string end = n % 7 == 3 ? "\r\n" : "\n";
    if (positive) {
      const std::string label = positives[random() % 4];
      files.signedLabels += label + features + end;
      files.zeroOne += label + features + end;
    } else {
      const auto& label = negatives[random() % 4];
      files.signedLabels += label[0] + features + end;
      files.zeroOne += label[1] + features + end;
    }
  }
  return files;
}

// The scores file of the -1/1 file with both labels written as 0 and 1.
std::string AsZeroOne(const std::string& scores) {
  std::string text;
  std::size_t start = 0;
  while (start < scores.size()) {
    const std::size_t end = scores.find('\n', start);
    std::string line = scores.substr(start, end - start);
    for (int field = 0; field < 2; ++field) {
      const std::size_t at = field == 0 ? 0 : line.find(' ') + 1;
      if (line.compare(at, 2, "-1") == 0) {
        line.erase(at, 1);
        line[at] = '0';
      }
    }
    text += line + "\n";
    start = end + 1;
  }
  return text;
}

TEST(ZeroOneLabels, EveryModeGivesWhatTheMinusOneOneFileGives) {
  const TwoFiles train = RandomFiles(1, 300);
  const TwoFiles test = RandomFiles(2, 120);
  const std::vector<std::vector<std::string>> runs = {
      {"--train", "-tr", "d.txt", "-m", "m.model"},
      {"--traintest", "-tr", "d.txt", "-o", "s.txt", "--roc", "r.tsv"},
      {"--traintest", "-tr", "d.txt", "-te", "t.txt", "-o", "s.txt", "-q"},
      {"--cv", "-tr", "d.txt", "-v", "4", "--roc", "r.tsv"},
      {"--cv", "-tr", "d.txt", "-v", "7", "--stratify", "--seed", "9", "--roc", "r.tsv"},
      {"--cv", "-tr", "d.txt", "-v", "3", "--stratify", "-q"},
  };
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args[0] + " " + args.back());
    std::vector<std::string> zeroOneArgs = args;
    zeroOneArgs.insert(zeroOneArgs.end(), {"--labels", "01"});
    const Outcome expected =
        RunWithFiles(args, {{"d.txt", train.signedLabels}, {"t.txt", test.signedLabels}});
    const Outcome run =
        RunWithFiles(zeroOneArgs, {{"d.txt", train.zeroOne}, {"t.txt", test.zeroOne}});
    EXPECT_EQ(run.result.exitStatus, 0);
    EXPECT_EQ(run.result.err, "");
    // Training and testing take a second at most: the times agree.
    EXPECT_EQ(run.result.out, expected.result.out);
    for (const char* file : {"m.model", "r.tsv"})
      EXPECT_EQ(run.File(file), expected.File(file)) << file;
    EXPECT_EQ(run.File("s.txt"), AsZeroOne(expected.File("s.txt")));
  }

  // Predict mode: the report of the -1/1 test file.
  const Outcome trained = RunWithFiles({"--train", "-q", "-tr", "d.txt", "-m", "m.model"},
                                       {{"d.txt", train.signedLabels}});
  const std::string modelFile = trained.File("m.model");
  const Outcome expected =
      RunWithFiles({"--predict", "-te", "t.txt", "-m", "m.model", "-o", "s.txt"},
                   {{"t.txt", test.signedLabels}, {"m.model", modelFile}});
  const Outcome run =
      RunWithFiles({"--predict", "-te", "t.txt", "-m", "m.model", "-o", "s.txt", "--labels", "01"},
                   {{"t.txt", test.zeroOne}, {"m.model", modelFile}});
  EXPECT_EQ(run.result.exitStatus, 0);
  EXPECT_EQ(run.result.out, expected.result.out);
  EXPECT_EQ(run.File("s.txt"), AsZeroOne(expected.File("s.txt")));
  EXPECT_NE(run.File("s.txt").find("\n0 0 "), std::string::npos);
}

// Any label but 0 and 1, a missing one included, stops the run: in the lines training takes and,
// as the report would be wrong, in the lines a test scores; before the scores file is written.
TEST(ZeroOneLabels, AnyOtherLabelStops) {
  const std::string good = "1 1:1\n0 2:1\n1 1:1 3:1\n0 2:1 3:1\n";
  const char* const bad[] = {"-1 1:1\n", "2 1:1\n", "\n", "x 1:1\n", " 1:1\n"};
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    const std::string badFile = good + line + good;
    const Outcome train =
        RunWithFiles({"--train", "-tr", "d.txt", "--labels", "01"}, {{"d.txt", badFile}});
    EXPECT_EQ(train.result.exitStatus, 1);
    EXPECT_EQ(train.result.err, kBadLabel);
    EXPECT_FALSE(train.dir->Exists("d.txt.model"));

    const Outcome test = RunWithFiles(
        {"--traintest", "-tr", "d.txt", "-te", "t.txt", "-o", "s.txt", "--labels", "01", "-q"},
        {{"d.txt", good}, {"t.txt", badFile}});
    EXPECT_EQ(test.result.exitStatus, 1);
    EXPECT_EQ(test.result.err, kBadLabel);
    EXPECT_FALSE(test.dir->Exists("s.txt"));

    // Cross-validation stops where a -1/1 file would: the line lies after fold 0, whose
    // training meets it.
    const Outcome cv =
        RunWithFiles({"-tr", "d.txt", "-v", "2", "--labels", "01"}, {{"d.txt", badFile}});
    EXPECT_EQ(cv.result.exitStatus, 1);
    EXPECT_EQ(cv.result.err, kBadLabel);
    EXPECT_EQ(cv.result.out, "Cross validating using 2 folds.\n\n| Fold | AUC \n");
  }
}

}  // namespace
}  // namespace redfinch::e2e
