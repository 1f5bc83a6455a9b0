// Cross-validation with folds dealt class by class, for files whose lines come sorted or grouped
// by class: every fold holds each class in the file's proportion, within one line per class.
//
// The fold of a line is a pure function of its class, its rank within its class in file order,
// the seed, the number of folds and the lines of each class, so any part of the file read on any
// thread knows the folds of its lines once it knows how many lines of each class lie before it;
// the dimension scan counts them for each part. As a fold's lines lie all over the file, the
// folds are counted and scored in passes over the whole file, its parts on threads of their own:
// the pass that scores a fold counts the next one, so a run takes one pass per fold and one more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "data/data_scan.h"
#include "data/sparse_line.h"
#include "eval/auc.h"
#include "eval/fold_counts.h"
#include "eval/fold_model.h"
#include "eval/fold_sums.h"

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

// Evaluates the stratified folds of one file in order 0, 1, ..., each giving the AUC of training
// on the lines outside the fold and scoring the fold's lines in file order, bit for bit as
// training on those lines would. A line that training refuses stops the run in fold 0, before any
// fold is scored. Memory: the file's counts, a fold's model and a count table for each part.
class CStratifiedFolds {
 public:
  // totals: of a scan of the file in the parts of layout (ScanDimensionWithTotals with one fold),
  // with the lines of each class in each part; labels: how the file writes its classes.
  CStratifiedFolds(InputFile input, FileLayout layout, std::int64_t dimension, std::int32_t folds,
                   std::uint64_t seed, Labels labels, FileTotals totals);

  // The AUC of the fold, its curve's points to onPoint when given; for folds 0, 1, ... in order.
  double Evaluate(std::int32_t fold, const RocPoints& onPoint = {});
  // The prior and the absent sums of the model of the fold evaluated last, and the scores of its
  // lines in file order.
  double PositivePrior() const { return model_.PositivePrior(); }
  AbsentSums Sums() const { return model_.Sums(); }
  const std::vector<double>& Scores() const { return scores_; }

 private:
  void Start();
  // One pass over the file's parts: scores the lines of scoreFold with model_ into the arrays
  // below, and returns the counts of the lines of countFold.
  template <Labels kLabels>
  CSparseCounts Pass(std::int32_t scoreFold, std::int32_t countFold);

  InputFile input_;
  FileLayout layout_;
  std::int64_t dimension_;
  std::int32_t folds_;
  Labels labels_;
  FileTotals totals_;
  CStratifiedDeal deal_;
  std::vector<ClassLines> before_;   // the lines of each class before each part
  std::vector<CFoldTally> tallies_;  // one per part
  CSparseCounts own_;                // the counts of the fold to be evaluated next
  CFoldWeights model_;
  // The scores, predicted labels and labels of the fold's lines, reused from fold to fold.
  std::vector<double> scores_;
  std::vector<std::int32_t> predicted_;
  std::vector<std::int32_t> trueLabels_;
};

}  // namespace redfinch
