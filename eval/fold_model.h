// A fold's model: the weights of training on every line outside the fold, from the file's counts
// minus the fold's own. Scoring the fold reads the model only at the features the fold's lines
// list, which are the features of its own counts, so only those are built: a fold costs time in
// proportion to its lines, not to the features of the whole file. The sums that cover every
// feature come from a sweep (eval/fold_sums.h). The logs, the mask, the prior and the scoring
// kernel are those of the weights core, so the scores are bit for bit those of training.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/huge_array.h"
#include "eval/fold_sums.h"
#include "eval/sparse_counts.h"
#include "model/weight_layouts.h"
#include "model/weights.h"

namespace redfinch {

class CFoldWeights {
 public:
  // The weights at the features own lists (every other feature keeps what an earlier fold left
  // there, which this fold's scoring never reads), with the absent sums of the sweep and
  // lineCount as the prior's divisor.
  void Build(const TotalCounts& totals, const CSparseCounts& own, std::int64_t lineCount,
             AbsentSums sums) {
    BuildAt(totals, own, false, lineCount, sums);
  }
  // The same from the fold's training counts, which a sweep left (the file's counts less own).
  void Build(const TotalCounts& totals, const TrainingCounts& training, std::int64_t lineCount,
             AbsentSums sums) {
    BuildAt(totals, training.counts, true, lineCount, sums);
  }

  // Takes zeroed as the memory of its entries, when it has none yet: a table that the scan has
  // done with saves the fresh pages.
  void ReuseTable(CHugeArray<std::uint32_t> zeroed) {
    if (entries_.data() != nullptr) return;
    entries_ = std::move(zeroed);
    zeroed_ = true;
  }

  std::size_t size() const noexcept { return dimension_; }
  // Whether the count ids held every distinct count of the fold's features.
  bool IsCompact() const noexcept { return compact_; }
  double PositivePrior() const noexcept { return positivePrior_; }
  AbsentSums Sums() const noexcept { return sums_; }

  // Calls score with a view of the weights, as CWeights::Visit does: Prefetch(slot) and
  // Predict(slotAt, count, label, score).
  template <typename Score>
  decltype(auto) Visit(Score&& score) const {
    if (compact_) {
      return score(CompactView{
          {start_, 0.0}, entries_.data(), positivePairs_.data(), negativePairs_.data()});
    }
    return score(IndirectView{{start_, 0.0}, entries_.data(), logs_.data()});
  }

 private:
  // Builds at the features counts lists, which hold the fold's own counts, or its training counts.
  void BuildAt(const TotalCounts& totals, const CSparseCounts& counts, bool training,
               std::int64_t lineCount, AbsentSums sums);

  // A fold's features from which two threads build its weights, and the ids of each one's half.
  static constexpr std::size_t kTwoBuilders = std::size_t{1} << 16;
  static constexpr std::size_t kHalfPairs = CWeights::kMostPairs / 2;

  // For counts too varied for the ids: an indirect entry per feature (the place of its four logs,
  // and whether it takes part).
  struct IndirectView : ScoringView<IndirectView> {
    const std::uint32_t* entries;
    const FeatureLogs* logs;

    void Prefetch(std::uint32_t slot) const noexcept { __builtin_prefetch(&entries[slot]); }
    bool Find(std::uint32_t slot, FeatureLogs& w) const noexcept {
      const std::uint32_t entry = entries[slot];
      if (!CompactEntry::TakesPart(entry)) return false;
      w = logs[CompactEntry::PlaceOf(entry)];
      return true;
    }
  };

  bool compact_ = true;
  std::size_t dimension_ = 0;
  CHugeArray<std::uint32_t> entries_;  // one per feature and one, taking no part, after them
  bool zeroed_ = false;                // entries_ is all zero, whatever its size
  std::vector<CWeights::Pair> positivePairs_;
  std::vector<CWeights::Pair> negativePairs_;
  std::vector<FeatureLogs> logs_;
  double positivePrior_ = 0.0;
  AbsentSums sums_;
  ScoreStart start_;
};

}  // namespace redfinch
