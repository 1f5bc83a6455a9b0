// A cluster of 1 to 7 ranks in one process, each rank a thread, for unit tests of the code that
// runs on every rank of a cluster: collectives meet at a barrier, messages wait in mailboxes.
#pragma once

#include <functional>

#include "cluster/cluster.h"

namespace redfinch {

// Runs work(cluster) on each of ranks threads, each with its own rank of one cluster, and waits for
// them all; then rethrows the exception of the lowest rank that threw one. The ranks must call the
// same collectives in the same order, as the ranks of an MPI run must.
void RunOnRanks(int ranks, const std::function<void(ICluster& cluster)>& work);

}  // namespace redfinch
