// The counts of one fold's own lines, kept where they are not 0. A fold's model differs from the
// whole file's only at the features its lines list, so this is all of a fold that cross-validation
// keeps: the totals minus these counts are the counts of training on every line outside the fold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "data/huge_array.h"
#include "data/huge_pages.h"
#include "model/count_table.h"

namespace redfinch {

// The whole file's counts: 32 bits a count, exact past that through the table's carries.
using TotalCounts = CCountTable<std::uint32_t>;

// The features a run of lines lists, in increasing order, each with its counts in those lines.
class CSparseCounts {
 public:
  // The counts of a marked entry.
  struct Exact {
    std::int64_t positive;
    std::int64_t negative;
  };
  // Both counts of an entry whose counts are kept apart, in order (exact_).
  static constexpr std::uint16_t kMarked = UINT16_MAX;

  // Counts that 16 bits hold sit in the entry; larger ones in exact_, the entry marked.
  struct Entry {
    std::uint32_t feature;
    std::uint16_t positive;
    std::uint16_t negative;
  };

  CSparseCounts() = default;
  // Entries in the memory of arena.
  explicit CSparseCounts(std::shared_ptr<CHugePageArena> arena)
      : entries_(CHugePageAllocator<Entry>(std::move(arena))) {}

  void Reserve(std::size_t features) { entries_.reserve(features); }
  // Appends a feature above every one so far.
  void Append(std::uint32_t feature, std::int64_t positive, std::int64_t negative) {
    REDFINCH_ASSERT(entries_.empty() || feature > entries_.back().feature);
    if (positive < kMarked && negative < kMarked) {
      entries_.push_back(
          {feature, static_cast<std::uint16_t>(positive), static_cast<std::uint16_t>(negative)});
      return;
    }
    entries_.push_back({feature, kMarked, kMarked});
    exact_.push_back({positive, negative});
  }

  // Calls visit(feature, positive, negative) for every feature in increasing order.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    const Exact* exact = exact_.data();
    for (const Entry& entry : entries_) {
      if (entry.positive == kMarked && entry.negative == kMarked) {
        visit(entry.feature, exact->positive, exact->negative);
        ++exact;
      } else {
        visit(entry.feature, std::int64_t{entry.positive}, std::int64_t{entry.negative});
      }
    }
  }

  // The same, calling ahead(feature) for the feature kAhead places further on first, so that
  // visit finds what it reads about that feature in the cache.
  template <typename Visit, typename Ahead>
  void ForEach(Visit&& visit, Ahead&& ahead) const {
    constexpr std::size_t kAhead = 16;
    const Exact* exact = exact_.data();
    const std::size_t count = entries_.size();
    for (std::size_t j = 0; j < count; ++j) {
      if (j + kAhead < count) ahead(entries_[j + kAhead].feature);
      const Entry& entry = entries_[j];
      if (entry.positive == kMarked && entry.negative == kMarked) {
        visit(entry.feature, exact->positive, exact->negative);
        ++exact;
      } else {
        visit(entry.feature, std::int64_t{entry.positive}, std::int64_t{entry.negative});
      }
    }
  }

  // A reader that walks the features in order, for merging several at once.
  class CCursor {
   public:
    explicit CCursor(const CSparseCounts& delta)
        : entry_(delta.entries_.data()),
          end_(delta.entries_.data() + delta.entries_.size()),
          exact_(delta.exact_.data()) {}
    CCursor(const Entry* entry, const Entry* end, const Exact* exact)
        : entry_(entry), end_(end), exact_(exact) {}
    bool Done() const noexcept { return entry_ == end_; }
    // The feature under the cursor; UINT32_MAX once done.
    std::uint32_t Feature() const noexcept { return entry_ == end_ ? UINT32_MAX : entry_->feature; }
    // The counts under the cursor, then on to the next feature.
    std::pair<std::int64_t, std::int64_t> Take() noexcept {
      const Entry& entry = *entry_++;
      if (entry.positive == kMarked && entry.negative == kMarked) {
        const Exact& exact = *exact_++;
        return {exact.positive, exact.negative};
      }
      return {entry.positive, entry.negative};
    }

   private:
    const Entry* entry_;
    const Entry* end_;
    const Exact* exact_;
  };

  // The feature of entry k, below size().
  std::uint32_t FeatureAt(std::size_t k) const noexcept { return entries_[k].feature; }
  // A cursor at the first feature at or above from.
  CCursor CursorAt(std::uint32_t from) const;

  std::size_t size() const noexcept { return entries_.size(); }
  // The largest feature; only for a delta that is not empty.
  std::uint32_t Last() const noexcept { return entries_.back().feature; }
  bool empty() const noexcept { return entries_.empty(); }
  // The memory it holds.
  std::size_t Bytes() const noexcept {
    return entries_.capacity() * sizeof(Entry) + exact_.capacity() * sizeof(Exact);
  }
  void ShrinkToFit() {
    entries_.shrink_to_fit();
    exact_.shrink_to_fit();
  }

  // For a sweep that turns these counts into a fold's training counts (eval/fold_sums.h), on
  // counts with no large ones: the entries, whose counts it replaces in order, marking those too
  // large for an entry; then the counts of the marked ones, in order.
  bool HasLargeCounts() const noexcept { return !exact_.empty(); }
  Entry* Entries() noexcept { return entries_.data(); }
  void ReplaceLargeCounts(std::vector<Exact> large) { exact_ = std::move(large); }
  static constexpr std::int64_t kMostInEntry = kMarked - 1;

  // The lines of each class among those counted.
  std::int64_t positiveLines = 0;
  std::int64_t negativeLines = 0;

 private:
  std::vector<Entry, CHugePageAllocator<Entry>> entries_;
  std::vector<Exact> exact_;  // one per marked entry, in order
};

// The counts of a and b together.
CSparseCounts Merge(const CSparseCounts& a, const CSparseCounts& b);
// The counts of all the pieces together, which it takes; none for no pieces.
CSparseCounts MergePieces(std::vector<CSparseCounts>& pieces);

// Adds the counts of delta to totals, which holds every feature of delta, and its lines. Totals
// summed this way take no lines through Add afterwards.
void AddTo(TotalCounts& totals, const CSparseCounts& delta);

// A count that AddRangeTo leaves to the exact addition of TotalCounts::AddAt.
struct SlowAdd {
  std::uint32_t feature;
  std::int64_t positive;
  std::int64_t negative;
};

// Adds the counts of delta at the features [begin, end) to totals, which holds them, and none of
// its lines; counts near the limits of 32 bits go to slow instead, for AddAt. Threads may add
// ranges that do not overlap into one table at once.
void AddRangeTo(TotalCounts& totals, const CSparseCounts& delta, std::uint32_t begin,
                std::uint32_t end, std::vector<SlowAdd>& slow);

// A fold's counts as its lines are read: a count table over every feature (16 bits a count,
// exact through carries) and a bit per feature for the features the lines list. Taking the delta
// visits only those features, so the table is ready for the next fold in time in proportion to
// the features a fold lists, not to all of them.
class CFoldTally {
 public:
  std::size_t size() const noexcept { return counts_.size(); }
  // Room for features 0 .. size-1; the counts so far stay.
  void Resize(std::size_t size) {
    counts_.Resize(size);
    listed_.Resize((size + 63) / 64);
  }
  void Prefetch(std::int32_t index) const noexcept { counts_.Prefetch(index); }

  // Counts a line of class label listing indices[0 .. count-1], each below size().
  void Count(std::int32_t label, const std::int32_t* indices, std::size_t count) {
    counts_.Add(label, indices, count);
    Mark(indices, count);
  }
  // Notes the features of a line that is not counted, so that the delta still lists them (the
  // fold's scoring reads the model there); indices outside 0 .. size-1 are left out.
  void Note(const std::int32_t* indices, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      const auto t = static_cast<std::uint32_t>(indices[k]);
      if (t < counts_.size()) listed_[t / 64] |= std::uint64_t{1} << (t % 64);
    }
  }

  // The counts so far, the table left empty; the entries in the memory of arena, if given.
  CSparseCounts Take(std::shared_ptr<CHugePageArena> arena = nullptr);
  // The memory of the table, all zero after Take, for a table of another kind; the tally is
  // left with no features.
  CHugeArray<std::uint32_t> ReleaseTable() {
    listed_ = CHugeArray<std::uint64_t>{};
    return CHugeArray<std::uint32_t>::Reuse(counts_.ReleaseTable());
  }

 private:
  void Mark(const std::int32_t* indices, std::size_t count) noexcept {
    for (std::size_t k = 0; k < count; ++k) {
      const auto t = static_cast<std::uint32_t>(indices[k]);
      listed_[t / 64] |= std::uint64_t{1} << (t % 64);
    }
  }

  CCountTable<std::uint16_t> counts_;
  CHugeArray<std::uint64_t> listed_;
};

}  // namespace redfinch
