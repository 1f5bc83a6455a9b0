/*
 * Splits features by the sign of their presence weight and keeps a bounded selection for each sign
 * in a heap. Offer counts a feature and passes it to Keep, which fills the heap and then replaces
 * its worst entry. Positive and Negative sort copies, so they can be called between offers.
 */
#include "model/feature_ranking.h"

#include <algorithm>

#include "output/invariant.h"

namespace redfinch {

namespace {

// Whether a ranks before b for class 1: a larger weight, or the same and a lower index.
bool RanksBeforeForPositive(const RankedFeature& a, const RankedFeature& b) noexcept {
  return a.weight > b.weight || (a.weight == b.weight && a.feature < b.feature);
}
bool RanksBeforeForNegative(const RankedFeature& a, const RankedFeature& b) noexcept {
  return a.weight < b.weight || (a.weight == b.weight && a.feature < b.feature);
}

// Keeps candidate in heap, of at most most features, when it ranks before the last one kept.
template <typename RanksBefore>
void Keep(std::vector<RankedFeature>& heap, std::size_t most, const RankedFeature& candidate,
          RanksBefore ranksBefore) {
  if (heap.size() < most) {
    heap.push_back(candidate);
    std::push_heap(heap.begin(), heap.end(), ranksBefore);
  } else if (ranksBefore(candidate, heap.front())) {
    // The top is the kept feature that ranks last. With most 2 and positive weights 3, 1, 2, the 2
    // evicts the 1.
    std::pop_heap(heap.begin(), heap.end(), ranksBefore);
    heap.back() = candidate;
    std::push_heap(heap.begin(), heap.end(), ranksBefore);
  }
}

template <typename RanksBefore>
std::vector<RankedFeature> InRankOrder(std::vector<RankedFeature> heap, RanksBefore ranksBefore) {
  // Sorting needs the same comparator that built the heap, and leaves the best-ranked feature
  // first.
  std::sort_heap(heap.begin(), heap.end(), ranksBefore);
  return heap;
}

}  // namespace

CFeatureRanking::CFeatureRanking(std::size_t most) : most_(most) {
  // With zero, Keep would read the front of an empty heap.
  REDFINCH_ASSERT(most > 0);
}

void CFeatureRanking::Offer(std::int32_t feature, const FeatureLogs& logs) {
  REDFINCH_ASSERT(feature > lastOffered_);
  lastOffered_ = feature;
  const RankedFeature candidate{feature, PresenceWeight(logs), logs.presentPos, logs.presentNeg};
  // NaN fails both tests, so it never reaches the comparators, whose ordering it would break.
  if (candidate.weight > 0) {
    ++positiveCount_;
    Keep(positive_, most_, candidate, RanksBeforeForPositive);
  } else if (candidate.weight < 0) {
    ++negativeCount_;
    Keep(negative_, most_, candidate, RanksBeforeForNegative);
  }
}

std::vector<RankedFeature> CFeatureRanking::Positive() const {
  return InRankOrder(positive_, RanksBeforeForPositive);
}

std::vector<RankedFeature> CFeatureRanking::Negative() const {
  return InRankOrder(negative_, RanksBeforeForNegative);
}

}  // namespace redfinch
