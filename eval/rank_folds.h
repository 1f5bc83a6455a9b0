// Cross-validation with a file's lines shared among processes, each reading a run of lines of its
// own: which processes hold each fold, the counts they pass one another as bytes, and the file's
// counts summed without losing a carry. Nothing here talks to another process; the caller moves
// the bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/sparse_line.h"
#include "eval/fold_counts.h"
#include "eval/fold_sums.h"
#include "eval/sparse_counts.h"

namespace redfinch {

// The processes whose runs hold lines of [fold.first, fold.last), in file order; runs[r] is the
// lines of process r, numbered in the file. The first of them leads the fold: it merges the fold's
// counts and sums its absent logs once for all of them. None for a fold of no lines.
std::vector<int> HoldersOf(LineRange fold, std::span<const LineRange> runs);

// The lines of run that lie in fold (empty, at fold.first, when none do).
LineRange ShareOf(LineRange fold, LineRange run);

// A fold's counts as bytes, and back. The counts come back exact, the lines of each class too.
std::vector<char> EncodeCounts(const CSparseCounts& delta);
CSparseCounts DecodeCounts(std::span<const char> bytes);

// What the leader of a fold sends each other holder: the fold's absent sums, and the fold's merged
// counts at the features that holder's own lines list (Restrict), all its lines.
std::vector<char> EncodeHolderCounts(AbsentSums sums, const CSparseCounts& share);
CSparseCounts DecodeHolderCounts(std::span<const char> bytes, AbsentSums& sums);

// The counts of merged at the features of part, whose features merged all lists (merged holds
// part's counts and more), with the lines of merged: what a holder of a fold builds its model at.
CSparseCounts Restrict(const CSparseCounts& merged, const CSparseCounts& part);

// One process's exact counts of a feature that may not be summed as 32 bits.
struct WideCount {
  std::uint32_t feature = 0;
  std::int64_t positive = 0;
  std::int64_t negative = 0;
};

// The 32-bit counts of several processes, added feature by feature with wrapping, sum exactly
// wherever every addend is below 2^32 / processes. Writes the low 32 bits of the counts of features
// first .. first + n - 1 to pairs[0 .. n), reading them from count (exact counts of features in
// increasing order, asked for once each, as CCountTable::CReader gives them), and appends to wide
// the exact counts of the features where one is not below that (either class).
template <typename Count>
void TakeForSum(Count& count, std::size_t first, std::size_t n, int processes,
                TotalCounts::Pair* pairs, std::vector<WideCount>& wide) {
  const std::int64_t least = ((std::int64_t{1} << 32) + processes - 1) / std::max(processes, 1);
  for (std::size_t j = 0; j < n; ++j) {
    const auto [positive, negative] = count(first + j);
    pairs[j] = {static_cast<std::uint32_t>(positive), static_cast<std::uint32_t>(negative)};
    if (positive >= least || negative >= least) {
      wide.push_back({static_cast<std::uint32_t>(first + j), positive, negative});
    }
  }
}

// Makes summed exact, whose pairs hold the wrapped sums of every process's pairs from TakeForSum:
// wide holds every process's wide counts, in any order. At a wide feature the processes that did
// not list it add up to less than 2^32, which the wrapped sum less the listed ones' low bits
// gives. Drops summed's own carries first, and sets its lines.
void MendSummedCounts(TotalCounts& summed, std::vector<WideCount> wide, std::int64_t positiveLines,
                      std::int64_t negativeLines);

}  // namespace redfinch
