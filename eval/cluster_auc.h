// The area under the ROC curve of scored lines spread over the ranks of a cluster.
#pragma once

#include <cstdint>
#include <span>

#include "cluster/cluster.h"
#include "eval/auc.h"

namespace redfinch {

// The area under the curve of every rank's scores against its labels (above 0: positive), on the
// first rank: bit for bit what AreaUnderCurve gives for all the ranks' lines together, and the same
// points to onPoint (on the first rank alone; given on every rank or on none), without gathering
// the lines. Every rank calls it. Stops the run when the lines lack one of the classes.
double AreaUnderCurveOnCluster(std::span<const double> scores, std::span<const std::int32_t> labels,
                               ICluster& cluster, const RocPoints& onPoint = {});

}  // namespace redfinch
