#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "data/huge_pages.h"
#include "eval/auc.h"
#include "output/fatal_error.h"
#include "output/invariant.h"

namespace redfinch {

namespace {

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

// Ascending sort of n keys, scratch holding room for n more. A least-significant-digit radix
// sort of the keys' top 32 bits, in three linear passes instead of n log n comparisons, orders
// the keys of scores that differ past their sixth significant digit; each run of keys equal in
// those bits (scores that close, few) is then sorted whole. A pass whose digit is the same in
// every key (the sign and exponent bits of scores of one magnitude) is skipped.
void SortKeys(std::uint64_t* keys, std::uint64_t* scratch, std::size_t n) {
  constexpr std::size_t kSmall = 2048;
  if (n < kSmall) {
    std::sort(keys, keys + n);
    return;
  }
  struct Digit {
    int shift;
    std::uint64_t mask;
  };
  constexpr Digit kDigits[] = {{32, 0x7FF}, {43, 0x7FF}, {54, 0x3FF}};
  constexpr std::size_t kBuckets = 0x800;
  std::array<std::array<std::size_t, kBuckets>, std::size(kDigits)> counts{};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = keys[i];
    for (std::size_t d = 0; d < std::size(kDigits); ++d)
      ++counts[d][(key >> kDigits[d].shift) & kDigits[d].mask];
  }
  std::uint64_t* from = keys;
  std::uint64_t* to = scratch;
  for (std::size_t d = 0; d < std::size(kDigits); ++d) {
    const int shift = kDigits[d].shift;
    const std::uint64_t mask = kDigits[d].mask;
    std::array<std::size_t, kBuckets>& offsets = counts[d];
    if (offsets[(from[0] >> shift) & mask] == n) continue;
    std::size_t sum = 0;
    for (std::size_t& offset : offsets) {
      const std::size_t bucketSize = offset;
      offset = sum;
      sum += bucketSize;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t key = from[i];
      to[offsets[(key >> shift) & mask]++] = key;
    }
    std::swap(from, to);
  }
  if (from != keys) std::memcpy(keys, from, n * sizeof(std::uint64_t));
  for (std::size_t first = 0; first < n;) {
    std::size_t last = first + 1;
    while (last < n && (keys[last] >> 32) == (keys[first] >> 32))
      ++last;
    if (last - first > 1) std::sort(keys + first, keys + last);
    first = last;
  }
}

// The score a key was made from; every NaN gives the one NaN.
double KeyScore(std::uint64_t key) noexcept {
  if (key == 0) return std::numeric_limits<double>::quiet_NaN();
  return std::bit_cast<double>((key & kSignBit) != 0 ? key & ~kSignBit : ~key);
}

}  // namespace

// A larger score gets a larger key, 0.0 and -0.0 (equal scores) get the same key, and every NaN
// gets 0, below minus infinity, so all NaNs sort last in the falling order and form one group of
// ties.
std::uint64_t ScoreKey(double score) noexcept {
  if (std::isnan(score)) return 0;
  const auto bits = std::bit_cast<std::uint64_t>(score + 0.0);  // + 0.0 turns -0.0 into 0.0
  return (bits & kSignBit) != 0 ? ~bits : bits | kSignBit;
}

void SortScoreKeys(std::span<std::uint64_t> keys) {
  const auto scratch = std::make_unique_for_overwrite<std::uint64_t[]>(keys.size());
  SortKeys(keys.data(), scratch.get(), keys.size());
}

void WalkCurve(AucWalk& walk, std::span<const std::uint64_t> positiveKeys,
               std::span<const std::uint64_t> negativeKeys, std::int64_t positives,
               std::int64_t negatives, const RocPoints& onPoint) {
  REDFINCH_ASSERT(std::is_sorted(positiveKeys.begin(), positiveKeys.end()) &&
                  std::is_sorted(negativeKeys.begin(), negativeKeys.end()));
  const double positiveCount = static_cast<double>(positives);
  const double negativeCount = static_cast<double>(negatives);
  std::uint64_t tp = walk.tp;
  std::uint64_t fp = walk.fp;
  std::uint64_t tpPrev = walk.tpPrev;
  std::uint64_t fpPrev = walk.fpPrev;
  double area = walk.area;
  std::size_t i = positiveKeys.size();  // positives still to pass: positiveKeys[0 .. i-1]
  std::size_t k = negativeKeys.size();  // negatives still to pass: negativeKeys[0 .. k-1]
  while (i > 0 || k > 0) {
    const std::uint64_t key = k == 0 || (i > 0 && positiveKeys[i - 1] >= negativeKeys[k - 1])
                                  ? positiveKeys[i - 1]
                                  : negativeKeys[k - 1];
    // A new score closes the segment of the group before it: one straight line per run of equal
    // scores, so ties earn half credit. The first group closes an empty segment, adding 0.
    area = area + std::fabs(static_cast<double>(fp) / negativeCount -
                            static_cast<double>(fpPrev) / negativeCount) *
                      ((static_cast<double>(tpPrev) / positiveCount +
                        static_cast<double>(tp) / positiveCount) *
                       0.5);
    fpPrev = fp;
    tpPrev = tp;
    for (; i > 0 && positiveKeys[i - 1] == key; --i)
      ++tp;
    for (; k > 0 && negativeKeys[k - 1] == key; --k)
      ++fp;
    // The point the group ends at, with the same rates the area is summed from.
    if (onPoint) {
      onPoint({KeyScore(key), static_cast<double>(fp) / negativeCount,
               static_cast<double>(tp) / positiveCount});
    }
  }
  walk = {tp, fp, tpPrev, fpPrev, area};
}

double FinishCurve(const AucWalk& walk, std::int64_t positives, std::int64_t negatives) {
  const double positiveCount = static_cast<double>(positives);
  const double negativeCount = static_cast<double>(negatives);
  return walk.area + std::fabs(1.0 - static_cast<double>(walk.fpPrev) / negativeCount) *
                         ((static_cast<double>(walk.tpPrev) / positiveCount + 1.0) * 0.5);
}

double AreaUnderCurve(std::span<const double> scores, std::span<const std::int32_t> trueLabels,
                      const RocPoints& onPoint) {
  const auto count = static_cast<std::int64_t>(scores.size());
  std::int64_t positives = 0;
  for (const std::int32_t label : trueLabels)
    positives += label > 0 ? 1 : 0;
  const std::int64_t negatives = count - positives;
  if (count <= 0 || positives == 0 || negatives == 0) {
    FatalError(kOneClassAuc);
  }

  // The curve only needs, at each change of score, how many positives and negatives lie above
  // it. So rather than sorting (score, label) pairs, the scores of each class are sorted apart,
  // as keys, and the two sorted lists are walked together from the top: the groups of equal
  // scores and the counts at their edges are exactly those of the falling (score, label) order.
  const auto p = static_cast<std::size_t>(positives);
  const auto n = static_cast<std::size_t>(negatives);
  // Left uninitialized: every element is written before it is read.
  const auto keys = std::make_unique_for_overwrite<std::uint64_t[]>(p + n);
  PrepareLargeBlock(keys.get(), (p + n) * sizeof(std::uint64_t));
  std::uint64_t* const positiveKeys = keys.get();
  std::uint64_t* const negativeKeys = keys.get() + p;
  {
    std::size_t nextPositive = 0;
    std::size_t nextNegative = 0;
    for (std::size_t j = 0; j < p + n; ++j) {
      const std::uint64_t key = ScoreKey(scores[j]);
      if (trueLabels[j] > 0) {
        positiveKeys[nextPositive++] = key;
      } else {
        negativeKeys[nextNegative++] = key;
      }
    }
    const auto scratch = std::make_unique_for_overwrite<std::uint64_t[]>(std::max(p, n));
    PrepareLargeBlock(scratch.get(), std::max(p, n) * sizeof(std::uint64_t));
    SortKeys(positiveKeys, scratch.get(), p);
    SortKeys(negativeKeys, scratch.get(), n);
  }

  if (onPoint) onPoint({std::numeric_limits<double>::infinity(), 0.0, 0.0});
  AucWalk walk;
  WalkCurve(walk, {positiveKeys, p}, {negativeKeys, n}, positives, negatives, onPoint);
  return FinishCurve(walk, positives, negatives);
}

}  // namespace redfinch
