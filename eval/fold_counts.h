// The counting side of cross-validation. A fold's model depends only on the per-feature counts
// of the lines it trains on, and those are the counts of the whole file minus the fold's own. So
// the dimension scan also counts the lines of every fold, each fold in a table of its own (as many
// tables as a memory budget allows), and the folds then read only their own lines once more to
// score them; a fold whose table did not fit counts its lines right before. The counts are
// integers, so the subtraction is exact and every fold's model is bit for bit that of training
// on the lines outside the fold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/data_scan.h"
#include "data/file_parts.h"
#include "model/count_table.h"
#include "model/training.h"

namespace redfinch {

// Fold i is [FoldStart(i), FoldStart(i + 1)); the last fold always ends at the last line, so no
// line is left untested.
std::int64_t FoldStart(std::int64_t lineCount, std::int32_t folds, std::int32_t fold);

// The counts of the whole file, and of a fold counted at its turn: 64 bits, nothing wraps.
using WideCounts = CCountTable<std::int64_t>;
// The counts of one fold kept by the scan, in a quarter of the memory, as there are many.
using FoldCounts = CCountTable<std::uint16_t>;
// The most listings a fold table takes, which bounds its carries.
inline constexpr std::uint64_t kMostFoldListings = UINT32_MAX;

// Where a run of lines starts in the file: the number of its first line and that line's byte
// offset, -1 when the file ended before it.
struct LineStart {
  std::int64_t line = 0;
  std::int64_t offset = -1;
};

// A fold whose counts the scan kept in a table of its own.
struct KeptFold {
  std::int32_t fold = 0;
  FoldCounts counts;
};

// What the counting pass learns about the whole file. A refused line counts nowhere: training
// stops at it, in the first fold that trains on it, and only the first such line of each side of
// fold 0 can ever be met (a fault outside fold 0 stops fold 0, one inside stops fold 1).
struct FileTotals {
  WideCounts counts;
  std::optional<LineFault> firstFaultInFold0;
  std::optional<LineFault> firstFaultOutsideFold0;
  bool countsDropped = false;  // the features outgrew the memory; the run must stop for it
  // The folds whose own counts were kept, in fold order, carries sorted; the others count their
  // lines.
  std::vector<KeptFold> keptFolds;
  // When not empty, each fold is read in piecesPerFold pieces at once: piece m of fold i starts
  // at pieces[i * piecesPerFold + m], and the last entry is the end of the last fold.
  std::vector<LineStart> pieces;
  std::size_t piecesPerFold = 1;
};

// Bytes per feature that cross-validation keeps beside the model's own: the file's counts and
// one fold's counts.
inline constexpr std::uint64_t kFoldCountBytesPerFeature = 2 * sizeof(WideCounts::Pair);
// The most memory that the tables of single folds may take; folds beyond it count their lines at
// their turn.
inline constexpr std::uint64_t kFoldCountBudget = std::uint64_t{512} << 20;
// With more folds than this the folds are small, and each is read in one piece.
inline constexpr std::int32_t kMostPiecedFolds = 4096;

struct ScanSettings {
  std::size_t piecesPerFold = 1;  // the threads that read each fold
  std::uint64_t foldCountBudget = kFoldCountBudget;
  MillisecondClock clock = nullptr;
};

struct ScannedFile {
  std::int64_t dimension = 1;
  FileTotals totals;  // the counts sized to the dimension
};

// ScanDimension and the counts of the file and of its folds in one pass that reads each token
// once, a thread for each part of the layout: the same dimension, progress lines in the same form
// (written by the calling thread, for the lines of all parts), and the counts of every line that
// training against that dimension takes (no index can reach it, as the dimension lies above
// every index). Counts that would not fit in memory are dropped instead of allocated.
ScannedFile ScanDimensionWithTotals(const std::string& fileName, const FileLayout& layout,
                                    std::int32_t folds, const ScanSettings& settings);
// The same with the whole file as one part, read by the calling thread.
ScannedFile ScanDimensionWithTotals(const std::string& fileName, std::int64_t lineCount,
                                    std::int32_t folds, MillisecondClock clock = nullptr);

}  // namespace redfinch
