// Cross-validation in two passes over the data, whatever the number of folds.
//
// A fold's model depends only on the per-feature counts of the lines it trains on, and those are
// the counts of the whole file minus the fold's own. So the dimension scan also counts the lines
// of every fold, each fold in a table of its own (as many tables as a memory budget allows), and
// each fold then reads just its own lines once more to score them; a fold whose table did not fit
// counts its lines right before. The counts are integers, so the subtraction is exact and every
// fold's model, scores and AUC are bit for bit those of training on the lines outside the fold
// (EvaluateFold). Both passes share the file among threads (data/file_parts.h): the scan cuts the
// file into parts, and each fold is read in pieces of its lines at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/data_scan.h"
#include "data/file_parts.h"
#include "data/line_reader.h"
#include "model/classifier.h"
#include "model/huge_array.h"
#include "model/packed_weights.h"

namespace redfinch {

// Per-feature listing counts of a set of lines that training accepts.
template <typename Count>
struct BasicLineCounts {
  struct Pair {
    Count positive;  // listings in class-1 lines
    Count negative;  // listings in class -1 lines
  };
  CHugeArray<Pair> features;  // both classes of a feature side by side: one cache line
  std::int64_t positiveLines = 0;
  std::int64_t negativeLines = 0;

  // Starts loading the entry of index, which may be any value.
  void Prefetch(std::int32_t index) const noexcept {
    if (static_cast<std::uint32_t>(index) < features.size()) {
      __builtin_prefetch(&features[static_cast<std::uint32_t>(index)], 1);
    }
  }
  // One line of class label (1 or -1) listing indices[0 .. count-1], each with its entry.
  void Add(std::int32_t label, const std::int32_t* indices, std::size_t count) noexcept {
    Pair* const pairs = features.data();
    if (label == 1) {
      ++positiveLines;
      for (std::size_t k = 0; k < count; ++k)
        ++pairs[indices[k]].positive;
    } else {
      ++negativeLines;
      for (std::size_t k = 0; k < count; ++k)
        ++pairs[indices[k]].negative;
    }
  }
};

// The counts of the whole file, or of a fold counted at its turn.
using LineCounts = BasicLineCounts<std::int64_t>;

// The counts of one fold kept by the scan, in a quarter of the memory of LineCounts, as there are
// many: a 16-bit count that passes 65535 goes on from 0, and carries notes each such wrap.
struct FoldCounts : BasicLineCounts<std::uint16_t> {
  static constexpr std::int64_t kCarry = 1 << 16;
  // 2t for a wrap of feature t's class-1 count, 2t + 1 for one of its class -1 count; in
  // increasing order once the scan is done.
  std::vector<std::uint32_t> carries;

  void Add(std::int32_t label, const std::int32_t* indices, std::size_t count) {
    Pair* const pairs = features.data();
    if (label == 1) {
      ++positiveLines;
      for (std::size_t k = 0; k < count; ++k) {
        if (++pairs[indices[k]].positive == 0) {
          carries.push_back(2 * static_cast<std::uint32_t>(indices[k]));
        }
      }
    } else {
      ++negativeLines;
      for (std::size_t k = 0; k < count; ++k) {
        if (++pairs[indices[k]].negative == 0) {
          carries.push_back(2 * static_cast<std::uint32_t>(indices[k]) + 1);
        }
      }
    }
  }
};
// The most listings a fold table takes, which bounds its carries.
inline constexpr std::uint64_t kMostFoldListings = UINT32_MAX;

// Why training refuses a line: the first fault in token order (the label, then each index).
struct LineFault {
  enum class Kind { kBadLabel, kIndexAboveDimension, kNegativeIndex };
  Kind kind = Kind::kBadLabel;
  std::int32_t index = 0;

  bool operator==(const LineFault&) const = default;
  // Stops the program with the message training gives for this fault.
  [[noreturn]] void Raise(std::int64_t dimension) const;
};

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
  LineCounts counts;
  std::optional<LineFault> firstFaultInFold0;
  std::optional<LineFault> firstFaultOutsideFold0;
  bool countsDropped = false;  // the features outgrew the memory; the run must stop for it
  // The folds whose own counts were kept, in fold order; the others count their lines.
  std::vector<KeptFold> keptFolds;
  // When not empty, each fold is read in piecesPerFold pieces at once: piece m of fold i starts
  // at pieces[i * piecesPerFold + m], and the last entry is the end of the last fold.
  std::vector<LineStart> pieces;
  std::size_t piecesPerFold = 1;
};

// Bytes per feature that cross-validation keeps beside the model's own: the file's counts and
// one fold's counts.
inline constexpr std::uint64_t kFoldCountBytesPerFeature = 2 * sizeof(LineCounts::Pair);
// The most memory that the tables of single folds may take; folds beyond it count their lines at
// their turn.
inline constexpr std::uint64_t kFoldCountBudget = std::uint64_t{512} << 20;
// With more folds than this the folds are small, and each is read in one piece.
inline constexpr std::int32_t kMostPiecedFolds = 4096;

// Counts the first lineCount lines as training reads them against dimension; fold 0 holds the
// lines below fold0End.
FileTotals CountFileTotals(const std::string& fileName, std::int64_t lineCount,
                           std::int64_t dimension, std::int64_t fold0End);

// A file cut into parts for the threads of a pass, and the number of each part's first line.
struct FileLayout {
  std::vector<FilePart> parts;
  std::vector<std::int64_t> firstLines;
  std::int64_t lineCount = 0;  // the lines the passes use, from line 0
};

// CountLines, with the parts counted at once; the layout holds parts parts or fewer (SplitFile).
FileLayout LayOutFile(const std::string& fileName, std::size_t parts);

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
// (written by the thread of part 0, for the lines of all parts), and the totals that
// CountFileTotals would give for that dimension (no index can reach it, as the dimension lies
// above every index). Counts that would not fit in memory are dropped instead of allocated.
ScannedFile ScanDimensionWithTotals(const std::string& fileName, const FileLayout& layout,
                                    std::int32_t folds, const ScanSettings& settings);
// The same with the whole file as one part, read by the calling thread.
ScannedFile ScanDimensionWithTotals(const std::string& fileName, std::int64_t lineCount,
                                    std::int32_t folds, MillisecondClock clock = nullptr);

// A fold's model in the layout its scoring wants: CCompactWeights, or CPackedWeights when a class
// has more distinct counts than ids. Built from the file's counts minus the fold's, its tables are
// bit for bit those of BuildFromCounts on the difference, and Predict does the arithmetic of
// CSparrowhawk::Predict in the same order.
class CFoldModel {
 public:
  // Builds from totals - fold, with lineCount as the prior's divisor.
  void Build(const LineCounts& totals, const FoldCounts& fold, std::int64_t lineCount);
  // The same with the fold's counts spread over tables of the size of totals, which are zeroed
  // for the next fold.
  void Build(const LineCounts& totals, std::span<LineCounts> fold, std::int64_t lineCount);

  // Calls score with the weights the model was built in, so that scoring loops are compiled for
  // each layout.
  template <typename Score>
  decltype(auto) Visit(Score&& score) const {
    return byCounts_ ? score(counted_) : score(packed_);
  }
  // The score and label of a line listing indices[0 .. count-1]; an index outside the model
  // counts as absent.
  void Predict(const std::int32_t* indices, std::size_t count, std::int32_t& label,
               double& score) const noexcept {
    Visit([&](const auto& weights) { weights.Predict(indices, count, label, score); });
  }
  // The same model as a CSparrowhawk.
  void CopyTo(CSparrowhawk& model) const {
    Visit([&](const auto& weights) { weights.CopyTo(model); });
  }
  bool ByCounts() const { return byCounts_; }

 private:
  // foldPairs() gives a function that takes t = 0, 1, ... in turn and returns the fold's two
  // counts of feature t; a build may ask for it twice.
  template <typename FoldPairs>
  void BuildWith(const LineCounts& totals, std::int64_t foldPositiveLines,
                 std::int64_t foldNegativeLines, std::int64_t lineCount, FoldPairs&& foldPairs);
  template <typename FoldPair>
  bool BuildByCounts(const LineCounts& totals, std::int64_t positiveLines,
                     std::int64_t negativeLines, std::int64_t lineCount, FoldPair&& foldPair);

  bool byCounts_ = false;
  CCompactWeights counted_;
  CPackedWeights packed_;
};

// Evaluates the folds of one file in order 0, 1, ..., each giving what EvaluateFold gives and
// stopping the program where it would. A fold's lines are read in the pieces the scan placed, a
// thread for each, and the next fold's model is built while a fold's AUC is taken.
class CFoldEvaluator {
 public:
  // Counts the file itself when fold 0 starts; every fold counts its own lines.
  CFoldEvaluator(std::string fileName, std::int64_t lineCount, std::int64_t dimension,
                 std::int32_t folds);
  // Uses totals counted beforehand (ScanDimensionWithTotals), with the folds' tables and pieces.
  CFoldEvaluator(std::string fileName, std::int64_t lineCount, std::int64_t dimension,
                 std::int32_t folds, FileTotals totals);

  // The AUC of the fold; called for folds 0, 1, ... in order.
  double Evaluate(std::int32_t fold);
  // The model of the fold evaluated last.
  const CFoldModel& Model() const { return model_; }

 private:
  void Start();
  // The counts the scan kept for fold, if it did; for folds in increasing order.
  KeptFold* Kept(std::int32_t fold);
  // The counts of the fold's lines [first, last) into countTables_.
  void CountFold(std::int32_t fold, std::int64_t first, std::int64_t last);
  // Scores the lines [first, last) into the three arrays.
  void ScoreFold(std::int32_t fold, std::int64_t first, std::int64_t last,
                 std::vector<double>& scores, std::vector<std::int32_t>& predicted,
                 std::vector<std::int32_t>& labels);
  // Runs work(reader, first line, line count, piece) for each piece of the fold's lines [first,
  // last): at once, each with its own reader, when the scan placed them, else one piece read by
  // reader, which walks the file. A piece that the file ends before stops the program.
  void ForEachPiece(
      std::int32_t fold, std::int64_t first, std::int64_t last, std::optional<LineReader>& reader,
      std::int64_t& readerLine,
      const std::function<bool(LineReader&, std::int64_t, std::int64_t, std::size_t)>& work);

  std::string fileName_;
  std::int64_t lineCount_;
  std::int64_t dimension_;
  std::int32_t folds_;
  std::optional<FileTotals> totals_;
  std::size_t nextKept_ = 0;             // the first of totals_->keptFolds not used yet
  std::vector<LineCounts> countTables_;  // one per piece
  // The scores, predicted labels and labels of the fold's lines.
  std::vector<double> scores_;
  std::vector<std::int32_t> predicted_;
  std::vector<std::int32_t> labels_;
  CFoldModel model_;
  CFoldModel nextModel_;  // the model of fold prebuilt_, built ahead
  std::int32_t prebuilt_ = -1;
  // The readers that walk the file when the folds are read in one piece, and their next lines.
  std::optional<LineReader> countReader_;
  std::optional<LineReader> scoreReader_;
  std::int64_t countReaderLine_ = 0;
  std::int64_t scoreReaderLine_ = 0;
};

}  // namespace redfinch
