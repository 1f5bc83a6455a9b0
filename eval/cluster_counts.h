// The counts of training lines spread over the ranks of a cluster, added up on the first rank.
#pragma once

#include <cstdint>

#include "cluster/cluster.h"
#include "data/rank_lines.h"
#include "eval/sparse_counts.h"
#include "model/training.h"

namespace redfinch {

// Adds up every rank's counts of features 0 .. dimension-1 (read in turn from reader, or all 0
// where reader is null) and lines of each class into counts on the first rank, 8 bytes a feature
// as a single run keeps them; the other ranks' counts are left empty. The low 32 bits travel a
// piece at a time, summed on the way; the few counts large enough to wrap the sum travel whole,
// and mend it. Every rank calls it, once it has counted its lines.
void SumCountsIntoFirst(FeatureCountReader* reader, std::int64_t dimension,
                        std::int64_t positiveLines, std::int64_t negativeLines, TotalCounts& counts,
                        ICluster& cluster);

// The counts of the lines [first, last) of the file (by their numbers in the file), added up on
// the first rank into counts as SumCountsIntoFirst does: a rank counts the lines of its own run
// that lie in the range. Training's faults stop the count as they stop training. labels: how the
// file writes its classes.
void SumCountsOnFirst(const RankLines& lines, std::int64_t first, std::int64_t last,
                      std::int64_t dimension, Labels labels, TotalCounts& counts,
                      ICluster& cluster);

}  // namespace redfinch
