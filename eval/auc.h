// The area under the ROC curve of a set of scored lines.
#pragma once

#include <cstdint>
#include <span>

namespace redfinch {

// The area under the ROC curve of scores[j] against labels[j] (above 0: positive), scores taken
// from the highest down, a run of equal scores (every NaN among them, lowest of all) as one
// straight segment. Stops the program when the lines lack one of the classes.
double AreaUnderCurve(std::span<const double> scores, std::span<const std::int32_t> labels);

}  // namespace redfinch
