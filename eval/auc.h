// The area under the ROC curve of a set of scored lines.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace redfinch {

// A point of the ROC curve: the rates of the negative and the positive lines that score at or
// above threshold. The curve starts at (0, 0) with a threshold of infinity, above every score.
struct RocPoint {
  double threshold = 0.0;
  double falsePositiveRate = 0.0;
  double truePositiveRate = 0.0;
};
using RocPoints = std::function<void(const RocPoint&)>;

// The message of a curve whose lines lack one of the classes.
inline constexpr char kOneClassAuc[] =
    "Can't calculate the AUC, all samples are of the same class.";

// The area under the ROC curve of scores[j] against labels[j] (above 0: positive), scores taken
// from the highest down, a run of equal scores (every NaN among them, lowest of all) as one
// straight segment. Stops with kOneClassAuc when the lines lack one of the classes. onPoint, when
// given, receives the points the area is summed over, in order: (0, 0), then one for each
// distinct score from the highest down (NaN last), the last at (1, 1); the trapezoids between
// consecutive points, |x1 - x0| * ((y0 + y1) * 0.5) added in that order, give the area bit for bit.
double AreaUnderCurve(std::span<const double> scores, std::span<const std::int32_t> labels,
                      const RocPoints& onPoint = {});

// The pieces of AreaUnderCurve, for a curve whose lines are spread over several processes.

// An integer image of a score that orders like the score: equal scores get equal keys, and every
// NaN gets 0, below minus infinity.
std::uint64_t ScoreKey(double score) noexcept;
// Sorts keys in ascending order.
void SortScoreKeys(std::span<std::uint64_t> keys);

// The walk down the curve, from the highest score to the lowest, a group of equal scores at a
// time: the lines passed so far and the area so far.
struct AucWalk {
  std::uint64_t tp = 0;
  std::uint64_t fp = 0;
  std::uint64_t tpPrev = 0;
  std::uint64_t fpPrev = 0;
  double area = 0.0;
};
// Walks on over the groups of positiveKeys and negativeKeys (each sorted ascending), which must be
// whole groups below every group walked before, of a curve of positives and negatives lines.
// Walking the groups of a curve in any number of such steps gives the same bits as one step.
// onPoint, when given, receives the point each group ends at.
void WalkCurve(AucWalk& walk, std::span<const std::uint64_t> positiveKeys,
               std::span<const std::uint64_t> negativeKeys, std::int64_t positives,
               std::int64_t negatives, const RocPoints& onPoint = {});
// The area once every group is walked: the last one runs to the corner (1, 1).
double FinishCurve(const AucWalk& walk, std::int64_t positives, std::int64_t negatives);

}  // namespace redfinch
