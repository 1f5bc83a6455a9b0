// The modes run on a cluster: the same command line and the same output as a single process, with
// the file's lines shared among the ranks.
#pragma once

#include "cluster/cluster.h"

namespace redfinch {

// Scans the command line and runs its mode on every rank; returns the exit status.
int RunProgramOnCluster(int argc, const char* const* argv, ICluster& cluster);

}  // namespace redfinch
