// Scoring and labelling of a model whose numbers are set by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "model/classifier.h"

namespace redfinch {
namespace {

// Two features: 0 takes part in scoring, 1 is masked out.
CSparrowhawk TwoFeatureModel(double prior) {
  // Each log pair belongs to one feature and one class: feature 0 is present with probability 0.75
  // among positives and 0.25 among negatives.
  CSparrowhawk model;
  model.dimension = 2;
  model.positivePrior = prior;
  model.featureMask = {true, false};
  model.logPresentPos = {std::log(0.75), std::log(0.5)};
  model.logAbsentPos = {std::log(0.25), std::log(0.5)};
  model.logPresentNeg = {std::log(0.25), std::log(0.125)};
  model.logAbsentNeg = {std::log(0.75), std::log(0.875)};
  // Both sums take in feature 1 although it is masked, so its absent logs are part of every score,
  // that of an empty line included.
  model.sumLogAbsentPos = std::log(0.25) + std::log(0.5);
  model.sumLogAbsentNeg = std::log(0.75) + std::log(0.875);
  return model;
}

SparseInstance Line(std::vector<SparseFeature> features) {
  return features;
}

// The comparisons with EXPECT_EQ are exact, so the expected values must group their additions as
// Score does; another grouping may round differently.
TEST(Scoring, FollowsTheLogOddsInTheirOrder) {
  const CSparrowhawk model = TwoFeatureModel(0.25);
  const double empty =
      (std::log(0.25) + model.sumLogAbsentPos) - (std::log(1.0 - 0.25) + model.sumLogAbsentNeg);
  EXPECT_EQ(model.Score({}), empty);
  const double positive =
      (std::log(0.75) + (std::log(0.25) + model.sumLogAbsentPos)) - std::log(0.25);
  const double negative =
      ((std::log(0.75) + model.sumLogAbsentNeg) + std::log(0.25)) - std::log(0.75);
  EXPECT_EQ(model.Score(Line({{0, 1.0}})), positive - negative);
  // ln 3 - ln(1/3): the present-minus-absent odds of feature 0.
  EXPECT_NEAR(model.Score(Line({{0, 1.0}})) - empty, 2 * std::log(3.0), 1e-12);
  // A repeated index is not merged: feature 0 listed twice adds its odds twice, 2 ln 3 each time.
  EXPECT_NEAR(model.Score(Line({{0, 1.0}, {0, 1.0}})) - empty, 4 * std::log(3.0), 1e-12);
}

TEST(Scoring, FeaturesWithoutAPartChangeNothing) {
  const CSparrowhawk model = TwoFeatureModel(0.25);
  const double empty = model.Score({});
  // Masked, or outside 0 .. D-1 (the model has no entry for them): absent.
  for (const std::int32_t index : {1, 2, 1000, -1, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(model.Score(Line({{index, 1.0}})), empty) << index;
  }
  // The value is never looked at.
  EXPECT_EQ(model.Score(Line({{0, 0.0}})), model.Score(Line({{0, 1.0}})));
}

TEST(Labelling, PositiveAboveTheThresholdOnly) {
  CSparrowhawk model = TwoFeatureModel(0.25);
  const SparseInstance line = Line({{0, 1.0}});
  const double score = model.Score(line);
  // The label is 1 only for a score strictly above the threshold: a score equal to it gives -1,
  // the next double below it gives 1. Here the score is ln(4/7), about -0.56, so threshold 0 gives
  // -1.
  const struct {
    double threshold;
    std::int32_t label;
  } cases[] = {{score, -1}, {std::nextafter(score, -INFINITY), 1}, {0.0, score > 0 ? 1 : -1}};
  for (const auto& c : cases) {
    model.threshold = c.threshold;
    EXPECT_EQ(model.PredictLabel(line), c.label) << c.threshold;
    // Zero is neither label, so a Predict that left it unwritten would fail.
    std::int32_t label = 0;
    double predicted = 0.0;
    model.Predict(line, label, predicted);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(predicted, score);
  }
}

TEST(Labelling, ExtremePriors) {
  // Prior 0 makes the positive side log(0), minus infinity; prior 1 does so to the negative side,
  // whose subtraction gives plus infinity.
  const struct {
    double prior;
    double score;
    std::int32_t label;
  } cases[] = {{0.0, -std::numeric_limits<double>::infinity(), -1},
               {1.0, std::numeric_limits<double>::infinity(), 1}};
  for (const auto& c : cases) {
    const CSparrowhawk model = TwoFeatureModel(c.prior);
    std::int32_t label = 0;
    double score = 0.0;
    model.Predict(Line({{0, 1.0}}), label, score);
    EXPECT_EQ(score, c.score);
    EXPECT_EQ(label, c.label);
  }
  const CSparrowhawk nanPrior = TwoFeatureModel(NAN);
  // NaN equals nothing, itself included, hence isnan; it is also above no threshold, so the label
  // falls to -1.
  EXPECT_TRUE(std::isnan(nanPrior.Score({})));
  EXPECT_EQ(nanPrior.PredictLabel({}), -1);
}

}  // namespace
}  // namespace redfinch
