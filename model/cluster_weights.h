// A model's weights shared among the ranks of a cluster.
#pragma once

#include "cluster/cluster.h"
#include "model/weights.h"

namespace redfinch {

// The first rank's weights, as they are, on every rank: their shape, then each table. Every rank
// calls it.
void BroadcastWeights(CWeights& model, ICluster& cluster);

}  // namespace redfinch
