// A fold's model: the weights of training on every line outside the fold, built from the file's
// counts minus the fold's own, bit for bit those of that training.
#pragma once

#include <cstdint>
#include <span>

#include "eval/fold_counts.h"
#include "model/weights.h"

namespace redfinch {

// Builds from totals - fold, with lineCount as the prior's divisor; the fold's carries sorted.
void BuildFoldWeights(CWeights& weights, const WideCounts& totals, const FoldCounts& fold,
                      std::int64_t lineCount);
// The same with the fold's counts spread over tables of the size of totals, which are cleared
// for the next fold.
void BuildFoldWeights(CWeights& weights, const WideCounts& totals, std::span<WideCounts> fold,
                      std::int64_t lineCount);

}  // namespace redfinch
