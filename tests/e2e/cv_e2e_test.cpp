#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace redfinch::e2e {
namespace {

const char kAucError[] = "Error:Can't calculate the AUC, all samples are of the same class.\n";
const char kLabelError[] = "Error:Class values should be either -1 or 1.\n";

std::string Header(int folds) {
  return "Cross validating using " + std::to_string(folds) + " folds.\n\n| Fold | AUC \n";
}

// Label-only lines: every line of a fold scores the same, so a fold holding both classes has an
// AUC of exactly 0.5.
std::string Lines(const std::vector<const char*>& lines) {
  std::string text;
  for (const char* line : lines)
    text += std::string(line) + "\n";
  return text;
}

TEST(CrossValidationRun, TableAndSummary) {
  std::string data;
  for (int i = 0; i < 12; ++i)
    data += "1\n-1\n";
  const Outcome run = RunWithFiles({"-tr", "d.txt", "-v", "12"}, {{"d.txt", data}});
  std::string expected = Header(12);
  for (int i = 0; i < 12; ++i) {
    // Folds from 10 on have no extra space, so the bar stays in its column.
    expected += "| " + std::to_string(i) + (i < 10 ? "    " : "   ") + "|0.5 \n";
  }
  expected += "AUC: 0.5 \xC2\xB1 0";
  EXPECT_EQ(run.result.exitStatus, 0);
  EXPECT_EQ(run.result.out, expected);
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.Log(), expected);

  const Outcome quiet = RunWithFiles({"-tr", "d.txt", "-v", "12", "-q"}, {{"d.txt", data}});
  EXPECT_EQ(quiet.result.exitStatus, 0);
  EXPECT_EQ(quiet.result.out, "0.5,0");
  EXPECT_EQ(quiet.Log(), "0.5,0");
}

// Each failure stops the run in the fold where training or scoring the folds one by one meets it:
// with 2 folds of 8 lines, fold 0 is lines 0-3 and fold 1 lines 4-7.
TEST(CrossValidationRun, FailuresStopInTheirFold) {
  const std::string fold0Row = "| 0    |0.5 \n";
  const struct {
    std::vector<const char*> lines;
    const char* folds;
    std::string out;
    std::string err;
  } cases[] = {
      // A bad label after fold 0 stops fold 0's training; one inside fold 0 stops fold 1's,
      // after fold 0 has been scored.
      {{"1", "-1", "1", "-1", "1", "0", "1", "-1"}, "2", Header(2), kLabelError},
      {{"1", "-1", "0", "-1", "1", "-1", "1", "-1"}, "2", Header(2) + fold0Row, kLabelError},
      // The first bad line in reading order, and its first fault in token order.
      {{"1", "-1", "1", "-1", "1 5:1 -3:1 -4:1", "2 -5:1", "1", "-1"},
       "2",
       Header(2),
       "Error:Found a feature with a negative index (-3).\n"},
      {{"1", "-1", "1", "-1", "2 -5:1", "1 -3:1", "1", "-1"}, "2", Header(2), kLabelError},
      // A fold of one class stops at its AUC, after the rows before it.
      {{"1", "-1", "1", "-1", "1", "1", "1", "1"}, "2", Header(2) + fold0Row, kAucError},
      // More folds than lines: fold 0 is empty.
      {{"1", "-1", "1"}, "5", Header(5), kAucError},
      {{"1", "-1", "7"}, "5", Header(5), kLabelError},
  };
  for (const auto& c : cases) {
    const Outcome run = RunWithFiles({"-tr", "d.txt", "-v", c.folds}, {{"d.txt", Lines(c.lines)}});
    SCOPED_TRACE(Lines(c.lines));
    EXPECT_EQ(run.result.exitStatus, 1);
    EXPECT_EQ(run.result.out, c.out);
    EXPECT_EQ(run.result.err, c.err);
    EXPECT_EQ(run.Log(), c.out);
  }
}

// A dimension too large to hold stops where the first fold would allocate its model: after the
// header, with nothing allocated before.
TEST(CrossValidationRun, HugeDimensionRunsOutOfMemoryAfterTheHeader) {
  const std::string data = "1 2000000000:1\n-1 1:1\n1 2:1\n-1 3:1\n";
  const std::string memoryError = "Error:I'm sorry but I think I am out of memory ...\n\n";
  const Outcome run = RunWithFiles({"-tr", "d.txt", "-v", "2"}, {{"d.txt", data}});
  EXPECT_EQ(run.result.exitStatus, 1);
  EXPECT_EQ(run.result.out, Header(2));
  EXPECT_EQ(run.result.err, memoryError);

  const Outcome quiet = RunWithFiles({"-tr", "d.txt", "-v", "2", "-q"}, {{"d.txt", data}});
  EXPECT_EQ(quiet.result.exitStatus, 1);
  EXPECT_EQ(quiet.result.out, "");
  EXPECT_EQ(quiet.result.err, memoryError);
}

// A file sorted by class: contiguous folds hold one class each, stratified folds both, in the
// file's proportion, and the report keeps its form.
TEST(CrossValidationRun, StratifiedFoldsOfAFileSortedByClass) {
  std::string sorted;
  for (int i = 0; i < 8; ++i)
    sorted += "1\n";
  for (int i = 0; i < 16; ++i)
    sorted += "-1\n";
  const Outcome plain = RunWithFiles({"-tr", "d.txt", "-v", "4"}, {{"d.txt", sorted}});
  EXPECT_EQ(plain.result.exitStatus, 1);
  EXPECT_EQ(plain.result.out, Header(4));
  EXPECT_EQ(plain.result.err, kAucError);

  std::string expected = Header(4);
  for (int i = 0; i < 4; ++i)
    expected += "| " + std::to_string(i) + "    |0.5 \n";
  expected += "AUC: 0.5 \xC2\xB1 0";
  for (const char* seed : {"0", "17"}) {
    const Outcome run =
        RunWithFiles({"-tr", "d.txt", "-v", "4", "--stratify", "--seed", seed, "--roc", "r.tsv"},
                     {{"d.txt", sorted}});
    EXPECT_EQ(run.result.exitStatus, 0) << seed;
    EXPECT_EQ(run.result.err, "") << seed;
    EXPECT_EQ(run.result.out, expected) << seed;
    EXPECT_EQ(run.Log(), expected) << seed;
    // Each fold's lines all score alike, ln(6/18) + ln(7/8) - ln(13/14) (the prior of 6 positives
    // of 24 lines, and the absent logs of feature 0): one point past (0, 0).
    std::string roc = "fold\tthreshold\tfpr\ttpr\n";
    for (int i = 0; i < 4; ++i) {
      const std::string fold = std::to_string(i);
      roc += fold + "\tinf\t0\t0\n" + fold + "\t" + "-1.1580357091389104\t1\t1\n";
    }
    EXPECT_EQ(run.File("r.tsv"), roc) << seed;
  }
  const Outcome quiet =
      RunWithFiles({"-tr", "d.txt", "-v", "4", "--stratify", "-q"}, {{"d.txt", sorted}});
  EXPECT_EQ(quiet.result.out, "0.5,0");
}

// A line that training refuses stops a stratified run before any fold row, wherever it lies: the
// folds' lines lie all over the file, so fold 0's training meets it.
TEST(CrossValidationRun, StratifiedRunStopsAtABadLineBeforeAnyRow) {
  const struct {
    std::vector<const char*> lines;
    std::string err;
  } cases[] = {
      {{"0", "1", "-1", "1", "-1", "1", "-1", "1"}, kLabelError},
      {{"1", "-1", "1", "-1", "1", "-1", "1", "7"}, kLabelError},
      {{"1", "-1", "1 -3:1", "-1", "", "-1", "1", "-1"},
       "Error:Found a feature with a negative index (-3).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Lines(c.lines));
    const Outcome run =
        RunWithFiles({"-tr", "d.txt", "-v", "2", "--stratify"}, {{"d.txt", Lines(c.lines)}});
    EXPECT_EQ(run.result.exitStatus, 1);
    EXPECT_EQ(run.result.out, Header(2));
    EXPECT_EQ(run.result.err, c.err);
  }
}

}  // namespace
}  // namespace redfinch::e2e
