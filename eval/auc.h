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

// The area under the ROC curve of scores[j] against labels[j] (above 0: positive), scores taken
// from the highest down, a run of equal scores (every NaN among them, lowest of all) as one
// straight segment. Stops the program when the lines lack one of the classes. onPoint, when
// given, receives the points the area is summed over, in order: (0, 0), then one for each
// distinct score from the highest down (NaN last), the last at (1, 1); the trapezoids between
// consecutive points, |x1 - x0| * ((y0 + y1) * 0.5) added in that order, give the area bit for bit.
double AreaUnderCurve(std::span<const double> scores, std::span<const std::int32_t> labels,
                      const RocPoints& onPoint = {});

}  // namespace redfinch
