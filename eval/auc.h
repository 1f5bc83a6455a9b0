// The area under the ROC curve of a set of scored lines.
#pragma once

#include <cstdint>
#include <span>

namespace redfinch {

// The area under the ROC curve of scores[j] against labels[j] (above 0: positive), scores taken
// from the highest down, a run of equal scores (every NaN among them, lowest of all) as one
// straight segment. Stops the program when the lines lack one of the classes.
double AreaUnderCurve(std::span<const double> scores, std::span<const std::int32_t> labels);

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
void WalkCurve(AucWalk& walk, std::span<const std::uint64_t> positiveKeys,
               std::span<const std::uint64_t> negativeKeys, std::int64_t positives,
               std::int64_t negatives);
// The area once every group is walked: the last one runs to the corner (1, 1).
double FinishCurve(const AucWalk& walk, std::int64_t positives, std::int64_t negatives);

}  // namespace redfinch
