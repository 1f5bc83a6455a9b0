/*
 * Reduces per-feature class counts to the first rank in pieces of at most 2^20 features, so that
 * only the first rank's counts are full size. SumCountsOnFirst finds the rank's share of the line
 * range and passes its reader on to SumCountsIntoFirst. The number of reductions follows from
 * dimension, so every rank must pass the same one.
 */
#include "eval/cluster_counts.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "eval/rank_folds.h"

namespace redfinch {

namespace {

// The features whose counts travel in one reduction: 8 bytes each.
constexpr std::size_t kFeaturesPerPiece = std::size_t{1} << 20;

}  // namespace

void SumCountsIntoFirst(FeatureCountReader* reader, std::int64_t dimension,
                        std::int64_t positiveLines, std::int64_t negativeLines, TotalCounts& counts,
                        ICluster& cluster) {
  const auto d = static_cast<std::size_t>(dimension);
  const bool onFirst = cluster.IsFirst();
  counts = TotalCounts(onFirst ? d : 0);
  std::vector<TotalCounts::Pair> piece(onFirst ? 0 : std::min(d, kFeaturesPerPiece));
  std::vector<WideCount> wide;
  // Every rank has counted its lines: from here on they only add up.
  cluster.Agree();
  for (std::size_t t0 = 0; t0 < d; t0 += kFeaturesPerPiece) {
    const std::size_t n = std::min(kFeaturesPerPiece, d - t0);
    // The first rank sums straight into its final table, while the others reuse one buffer. A
    // dimension of 2,500,000 makes pieces of 1,048,576, 1,048,576 and 402,848 features.
    TotalCounts::Pair* const into = onFirst ? counts.Pairs() + t0 : piece.data();
    if (reader != nullptr) {
      TakeForSum(*reader, t0, n, cluster.Size(), into, wide);
    } else {
      std::fill(into, into + n, TotalCounts::Pair{0, 0});
    }
    cluster.SumIntoFirst(&into->positive, 2 * n);
  }
  std::int64_t classLines[2] = {positiveLines, negativeLines};
  cluster.SumIntoFirst(classLines, 2);
  wide = cluster.GatherEverywhere(wide);
  if (onFirst) MendSummedCounts(counts, std::move(wide), classLines[0], classLines[1]);
}

void SumCountsOnFirst(const RankLines& lines, std::int64_t first, std::int64_t last,
                      std::int64_t dimension, Labels labels, TotalCounts& counts,
                      ICluster& cluster) {
  cluster.Step([&] {
    const std::int64_t runFirst = lines.firstLine;
    const std::int64_t runEnd = runFirst + lines.layout.lineCount;
    if (first < last && first < runEnd && last > runFirst) {
      CountTrainingLines(
          lines.input, lines.run, dimension, {runFirst, std::min(last, runEnd)},
          {runFirst, std::max(first, runFirst)},
          [&](std::int64_t positiveLines, std::int64_t negativeLines, FeatureCountReader& reader) {
            SumCountsIntoFirst(&reader, dimension, positiveLines, negativeLines, counts, cluster);
          },
          labels);
    } else {
      // A rank with no lines in the range must still join every reduction, so it adds zeros.
      SumCountsIntoFirst(nullptr, dimension, 0, 0, counts, cluster);
    }
  });
}

}  // namespace redfinch
