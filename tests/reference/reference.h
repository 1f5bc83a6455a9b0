// The straightforward forms of what the fast paths do, which the fast paths must match bit for
// bit: a model from counts by the plain formulas, the file's counts line by line, and each fold
// of a cross-validation trained and scored on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "eval/fold_counts.h"
#include "eval/fold_driver.h"
#include "model/classifier.h"

namespace redfinch {

// Per-feature line counts of one class pair.
struct FeatureCounts {
  std::vector<std::int64_t> positive;  // class-1 lines listing each feature (once per listing)
  std::vector<std::int64_t> negative;  // class -1 lines listing each feature
  std::int64_t positiveLines = 0;
  std::int64_t negativeLines = 0;
};

// Fills model from counts: add-one smoothed logs, the two-class mask, the absent sums added in
// index order, prior = positiveLines / lineCount.
void BuildFromCounts(CSparrowhawk& model, const FeatureCounts& counts, std::int64_t lineCount);

// The counts of the first lineCount lines as training reads them against dimension, with the
// first refused line in fold 0 (the lines below fold0End) and outside it; no fold tables.
ScanCounts CountFileTotals(const std::string& fileName, std::int64_t lineCount,
                           std::int64_t dimension, std::int64_t fold0End);

// What the driver of contiguous folds over the whole file starts from when no fold's counts were
// kept: CountFileTotals, and the plan of no pieces.
FoldScan CountedFoldScan(const std::string& fileName, std::int64_t lineCount,
                         std::int64_t dimension, std::int32_t folds);

// The AUC of one fold, trained and scored the plain way: a training pass over the whole file
// skipping the fold, then a scoring pass up to the fold's end.
double EvaluateFold(const std::string& fileName, std::int64_t lineCount, std::int64_t dimension,
                    std::int32_t folds, std::int32_t fold);

// The cross-validation report with every fold counted at its turn (CountFileTotals), the fold
// table printed as the mode prints it.
void CrossValidate(const std::string& fileName, std::int64_t lineCount, std::int64_t dimension,
                   std::int32_t folds);

}  // namespace redfinch
