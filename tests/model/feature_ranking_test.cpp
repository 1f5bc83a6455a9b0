// The ranking of features by presence weight, against sorting them all.
#include "model/feature_ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace redfinch {
namespace {

// Features whose weights take a few values, so that ties are many, ranked with room for each
// count against a sort of every feature: by weight, then by index.
TEST(FeatureRanking, KeepsWhatASortOfAllWouldPutFirst) {
  std::mt19937 random(3);
  const double logs[] = {-0.5, -1.0, -2.0, -0.25};
  std::vector<FeatureLogs> features;
  std::vector<RankedFeature> all;
  for (std::int32_t t = 0; t < 300; ++t) {
    const FeatureLogs& f = features.emplace_back(FeatureLogs{
        logs[random() % 4], logs[random() % 4], logs[random() % 4], logs[random() % 4]});
    all.push_back({t, PresenceWeight(f), f.presentPos, f.presentNeg});
  }
  std::vector<RankedFeature> positive;
  std::vector<RankedFeature> negative;
  for (const RankedFeature& f : all) {
    if (f.weight > 0) positive.push_back(f);
    if (f.weight < 0) negative.push_back(f);
  }
  std::stable_sort(positive.begin(), positive.end(),
                   [](const auto& a, const auto& b) { return a.weight > b.weight; });
  std::stable_sort(negative.begin(), negative.end(),
                   [](const auto& a, const auto& b) { return a.weight < b.weight; });
  const auto first = [](const std::vector<RankedFeature>& list, std::size_t most) {
    std::vector<std::int32_t> indices;
    for (std::size_t k = 0; k < std::min(most, list.size()); ++k)
      indices.push_back(list[k].feature);
    return indices;
  };
  for (const std::size_t most : {1u, 2u, 5u, 17u, 100u, 1000u}) {
    CFeatureRanking ranking(most);
    for (std::size_t t = 0; t < features.size(); ++t)
      ranking.Offer(static_cast<std::int32_t>(t), features[t]);
    EXPECT_EQ(first(ranking.Positive(), most), first(positive, most)) << most;
    EXPECT_EQ(first(ranking.Negative(), most), first(negative, most)) << most;
    EXPECT_EQ(ranking.PositiveCount(), static_cast<std::int64_t>(positive.size()));
    EXPECT_EQ(ranking.NegativeCount(), static_cast<std::int64_t>(negative.size()));
  }
}

}  // namespace
}  // namespace redfinch
