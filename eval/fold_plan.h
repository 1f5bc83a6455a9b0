// The folds of a cross-validation, fixed once the scan is done: the lines each fold holds, the
// ranks whose runs hold them, where its pieces start, and which folds' counts the scan kept. The
// fold driver and the progress bar both read it; nothing changes it after the scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "data/file_parts.h"
#include "eval/fold_counts.h"
#include "output/invariant.h"

namespace redfinch {

// How the lines of a file are dealt to folds. The rank-th line of a class (from 0, in file order)
// of n lines goes to fold (pi(rank) + offset) mod folds, where pi is a permutation of 0 .. n-1
// chosen by the seed and the class (the identity for seed 0, so that the lines are dealt in turn
// round the folds) and offset is 0 for the positive lines and (positive lines mod folds) for the
// negative ones. Each class so fills the folds in turn from where the other left off: a fold
// holds floor(n / folds) or one more lines of each class, and the folds' sizes differ by one line
// at most.
class CStratifiedDeal {
 public:
  CStratifiedDeal(std::int32_t folds, std::uint64_t seed, ClassLines lines);

  // The fold of the rank-th line of its class.
  std::int32_t FoldOf(bool positive, std::int64_t rank) const noexcept {
    const Class& c = classes_[positive ? 1 : 0];
    REDFINCH_ASSERT(rank >= 0 && rank < c.lines);
    const std::int64_t place = seeded_ ? Permute(c, rank) : rank;
    return static_cast<std::int32_t>((place + c.offset) % folds_);
  }

 private:
  // A class's permutation: a balanced Feistel network over the smallest even number of bits that
  // holds its lines, walked until it lands below them (at most four steps on average).
  struct Class {
    std::int64_t lines = 0;
    std::int64_t offset = 0;
    std::uint64_t key = 0;
    int halfBits = 1;
  };
  static std::int64_t Permute(const Class& c, std::int64_t rank) noexcept;

  std::int32_t folds_;
  bool seeded_;
  Class classes_[2];  // negative, positive
};

// Contiguous folds hold runs of lines, fold i [FoldStart(i), FoldStart(i + 1)); stratified folds
// hold the lines a CStratifiedDeal gives them, all over the file. A single process is a cluster
// of one rank, whose run is the whole file.
struct FoldPlan {
  std::int32_t folds = 1;
  std::int64_t lineCount = 0;   // of the whole file
  std::vector<LineRange> runs;  // the lines of each rank's run, numbered in the file
  int rank = 0;                 // this process's
  // Stratified folds: the deal, and the lines of each class before each part of this rank's run.
  std::optional<CStratifiedDeal> deal;
  std::vector<ClassLines> classesBefore;
  FoldPieces pieces;                    // contiguous folds: where each fold's pieces start
  std::vector<std::int32_t> keptFolds;  // whose counts the scan kept, increasing
  // The memory that the counts of folds counted at their turn may take at once, in one group.
  std::uint64_t countBudget = kFoldCountBudget;

  bool Stratified() const noexcept { return deal.has_value(); }
  LineRange Run() const {
    REDFINCH_ASSERT(static_cast<std::size_t>(rank) < runs.size());
    return runs[static_cast<std::size_t>(rank)];
  }
  // The lines of a contiguous fold.
  LineRange FoldLines(std::int32_t fold) const {
    REDFINCH_ASSERT(!Stratified());
    return {FoldStart(lineCount, folds, fold), FoldStart(lineCount, folds, fold + 1)};
  }
  // The ranks whose runs hold lines of fold, in file order; the first of them leads it. A
  // stratified fold may hold lines of any run, so every rank with lines holds it.
  std::vector<int> Holders(std::int32_t fold) const;
  bool IsKept(std::int32_t fold) const;
  // The count tables a fold's lines are counted in, one for each thread that reads them.
  std::size_t Tables(std::size_t parts) const {
    if (Stratified()) return parts;
    return pieces.starts.empty() ? 1 : pieces.perFold;
  }
  // The bytes the folds read, of a file of bytes bytes, for the progress bar.
  std::int64_t BytesRead(std::int64_t bytes) const;
};

// The memory that the counts of folds counted at their turn may take at once: the scan's budget.
inline std::uint64_t FoldCountBudget(std::int64_t dimension) {
  return kFoldCountBudget + kFoldCountBudgetPerFeature * static_cast<std::uint64_t>(dimension);
}

// The plan of contiguous folds over a whole file read by one process, with the scan's pieces and
// kept folds (none when not given).
FoldPlan PlanOfWholeFile(std::int32_t folds, std::int64_t lineCount, std::int64_t dimension,
                         FoldPieces pieces = {}, const std::vector<KeptFold>& kept = {});

}  // namespace redfinch
