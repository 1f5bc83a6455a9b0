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

}  // namespace
}  // namespace redfinch::e2e
