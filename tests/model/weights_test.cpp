// The weights must score every line to the bits CSparrowhawk::Predict gives, whatever numbers the
// model holds, in either layout.
#include "model/weights.h"
#include "model/weights_loader.h"
#include "support/same_weights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "model/classifier.h"

namespace redfinch {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

using testing::SameBits;

// A model of d features. Its logs come from a pool of a few values, as training's do, or are all
// different; NaNs, infinities and signed zeros turn up anywhere, the prior and threshold too.
CSparrowhawk RandomModel(std::mt19937_64& random, std::size_t d, bool fewValues) {
  const double specials[] = {0.0, -0.0, kInf, -kInf, kNan, -kNan, 1e-300, -1e300};
  const auto draw = [&] {
    if (random() % 50 == 0) return specials[random() % std::size(specials)];
    if (fewValues) return -static_cast<double>(random() % 20) / 3.0;
    return -std::ldexp(static_cast<double>(random() >> 11), -50);
  };
  CSparrowhawk model;
  model.dimension = static_cast<std::int32_t>(d);
  const double priors[] = {0.4, 0.0, 1.0, 2.0, -0.0, kNan, kInf};
  model.positivePrior = random() % 3 == 0 ? priors[random() % std::size(priors)] : 0.3;
  const double thresholds[] = {0.0, -0.0, 0.5, -3.0, kNan, kInf, -kInf};
  model.threshold = thresholds[random() % std::size(thresholds)];
  for (std::size_t t = 0; t < d; ++t) {
    model.featureMask.push_back(random() % 4 != 0);
    model.logPresentPos.push_back(draw());
    model.logAbsentPos.push_back(draw());
    model.logPresentNeg.push_back(draw());
    model.logAbsentNeg.push_back(draw());
  }
  model.sumLogAbsentPos = random() % 10 == 0 ? draw() : -100.0 * static_cast<double>(d);
  model.sumLogAbsentNeg = random() % 10 == 0 ? draw() : -90.0 * static_cast<double>(d);
  return model;
}

// Indices of one line, now and then outside the model on either side.
std::vector<std::int32_t> RandomLine(std::mt19937_64& random, std::size_t d) {
  const std::int32_t outside[] = {-1, INT_MIN, INT_MAX, static_cast<std::int32_t>(d)};
  std::vector<std::int32_t> indices(random() % 40);
  for (std::int32_t& index : indices) {
    index = random() % 20 == 0 ? outside[random() % std::size(outside)]
                               : static_cast<std::int32_t>(random() % d);
  }
  return indices;
}

// Thirty random lines of d features score with weights as with model, to the bit.
void ExpectScoresOfTheModel(const CWeights& weights, const CSparrowhawk& model,
                            std::mt19937_64& random, std::size_t d) {
  for (int line = 0; line < 30; ++line) {
    const std::vector<std::int32_t> indices = RandomLine(random, d);
    SparseInstance instance;
    for (const std::int32_t index : indices)
      instance.push_back({index, 1.0});
    std::int32_t expectedLabel = 0;
    double expectedScore = 0.0;
    model.Predict(instance, expectedLabel, expectedScore);
    std::int32_t label = 0;
    double score = 0.0;
    weights.Predict(indices.data(), indices.size(), label, score);
    ASSERT_TRUE(SameBits(score, expectedScore)) << score << " vs " << expectedScore;
    ASSERT_EQ(label, expectedLabel);
  }
}

// Compact for models of few distinct values, or of few features; packed for many features of all
// different values.
TEST(Weights, BothLayoutsScoreAsThePlainModel) {
  std::mt19937_64 random(11);
  CWeights weights;  // reused, as a fold model is
  for (int round = 0; round < 200; ++round) {
    const bool packed = round % 50 == 7;
    const std::size_t d = packed ? 2 * CWeights::kMostPairs + random() % 100 : 1 + random() % 200;
    const CSparrowhawk model = RandomModel(random, d, !packed && round % 2 == 0);
    weights.Build(model);
    ASSERT_EQ(weights.IsCompact(), !packed);
    ExpectScoresOfTheModel(weights, model, random, d);
  }
}

// Thinned, compact weights of models in which few features take part score as the model does;
// the features that take part keep their logs, and the others none.
TEST(Weights, ThinnedWeightsScoreAsThePlainModel) {
  std::mt19937_64 random(14);
  for (int round = 0; round < 60; ++round) {
    const std::size_t d = round % 5 == 0 ? 64 * (1 + random() % 4) : 1 + random() % 700;
    CSparrowhawk model = RandomModel(random, d, true);
    for (std::size_t t = 0; t < d; ++t)
      model.featureMask[t] = round % 7 != 3 && random() % 9 == 0;
    CWeights whole;
    whole.Build(model);
    CWeights weights;
    weights.Build(model);
    weights.Thin();
    ASSERT_TRUE(weights.IsThinned());
    for (std::size_t t = 0; t < d; ++t) {
      bool takesPart = false;
      bool wholePart = false;
      const FeatureLogs logs = weights.LogsOf(t, takesPart);
      const FeatureLogs wholeLogs = whole.LogsOf(t, wholePart);
      ASSERT_EQ(takesPart, wholePart) << t;
      if (!takesPart) continue;
      EXPECT_EQ(weights.KeyOf(t), whole.KeyOf(t));
      EXPECT_TRUE(SameBits(logs.presentPos, wholeLogs.presentPos) &&
                  SameBits(logs.absentNeg, wholeLogs.absentNeg));
    }
    ExpectScoresOfTheModel(weights, model, random, d);
  }
  // Where a quarter or more take part, the weights stay as they are.
  CSparrowhawk model = RandomModel(random, 100, true);
  CWeights weights;
  weights.Build(model);
  weights.Thin();
  EXPECT_FALSE(weights.IsThinned());
}

// Weights copied through their shape and the bytes of their tables, as a cluster's ranks get
// them, score as the model does in every layout, into weights that held another layout before.
TEST(Weights, ACopyThroughShapeAndTablesScoresAsTheOriginal) {
  std::mt19937_64 random(15);
  CWeights copy;  // reused across layouts
  for (int round = 0; round < 12; ++round) {
    const bool packed = round % 3 == 1;
    const bool thinned = round % 3 == 2;
    const std::size_t d = packed ? 2 * CWeights::kMostPairs + random() % 100 : 1 + random() % 700;
    CSparrowhawk model = RandomModel(random, d, !packed);
    if (thinned) {
      for (std::size_t t = 0; t < d; ++t)
        model.featureMask[t] = random() % 9 == 0;
    }
    CWeights weights;
    weights.Build(model);
    if (thinned) weights.Thin();
    ASSERT_EQ(weights.IsCompact(), !packed);
    ASSERT_EQ(weights.IsThinned(), thinned);
    copy.Reshape(weights.GetShape());
    std::vector<std::vector<char>> tables;
    weights.ForEachTable([&](const auto* bytes, std::size_t size) {
      const auto* const from = reinterpret_cast<const char*>(bytes);
      tables.emplace_back(from, from + size);
    });
    std::size_t k = 0;
    copy.ForEachTable([&](auto* bytes, std::size_t size) {
      ASSERT_EQ(size, tables[k].size());
      std::copy(tables[k].begin(), tables[k].end(), reinterpret_cast<char*>(bytes));
      ++k;
    });
    EXPECT_EQ(copy.IsCompact(), weights.IsCompact());
    EXPECT_EQ(copy.IsThinned(), weights.IsThinned());
    ExpectScoresOfTheModel(copy, model, random, d);
  }
}

TEST(Weights, PackedCopiesBackTheSameModel) {
  std::mt19937_64 random(12);
  const CSparrowhawk model = RandomModel(random, 2 * CWeights::kMostPairs, false);
  CWeights weights;
  weights.Build(model);
  ASSERT_FALSE(weights.IsCompact());
  CSparrowhawk copy;
  weights.CopyTo(copy);
  const auto sameTable = [](const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameBits);
  };
  EXPECT_EQ(copy.dimension, model.dimension);
  EXPECT_TRUE(SameBits(copy.positivePrior, model.positivePrior));
  EXPECT_TRUE(SameBits(copy.threshold, model.threshold));
  EXPECT_EQ(copy.featureMask, model.featureMask);
  EXPECT_TRUE(sameTable(copy.logPresentPos, model.logPresentPos));
  EXPECT_TRUE(sameTable(copy.logAbsentPos, model.logAbsentPos));
  EXPECT_TRUE(sameTable(copy.logPresentNeg, model.logPresentNeg));
  EXPECT_TRUE(sameTable(copy.logAbsentNeg, model.logAbsentNeg));
  EXPECT_TRUE(SameBits(copy.sumLogAbsentPos, model.sumLogAbsentPos));
  EXPECT_TRUE(SameBits(copy.sumLogAbsentNeg, model.sumLogAbsentNeg));
}

// The weights of model loaded feature by feature, as a model file is read, with room for the
// first room features at once.
void LoadFeatureByFeature(const CSparrowhawk& model, std::size_t room, CWeights& weights) {
  const auto d = static_cast<std::size_t>(model.dimension);
  CWeights::CLoader loader(weights, d, room);
  for (std::size_t t = 0; t < d; ++t) {
    const FeatureLogs logs{model.logPresentPos[t], model.logAbsentPos[t], model.logPresentNeg[t],
                           model.logAbsentNeg[t]};
    const bool takesPart = model.featureMask[t];
    const std::int64_t entry = loader.IsCompact() ? loader.EntryFor(logs, takesPart) : -1;
    if (loader.IsCompact() && entry < 0) loader.SwitchToPacked();
    if (loader.IsCompact()) {
      loader.Add(static_cast<std::uint32_t>(entry));
    } else {
      loader.Add(logs, takesPart);
    }
  }
  ASSERT_EQ(loader.size(), d);
  loader.Finish(model.positivePrior, model.sumLogAbsentPos, model.sumLogAbsentNeg, model.threshold);
}

using testing::ExpectSameWeights;

// Loaded one feature at a time, with little room or all of it at once, the weights are those
// built from the whole model, layout included: packed from the feature whose pair finds no id.
TEST(Weights, LoadedFeatureByFeatureAsBuiltFromTheModel) {
  std::mt19937_64 random(13);
  for (int round = 0; round < 16; ++round) {
    const bool packed = round % 4 == 3;
    // Every other round few features take part: a wide model's, loaded thinned.
    const bool few = round % 2 == 0;
    const std::size_t d = packed ? (few ? 9 : 2) * CWeights::kMostPairs : 1 + random() % 3000;
    CSparrowhawk model = RandomModel(random, d, !packed);
    if (few) {
      for (std::size_t t = 0; t < d; ++t)
        model.featureMask[t] = random() % 7 == 0;
    }
    if (packed) {  // few values first, so that the layout changes part way
      for (std::size_t t = 0; t < 3000; ++t) {
        model.logPresentPos[t] = -1.0;
        model.logAbsentPos[t] = -2.0;
      }
    }
    CWeights expected;
    expected.Build(model);
    ASSERT_EQ(expected.IsCompact(), !packed);
    for (const std::size_t room : {std::size_t{0}, std::size_t{1}, d / 3, d}) {
      CWeights loaded;
      LoadFeatureByFeature(model, room, loaded);
      SCOPED_TRACE("room " + std::to_string(room));
      ExpectSameWeights(loaded, expected);
      for (int line = 0; line < 20; ++line) {
        const std::vector<std::int32_t> indices = RandomLine(random, d);
        std::int32_t label = 0;
        std::int32_t expectedLabel = 0;
        double score = 0.0;
        double expectedScore = 0.0;
        loaded.Predict(indices.data(), indices.size(), label, score);
        expected.Predict(indices.data(), indices.size(), expectedLabel, expectedScore);
        ASSERT_TRUE(SameBits(score, expectedScore));
        ASSERT_EQ(label, expectedLabel);
      }
    }
  }
}

// Ids of 15 bits tell 32768 pairs apart per class; only the features that take part count.
TEST(Weights, CompactLayoutTakesUpTo32768DistinctPairs) {
  const std::size_t most = CWeights::kMostPairs;
  const struct {
    std::size_t distinct;
    bool maskedToo;  // another 10 distinct pairs on masked features
    bool fits;
  } cases[] = {{most, false, true}, {most + 1, false, false}, {most, true, true}};
  for (const auto& c : cases) {
    CSparrowhawk model;
    const std::size_t d = c.distinct + (c.maskedToo ? 10 : 0);
    model.dimension = static_cast<std::int32_t>(d);
    for (std::size_t t = 0; t < d; ++t) {
      model.featureMask.push_back(t < c.distinct);
      model.logPresentPos.push_back(-1.0 - static_cast<double>(t));  // distinct positive pairs
      model.logAbsentPos.push_back(-0.5);
      model.logPresentNeg.push_back(-2.0);
      model.logAbsentNeg.push_back(-0.25);
    }
    CWeights weights;
    weights.Build(model);
    EXPECT_EQ(weights.IsCompact(), c.fits) << c.distinct;
    CWeights loaded;
    LoadFeatureByFeature(model, d, loaded);
    EXPECT_EQ(loaded.IsCompact(), c.fits) << c.distinct;
  }
}

}  // namespace
}  // namespace redfinch
