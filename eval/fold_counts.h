// The counting side of cross-validation. A fold's model depends only on the per-feature counts
// of the lines it trains on, and those are the counts of the whole file minus the fold's own. So
// the dimension scan also counts the lines of every fold, sparsely: the features a fold's lines
// list, each with its counts (eval/sparse_counts.h), kept for as many folds as a memory budget
// allows; the file's totals are the sum of them all. A fold not kept counts its lines at its turn.
// The counts are integers, so the subtraction is exact and every fold's model is bit for bit that
// of training on the lines outside the fold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/data_scan.h"
#include "data/file_parts.h"
#include "eval/sparse_counts.h"
#include "model/training.h"

namespace redfinch {

// Fold i is [FoldStart(i), FoldStart(i + 1)); the last fold always ends at the last line, so no
// line is left untested.
std::int64_t FoldStart(std::int64_t lineCount, std::int32_t folds, std::int32_t fold);
// The fold that holds line: the last one that starts at or before it (empty folds start where
// the next one does).
std::int32_t FoldOf(std::int64_t line, std::int64_t lineCount, std::int32_t folds);

// Where a run of lines starts in the file: the number of its first line and that line's byte
// offset, -1 when the file ended before it.
struct LineStart {
  std::int64_t line = 0;
  std::int64_t offset = -1;
};

// Lines of each class.
struct ClassLines {
  std::int64_t positive = 0;
  std::int64_t negative = 0;
};

// A fold whose counts the scan kept.
struct KeptFold {
  std::int32_t fold = 0;
  CSparseCounts own;
};

// What the counting pass counted in the file. A refused line counts nowhere: training stops at
// it, in the first fold that trains on it, and only the first such line of each side of fold 0
// can ever be met (a fault outside fold 0 stops fold 0, one inside stops fold 1).
struct ScanCounts {
  TotalCounts counts;  // carries sorted
  std::optional<LineFault> firstFaultInFold0;
  std::optional<LineFault> firstFaultOutsideFold0;
  bool countsDropped = false;  // the features outgrew the memory; the run must stop for it
  // The folds whose own counts were kept, in fold order; the others count their lines.
  std::vector<KeptFold> keptFolds;
  // The tables the scan counted folds in, empty again, one for each piece of a fold: the folds
  // that were not kept count their lines in them.
  std::vector<CFoldTally> tallies;
};

// Where the pieces of each fold start. When starts is not empty, each fold is read in perFold
// pieces at once: piece m of fold i starts at starts[i * perFold + m], and the last entry is the
// end of the last fold.
struct FoldPieces {
  std::vector<LineStart> starts;
  std::size_t perFold = 1;
};

// Bytes per feature that cross-validation keeps: the file's counts, the entries of a fold's
// weights, and a fold's counts as its lines are read (one table for each thread that reads a
// piece of it, and a bit).
inline constexpr std::uint64_t kFoldCountBytesPerFeature =
    sizeof(TotalCounts::Pair) + sizeof(std::uint32_t);
inline constexpr std::uint64_t kFoldTallyBytesPerFeature = sizeof(CCountTable<std::uint16_t>::Pair);
// What a run of cross-validation with so many threads keeps per feature.
inline constexpr std::uint64_t FoldBytesPerFeature(std::size_t threads) {
  return kFoldCountBytesPerFeature + threads * kFoldTallyBytesPerFeature + 1;
}
// The memory that the kept counts of folds may take: this much, and as many bytes per feature of
// the file.
inline constexpr std::uint64_t kFoldCountBudget = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kFoldCountBudgetPerFeature = 4;
// With more folds than this the folds are small, and each is read in one piece.
inline constexpr std::int32_t kMostPiecedFolds = 4096;

struct ScanSettings {
  std::size_t piecesPerFold = 1;  // the threads that read each fold
  std::uint64_t foldCountBudget = kFoldCountBudget;
  std::uint64_t foldCountBudgetPerFeature = kFoldCountBudgetPerFeature;
  MillisecondClock clock = nullptr;
  Labels labels = Labels::kMinusOneOne;  // how the file writes its classes
};

struct ScannedFile {
  std::int64_t dimension = 1;
  ScanCounts counts;  // sized to the dimension
  FoldPieces pieces;
  // The lines of label 1 and of label -1 in each part of the scan's layout, in file order.
  std::vector<ClassLines> partClasses;
};

// ScanDimension and the counts of the file and of its folds in one pass that reads each token
// once, a thread for each part of the layout: the same dimension, progress lines in the same form
// (written by the calling thread, for the lines of all parts), and the counts of every line that
// training against that dimension takes (no index can reach it, as the dimension lies above
// every index). Counts that would not fit in memory are dropped instead of allocated. The layout
// may cover a run of a larger file alone: its parts' first lines numbered in the file and its line
// count the file's, so that the run's lines fall in the file's folds (a cluster's ranks scan their
// runs so); the pieces and faults are then those of the run's lines.
ScannedFile ScanDimensionWithTotals(const InputFile& input, const FileLayout& layout,
                                    std::int32_t folds, const ScanSettings& settings);
// The same with the whole file as one part, read by the calling thread.
ScannedFile ScanDimensionWithTotals(const InputFile& input, std::int64_t lineCount,
                                    std::int32_t folds, MillisecondClock clock = nullptr);

}  // namespace redfinch
