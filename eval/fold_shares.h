// Cross-validation with a file's lines shared among processes, each reading a run of lines of its
// own: which processes hold each fold, the counts they pass one another as bytes, and the file's
// counts summed without losing a carry. Nothing here talks to another process; the caller moves
// the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/sparse_line.h"
#include "eval/fold_counts.h"
#include "eval/fold_delta.h"
#include "eval/fold_sums.h"

namespace redfinch {

// The processes whose runs hold lines of [fold.first, fold.last), in file order; runs[r] is the
// lines of process r, numbered in the file. The first of them leads the fold: it merges the fold's
// counts and sums its absent logs once for all of them. None for a fold of no lines.
std::vector<int> HoldersOf(LineRange fold, std::span<const LineRange> runs);

// The fold of folds over lineCount lines that holds line (FoldStart's folds): the last one that
// starts at or before it.
std::int32_t FoldHolding(std::int64_t line, std::int64_t lineCount, std::int32_t folds);

// The lines of run that lie in fold (empty, at fold.first, when none do).
LineRange ShareOf(LineRange fold, LineRange run);

// A fold's counts as bytes, and back. The counts come back exact, the lines of each class too.
std::vector<char> PackDelta(const CFoldDelta& delta);
CFoldDelta UnpackDelta(std::span<const char> bytes);

// What the leader of a fold sends each other holder: the fold's absent sums, and the fold's merged
// counts at the features that holder's own lines list (Restrict), all its lines.
std::vector<char> PackShare(AbsentSums sums, const CFoldDelta& share);
CFoldDelta UnpackShare(std::span<const char> bytes, AbsentSums& sums);

// The counts of merged at the features of part, whose features merged all lists (merged holds
// part's counts and more), with the lines of merged: what a holder of a fold builds its model at.
CFoldDelta Restrict(const CFoldDelta& merged, const CFoldDelta& part);

// Adding the 32-bit counts of several processes' tables element by element, with wrapping, is exact
// wherever every addend is below 2^32 / processes. The features of counts where one is not (either
// class), in increasing order: the union of every process's list is summed exactly instead.
std::vector<std::uint32_t> WideFeatures(const TotalCounts& counts, int processes);
// The exact counts of counts at features (sorted), two a feature: class 1, then class -1. The
// carries of counts must be sorted.
std::vector<std::int64_t> ExactCountsAt(const TotalCounts& counts,
                                        std::span<const std::uint32_t> features);
// Makes summed exact: its pairs are the wrapped sums of every process's pairs, exact at all but
// features, whose exact sums (ExactCountsAt's, added up) are exact; its lines become the given
// ones. Its own carries are dropped first, as the sums replace them.
void MendSummedCounts(TotalCounts& summed, std::span<const std::uint32_t> features,
                      std::span<const std::int64_t> exact, std::int64_t positiveLines,
                      std::int64_t negativeLines);

}  // namespace redfinch
