// The pass of stratified cross-validation: stratified folds lie all over the file, so each pass
// reads a rank's whole run, a thread for each part of it, and scores the lines of one fold while it
// counts those of the next, so that each fold takes one pass.
#pragma once

#include <cstdint>
#include <vector>

#include "data/rank_lines.h"
#include "data/sparse_line.h"
#include "eval/fold_model.h"
#include "eval/fold_plan.h"
#include "eval/line_scorer.h"
#include "eval/sparse_counts.h"

namespace redfinch {

// A fold number that takes no line.
inline constexpr std::int32_t kNoFold = -2;

// The folds of one pass: the one whose lines it scores, and the one whose lines it counts.
struct PassFolds {
  std::int32_t scored = kNoFold;
  std::int32_t counted = kNoFold;
};

// One pass over the parts of the run lines, whose folds plan deals: scores the lines of
// folds.scored with model into scored (the parts' lines in file order) and returns the counts of
// the lines of folds.counted, each part counted in its own table of tallies (sized to the
// dimension, and left empty again). A run that ends before its lines stops the program with
// "Couldn't read file (<name>).".
CSparseCounts ScoreAndCountStratified(const RankLines& lines, const FoldPlan& plan,
                                      std::int64_t dimension, Labels labels,
                                      const CFoldWeights& model, PassFolds folds,
                                      std::vector<CFoldTally>& tallies, ScoredLines& scored);

}  // namespace redfinch
