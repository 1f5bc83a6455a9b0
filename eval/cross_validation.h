// Cross-validation in a fixed number of passes over the data, whatever the number of folds.
//
// A fold's model depends only on the per-feature counts of the lines it trains on, and those are
// the counts of the whole file minus the fold's own. So one pass counts the whole file, and each
// fold then reads just its own lines twice: once to count them, once to score them. The counts
// are integers, so the subtraction is exact and every fold's model, scores and AUC are bit for
// bit those of training on the lines outside the fold (EvaluateFold).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "data/data_scan.h"
#include "data/line_reader.h"
#include "model/classifier.h"
#include "model/huge_pages.h"

namespace redfinch {

// A zero-filled array of a trivial type that the kernel may back with huge pages. The count and
// weight tables are read and written at random, and on small pages nearly every access to a
// large table would also miss the TLB.
template <typename T>
class CHugeArray {
 public:
  std::size_t size() const noexcept { return size_; }
  T& operator[](std::size_t i) noexcept { return data_.get()[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_.get()[i]; }
  T* data() noexcept { return data_.get(); }
  const T* data() const noexcept { return data_.get(); }

  // Keeps the first min(size, n) elements; the others are zero.
  void Resize(std::size_t n);

 private:
  struct Free {
    void operator()(T* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<T, Free> data_;
  std::size_t size_ = 0;
};

template <typename T>
void CHugeArray<T>::Resize(std::size_t n) {
  // Huge pages need their alignment; small arrays are not worth it.
  const std::size_t alignment = n * sizeof(T) >= (std::size_t{4} << 20) ? std::size_t{2} << 20 : 64;
  const std::size_t bytes = (n * sizeof(T) + alignment - 1) / alignment * alignment;
  std::unique_ptr<T, Free> fresh(static_cast<T*>(std::aligned_alloc(alignment, bytes)));
  if (n > 0 && fresh == nullptr) throw std::bad_alloc();
  AdviseHugePages(fresh.get(), bytes);
  const std::size_t kept = std::min(n, size_);
  if (kept > 0) std::memcpy(fresh.get(), data_.get(), kept * sizeof(T));
  if (n > kept) std::memset(fresh.get() + kept, 0, (n - kept) * sizeof(T));
  data_ = std::move(fresh);
  size_ = n;
}

// Per-feature listing counts of a set of lines that training accepts.
struct LineCounts {
  struct Pair {
    std::int64_t positive;  // listings in class-1 lines
    std::int64_t negative;  // listings in class -1 lines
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
  void Add(std::int32_t label, const std::int32_t* indices, std::size_t count) noexcept;
};

// Why training refuses a line: the first fault in token order (the label, then each index).
struct LineFault {
  enum class Kind { kBadLabel, kIndexAboveDimension, kNegativeIndex };
  Kind kind = Kind::kBadLabel;
  std::int32_t index = 0;

  bool operator==(const LineFault&) const = default;
  // Stops the program with the message training gives for this fault.
  [[noreturn]] void Raise(std::int64_t dimension) const;
};

// What the counting pass learns about the whole file. A refused line counts nowhere: training
// stops at it, in the first fold that trains on it, and only the first such line of each side of
// fold 0 can ever be met (a fault outside fold 0 stops fold 0, one inside stops fold 1).
struct FileTotals {
  LineCounts counts;
  std::optional<LineFault> firstFaultInFold0;
  std::optional<LineFault> firstFaultOutsideFold0;
  bool countsDropped = false;  // the features outgrew the memory; the run must stop for it
};

// Bytes per feature that cross-validation keeps beside the model's own: the file's counts and
// one fold's counts.
inline constexpr std::uint64_t kFoldCountBytesPerFeature = 2 * sizeof(LineCounts::Pair);

// Counts the first lineCount lines as training reads them against dimension; fold 0 holds the
// lines below fold0End.
FileTotals CountFileTotals(const std::string& fileName, std::int64_t lineCount,
                           std::int64_t dimension, std::int64_t fold0End);

struct ScannedFile {
  std::int64_t dimension = 1;
  FileTotals totals;  // sized to the largest counted index + 1 or more, not to dimension
};

// ScanDimension and CountFileTotals in one pass that reads each token once: the same dimension,
// the same progress lines at the same moments, and the totals that CountFileTotals would give
// for that dimension (no index can reach it, as the dimension lies above every index). Counts
// that would not fit in memory are dropped instead of allocated.
ScannedFile ScanDimensionWithTotals(const std::string& fileName, std::int64_t lineCount,
                                    std::int64_t fold0End, MillisecondClock clock = nullptr);

// A fold's model in the layout its scoring wants: the four logs of a feature side by side, so
// that scoring a listed feature touches one cache line instead of four. Built from the file's
// counts minus the fold's, its tables are bit for bit those of BuildFromCounts on the difference,
// and Predict does the arithmetic of CSparrowhawk::Predict in the same order.
class CFoldModel {
 public:
  // Builds from totals - fold, with lineCount as the prior's divisor, and zeroes fold for the
  // next one. Both have the same size.
  void Build(const LineCounts& totals, LineCounts& fold, std::int64_t lineCount);
  // The score and label of a line listing indices[0 .. count-1]; an index outside the model
  // counts as absent.
  void Predict(const std::int32_t* indices, std::size_t count, std::int32_t& label,
               double& score) const noexcept;
  // Starts loading what Predict reads for index, which may be any value.
  void Prefetch(std::int32_t index) const noexcept {
    if (static_cast<std::uint32_t>(index) < weights_.size()) {
      __builtin_prefetch(&weights_[static_cast<std::uint32_t>(index)]);
    }
  }
  // The same model as a CSparrowhawk.
  void CopyTo(CSparrowhawk& model) const;

 private:
  struct alignas(32) Weights {
    double presentPos;
    double absentPos;
    double presentNeg;
    double absentNeg;
  };
  bool Masked(std::size_t t) const noexcept { return (mask_[t / 64] >> (t % 64)) & 1; }

  CHugeArray<Weights> weights_;
  std::vector<std::uint64_t> mask_;  // bit t: feature t takes part in scoring
  double positivePrior_ = 0.0;
  double logPrior_ = 0.0;       // ln p, as scoring starts from it
  double logComplement_ = 0.0;  // ln (1 - p)
  double sumLogAbsentPos_ = 0.0;
  double sumLogAbsentNeg_ = 0.0;
};

// Evaluates the folds of one file in order 0, 1, ..., each giving what EvaluateFold gives and
// stopping the program where it would. Two readers walk the file once each, fold after fold:
// one counts a fold's lines, the other scores them right after.
class CFoldEvaluator {
 public:
  // Counts the file itself when fold 0 starts.
  CFoldEvaluator(std::string fileName, std::int64_t lineCount, std::int64_t dimension,
                 std::int32_t folds);
  // Uses totals counted beforehand (ScanDimensionWithTotals).
  CFoldEvaluator(std::string fileName, std::int64_t lineCount, std::int64_t dimension,
                 std::int32_t folds, FileTotals totals);

  // The AUC of the fold; called for folds 0, 1, ... in order.
  double Evaluate(std::int32_t fold);

 private:
  void Start();
  void CountFold(std::int64_t lines);
  // The next line of reader, as a view, with room for its indices in indices_.
  std::string_view NextLine(LineReader& reader);

  std::string fileName_;
  std::int64_t lineCount_;
  std::int64_t dimension_;
  std::int32_t folds_;
  std::optional<FileTotals> totals_;
  LineCounts foldCounts_;
  CFoldModel model_;
  std::optional<LineReader> countReader_;
  std::optional<LineReader> scoreReader_;
  std::vector<std::int32_t> indices_;
};

// Prints the header, one row per fold as foldAuc(0), foldAuc(1), ... come in, and the summary
// (or only "mean,deviation" when quiet).
void PrintCrossValidation(std::int32_t folds, const std::function<double(std::int32_t)>& foldAuc);

}  // namespace redfinch
