// The one piece of a fold's model that every feature enters: the sums of the absent logs, added
// in index order over all features. Several folds' sums run in one sweep over the features, a
// lane each: every lane is an ordinary sequential sum, so each gives the bits of its own loop.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "eval/sparse_counts.h"

namespace redfinch {

// The folds of one sweep; more folds take more sweeps, which run on threads of their own.
inline constexpr std::size_t kSweepLanes = 20;

// The counts of training on every line outside a fold (the file's counts less the fold's own) at
// the features the fold's lines list, as a sweep leaves them: building the fold's model from them
// need not read the file's counts again. The lines of counts are the fold's own.
struct TrainingCounts {
  CSparseCounts counts;
};

// One fold in a sweep: its own counts and the lines of each class that its training takes.
// spare, when given, is own itself, which the fold needs no more once its model is built: the
// sweep, which reads the file's counts at every feature anyway, may then turn it into the fold's
// training counts (unless the fold has large counts of its own), leaving own empty.
struct SweptFold {
  const CSparseCounts* own = nullptr;
  std::int64_t positiveLines = 0;
  std::int64_t negativeLines = 0;
  CSparseCounts* spare = nullptr;
};

struct AbsentSums {
  double positive = 0.0;
  double negative = 0.0;
};

// What a sweep gives a fold: its absent sums, and its training counts when it made them.
struct SweptSums {
  AbsentSums sums;
  std::optional<TrainingCounts> training;
};

// For each fold, the sums over features t = 0 .. totals.size()-1 in turn of the absent logs of
// the counts totals - own at t, as the builder of a model from counts adds them. totals' carries
// must be sorted. The folds' sweeps share the machine's threads.
std::vector<SweptSums> SumAbsentLogs(const TotalCounts& totals, std::span<const SweptFold> folds);

}  // namespace redfinch
