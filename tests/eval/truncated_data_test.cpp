// A data file that loses lines after it was counted (another process truncates it between the
// passes): training ends quietly at the end of the file, and every road that scores past it stops
// with the read error.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "app/options.h"
#include "data/scratch_dir.h"
#include "eval/predictions.h"
#include "model/classifier.h"
#include "reference/reference.h"

namespace redfinch {
namespace {

// Six lines of both classes; every pass below is told the file has ten.
constexpr char kSixLines[] = "1 0:1 1:1\n-1 1:1 2:1\n1 0:1\n-1 2:1\n1 0:1 2:1\n-1 1:1\n";
constexpr std::int64_t kCounted = 10;
constexpr std::int64_t kDimension = 3;

class TruncatedData : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "redfinch-truncated-XXXXXX";
    const int fd = ::mkstemp(path_.data());
    ASSERT_GE(fd, 0);
    const std::string data = kSixLines;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  void TearDown() override { ::unlink(path_.c_str()); }

  std::string path_;
};

TEST_F(TruncatedData, TrainingEndsQuietlyAtTheEnd) {
  CSparrowhawk counted;
  static_cast<IClassifier&>(counted).Train(testing::AsInput(path_), kCounted, kDimension);
  CSparrowhawk present;
  present.TrainOnRange(testing::AsInput(path_), kCounted, kDimension, {0, 6}, {6, 6});
  // The lines that are there, with the counted lines as the prior's divisor.
  EXPECT_EQ(counted.positivePrior, 3.0 / 10.0);
  EXPECT_EQ(counted.featureMask, present.featureMask);
  EXPECT_EQ(counted.logPresentPos, present.logPresentPos);
  EXPECT_EQ(counted.logAbsentPos, present.logAbsentPos);
  EXPECT_EQ(counted.logPresentNeg, present.logPresentNeg);
  EXPECT_EQ(counted.logAbsentNeg, present.logAbsentNeg);
  EXPECT_EQ(counted.sumLogAbsentPos, present.sumLogAbsentPos);
  EXPECT_EQ(counted.sumLogAbsentNeg, present.sumLogAbsentNeg);
}

using TruncatedDataDeathTest = TruncatedData;

TEST_F(TruncatedDataDeathTest, ScoringPastTheEndStops) {
  CSparrowhawk model;
  static_cast<IClassifier&>(model).Train(testing::AsInput(path_), kCounted, kDimension);
  const std::string message = "Error:Couldn't read file (" + path_ + ").\n";
  EXPECT_EXIT(testing::AsProgram([&] {
                PredictRange(model, testing::AsInput(path_), {0, kCounted});
              }),
              ::testing::ExitedWithCode(1), ::testing::Eq(message));
  // Cross-validation in two folds: [0, 5) lies in the file and scores; [5, 10) does not.
  const double auc = EvaluateFold(path_, kCounted, kDimension, 2, 0);
  EXPECT_GE(auc, 0.0);
  EXPECT_LE(auc, 1.0);
  EXPECT_EXIT(testing::AsProgram([&] {
                SetSettings({.quiet = true});
                CrossValidate(path_, kCounted, kDimension, 2);
              }),
              ::testing::ExitedWithCode(1), ::testing::Eq(message));
}

}  // namespace
}  // namespace redfinch
