// The features whose presence weighs most for each class, as a look inside a model shows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/scoring_kernel.h"

namespace redfinch {

// What a feature's presence adds to a line's log-odds of class 1 beyond its absence:
// (logPresentPos - logAbsentPos) - (logPresentNeg - logAbsentNeg).
inline double PresenceWeight(const FeatureLogs& logs) noexcept {
  return (logs.presentPos - logs.absentPos) - (logs.presentNeg - logs.absentNeg);
}

// A feature as a ranking shows it: its index, its presence weight, and the logs of its presence
// in each class.
struct RankedFeature {
  std::int32_t feature = 0;
  double weight = 0.0;
  double logPresentPos = 0.0;
  double logPresentNeg = 0.0;
};

// The most features of largest weight for class 1 (weight above 0) and for class -1 (below 0),
// kept as the features come, in index order, in two bounded heaps: memory grows with most, never
// with the number of features. Among equal weights the lower index ranks first. A weight of 0 or
// NaN favours neither class.
class CFeatureRanking {
 public:
  explicit CFeatureRanking(std::size_t most);

  // The next feature: its index is above every feature offered before.
  void Offer(std::int32_t feature, const FeatureLogs& logs);

  // The kept features that favour class 1, largest weight first; class -1, lowest weight first.
  std::vector<RankedFeature> Positive() const;
  std::vector<RankedFeature> Negative() const;
  // How many of the offered features favour class 1, and class -1: kept or not.
  std::int64_t PositiveCount() const noexcept { return positiveCount_; }
  std::int64_t NegativeCount() const noexcept { return negativeCount_; }

 private:
  std::size_t most_;
  // Each a heap whose top is the kept feature that ranks last.
  std::vector<RankedFeature> positive_;
  std::vector<RankedFeature> negative_;
  std::int64_t positiveCount_ = 0;
  std::int64_t negativeCount_ = 0;
  std::int64_t lastOffered_ = -1;
};

}  // namespace redfinch
