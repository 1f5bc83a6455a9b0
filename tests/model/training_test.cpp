// The training pass: the model's numbers for a small file worked by hand, which lines and tokens
// count, the prior's divisor, and the messages that stop training.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "data/scratch_dir.h"
#include "model/classifier.h"
#include "reference/reference.h"

namespace redfinch {
namespace {

using testing::ScratchDir;

// Three class-1 lines and two class -1 lines over features 0..4. Feature 2 is listed twice in
// one line (once with value 0) and counts once, line 2 has an empty token, line 1 a bare token.
//   class 1 counts:  f0 2, f1 0, f2 1, f3 1, f4 1     (P2 = 5)
//   class -1 counts: f0 1, f1 2, f2 0, f3 0, f4 1     (N2 = 4)
const char kHandFile[] =
    "1 0:1 2:0 2:1\n"
    "-1 0:1 1:1 9\n"
    "1 3:1  4:1\n"
    "-1 1:1 4:1\n"
    "1 0:1\n";

// Equal to the bit, NaN included.
bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

CSparrowhawk TrainOn(const std::string& text, std::int64_t lineCount, std::int64_t dimension) {
  const ScratchDir dir;
  CSparrowhawk model;
  model.Train(testing::AsInput(dir.Write("d.txt", text)), lineCount, dimension);
  return model;
}

SparseInstance Features(const std::vector<std::int32_t>& indices) {
  SparseInstance instance;
  for (const std::int32_t i : indices)
    instance.push_back({i, 1.0});
  return instance;
}

TEST(Training, HandWorkedModel) {
  const CSparrowhawk model = TrainOn(kHandFile, 5, 5);
  EXPECT_EQ(model.dimension, 5);
  EXPECT_EQ(model.positivePrior, 0.6);
  EXPECT_EQ(model.threshold, 0.0);
  EXPECT_EQ(model.reserved1, 0.0);
  EXPECT_EQ(model.reserved2, 0.0);
  // Every quotient below is the one training forms, so the logs agree to the bit.
  const std::vector<double> presentPos = {std::log(3.0 / 5), std::log(1.0 / 5), std::log(2.0 / 5),
                                          std::log(2.0 / 5), std::log(2.0 / 5)};
  const std::vector<double> absentPos = {std::log(2.0 / 5), std::log(4.0 / 5), std::log(3.0 / 5),
                                         std::log(3.0 / 5), std::log(3.0 / 5)};
  const std::vector<double> presentNeg = {std::log(2.0 / 4), std::log(3.0 / 4), std::log(1.0 / 4),
                                          std::log(1.0 / 4), std::log(2.0 / 4)};
  const std::vector<double> absentNeg = {std::log(2.0 / 4), std::log(1.0 / 4), std::log(3.0 / 4),
                                         std::log(3.0 / 4), std::log(2.0 / 4)};
  EXPECT_EQ(model.logPresentPos, presentPos);
  EXPECT_EQ(model.logAbsentPos, absentPos);
  EXPECT_EQ(model.logPresentNeg, presentNeg);
  EXPECT_EQ(model.logAbsentNeg, absentNeg);
  EXPECT_EQ(model.featureMask, (std::vector<bool>{true, false, false, false, true}));
  double sumPos = 0.0;
  double sumNeg = 0.0;
  for (int t = 0; t < 5; ++t) {
    sumPos += absentPos[t];
    sumNeg += absentNeg[t];
  }
  EXPECT_EQ(model.sumLogAbsentPos, sumPos);
  EXPECT_EQ(model.sumLogAbsentNeg, sumNeg);

  // ln(0.6 / 0.4) + ln((.4 * .8 * .6 * .6 * .6) / (.5 * .25 * .75 * .75 * .5)).
  const double empty = 1.081506820765170;
  const double lnOneAndAHalf = std::log(1.5);  // feature 0's present-minus-absent odds
  EXPECT_NEAR(model.Score({}), empty, 1e-12);
  EXPECT_NEAR(model.Score(Features({0, 1})), empty + lnOneAndAHalf, 1e-12);
  // Scoring adds a feature listed twice twice.
  EXPECT_NEAR(model.Score(Features({0, 0})), empty + 2 * lnOneAndAHalf, 1e-12);
  // Feature 4 moves both classes' sums and cancels feature 0 here.
  EXPECT_NEAR(model.Score(Features({0, 4})), empty, 1e-12);
}

TEST(Training, EveryLineOfOneClassGivesHalfTablesAndNoMask) {
  const CSparrowhawk model = TrainOn("1 0:1\n1 1:1 2:1\n", 2, 3);
  EXPECT_EQ(model.positivePrior, 1.0);
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(model.logPresentNeg[t], std::log(0.5));
    EXPECT_EQ(model.logAbsentNeg[t], std::log(0.5));
    EXPECT_FALSE(model.featureMask[t]);
  }
  // A prior of 1 scores every line plus infinity.
  EXPECT_EQ(model.Score(Features({0})), INFINITY);
}

TEST(Training, ReadsOnlyTheRangeAndSkipsWithoutParsing) {
  const ScratchDir dir;
  const std::string file = dir.Write("d.txt",
                                     "1 0:1\n"
                                     "0 7:1\n"  // bad label and index, in the skipped range
                                     "-1 0:1 1:1\n"
                                     "1 1:1\n"
                                     "2 x\n");  // bad label, beyond the read range
  CSparrowhawk model;
  model.TrainOnRange(testing::AsInput(file), 5, 2, {0, 4}, {1, 2});
  // Lines 0, 2 and 3 are used; the prior divides by the whole line count given.
  EXPECT_EQ(model.positivePrior, 2.0 / 5.0);
  EXPECT_EQ(model.logPresentPos[0], std::log(2.0 / 4));
  EXPECT_EQ(model.logPresentNeg[1], std::log(2.0 / 3));
  EXPECT_EQ(model.featureMask, (std::vector<bool>{true, true}));
}

TEST(Training, ReadRangeBeyondTheEndUsesEveryLine) {
  const CSparrowhawk model = TrainOn("1 0:1\n-1 0:1\n1 1:1", 100, 2);
  EXPECT_EQ(model.positivePrior, 2.0 / 100.0);
  EXPECT_EQ(model.logPresentPos[1], std::log(2.0 / 4));
  EXPECT_EQ(model.logAbsentNeg[1], std::log(2.0 / 3));
}

TEST(Training, ZeroLineCountMakesThePriorNotANumber) {
  const CSparrowhawk model = TrainOn("1 0:1\n-1 0:1\n", 0, 1);
  EXPECT_TRUE(std::isnan(model.positivePrior));
  EXPECT_EQ(model.logPresentPos[0], std::log(0.5));  // nothing was counted
  std::int32_t label = 0;
  double score = 0.0;
  model.Predict(Features({0}), label, score);
  EXPECT_TRUE(std::isnan(score));
  EXPECT_EQ(label, -1);
}

TEST(Training, LabelsReadAsTheirLeadingInteger) {
  // "1.0", "+1" and "1abc" all read as 1; "-1" after leading white space that separates no token
  // (a vertical tab) as -1.
  const CSparrowhawk model = TrainOn("1.0 0:1\n+1 0:1\n1abc 0:1\n\v-1 0:1\n", 4, 1);
  EXPECT_EQ(model.positivePrior, 0.75);
  EXPECT_TRUE(model.featureMask[0]);
}

TEST(Training, BadLinesStopWithTheirMessage) {
  const char kLabel[] = "Class values should be either -1 or 1\\.";
  const struct {
    const char* text;
    std::int64_t dimension;
    std::string message;
  } cases[] = {
      {"1 0:1\n\n", 3, kLabel},  // an empty line's label reads as 0
      {"0 0:1\n", 3, kLabel},
      {"2 0:1\n", 3, kLabel},
      {"x 0:1\n", 3, kLabel},
      {"3 5:1\n", 3, kLabel},  // the label is checked before any index
      {"1 0:1 3:1\n", 3,
       "Found a feature with dimension higher than actual dataset dimension \\(3 vs 3\\)\\."},
      {"1 99999999999:1\n", 3,
       "Found a feature with dimension higher than actual dataset dimension \\(3 vs "
       "2147483647\\)\\."},
      // The first bad index in line order decides the message.
      {"-1 0:1 -2:1 7:1\n", 3, "Found a feature with a negative index \\(-2\\)\\."},
      {"-1 0:1 7:1 -2:1\n", 3,
       "Found a feature with dimension higher than actual dataset dimension \\(3 vs 7\\)\\."},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(testing::AsProgram([&] { TrainOn(c.text, 2, c.dimension); }),
                ::testing::ExitedWithCode(1), "^Error:" + c.message + "\n$")
        << c.text;
  }
}

TEST(Training, MissingFileStops) {
  CSparrowhawk model;
  EXPECT_EXIT(
      testing::AsProgram([&] { model.Train(testing::AsInput("/nonexistent/d.txt"), 1, 1); }),
      ::testing::ExitedWithCode(1), "^Error:File not found \\.\\.\\.\n$");
}

TEST(Training, DimensionsBeyondMemoryThrowBeforeAllocating) {
  EXPECT_THROW(CheckModelFitsInMemory(std::int64_t{INT_MAX} + 1, 0), std::bad_alloc);
  EXPECT_THROW(CheckModelFitsInMemory(INT_MAX, 0), std::bad_alloc);  // 70 GB of tables
  EXPECT_THROW(CheckModelFitsInMemory(-1, 0), std::bad_alloc);
  EXPECT_NO_THROW(CheckModelFitsInMemory(1000, 16));
  const ScratchDir dir;
  CSparrowhawk model;
  EXPECT_THROW(model.Train(testing::AsInput(dir.Write("d.txt", "1 2147483647:1\n")), 1,
                           std::int64_t{INT_MAX} + 1),
               std::bad_alloc);
}

TEST(Training, BuildFromCountsMatchesTheTrainingPass) {
  const CSparrowhawk trained = TrainOn(kHandFile, 5, 5);
  FeatureCounts counts;
  counts.positive = {2, 0, 1, 1, 1};
  counts.negative = {1, 2, 0, 0, 1};
  counts.positiveLines = 3;
  counts.negativeLines = 2;
  CSparrowhawk built;
  BuildFromCounts(built, counts, 5);
  EXPECT_EQ(built.dimension, trained.dimension);
  EXPECT_EQ(built.positivePrior, trained.positivePrior);
  EXPECT_EQ(built.featureMask, trained.featureMask);
  EXPECT_EQ(built.logPresentPos, trained.logPresentPos);
  EXPECT_EQ(built.logAbsentPos, trained.logAbsentPos);
  EXPECT_EQ(built.logPresentNeg, trained.logPresentNeg);
  EXPECT_EQ(built.logAbsentNeg, trained.logAbsentNeg);
  EXPECT_EQ(built.sumLogAbsentPos, trained.sumLogAbsentPos);
  EXPECT_EQ(built.sumLogAbsentNeg, trained.sumLogAbsentNeg);
}

// Large models look the logs of small counts up; every entry must be the one the formula gives,
// including counts above the line count (a feature listed twice in a line) and the largest ones.
TEST(Training, LookedUpLogsEqualTheFormula) {
  const std::int64_t d = 100000;
  FeatureCounts counts;
  counts.positiveLines = 3000;
  counts.negativeLines = 5000000000;  // beyond 32 bits
  std::mt19937_64 random(7);
  for (std::int64_t t = 0; t < d; ++t) {
    const std::int64_t bound = t % 3 == 0 ? 6000 : t % 3 == 1 ? 20 : 5000000000;
    counts.positive.push_back(static_cast<std::int64_t>(random() % 6001));
    counts.negative.push_back(static_cast<std::int64_t>(random() % (bound + 1)));
  }
  CSparrowhawk model;
  BuildFromCounts(model, counts, 7);
  const double p2 = 3000.0 + 2.0;
  const double n2 = 5000000000.0 + 2.0;
  double sumPos = 0.0;
  double sumNeg = 0.0;
  for (std::int64_t t = 0; t < d; ++t) {
    const std::int64_t pos = counts.positive[t];
    const std::int64_t neg = counts.negative[t];
    const double absentPos = std::log((static_cast<double>(3000 - pos) + 1.0) / p2);
    const double absentNeg = std::log((static_cast<double>(counts.negativeLines - neg) + 1.0) / n2);
    ASSERT_TRUE(SameBits(model.logAbsentPos[t], absentPos)) << t;
    ASSERT_TRUE(SameBits(model.logPresentPos[t], std::log((static_cast<double>(pos) + 1.0) / p2)))
        << t;
    ASSERT_TRUE(SameBits(model.logAbsentNeg[t], absentNeg)) << t;
    ASSERT_TRUE(SameBits(model.logPresentNeg[t], std::log((static_cast<double>(neg) + 1.0) / n2)))
        << t;
    ASSERT_EQ(model.featureMask[t], pos > 0 && neg > 0) << t;
    sumPos += absentPos;
    sumNeg += absentNeg;
  }
  EXPECT_TRUE(SameBits(model.sumLogAbsentPos, sumPos));
  EXPECT_TRUE(SameBits(model.sumLogAbsentNeg, sumNeg));
  EXPECT_EQ(model.positivePrior, 3000.0 / 7.0);
}

}  // namespace
}  // namespace redfinch
