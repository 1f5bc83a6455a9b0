// The one count table: for every feature, how many used lines of each class list it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "data/huge_array.h"
#include "output/invariant.h"

namespace redfinch {

// Per-feature listing counts of a set of lines, and the lines of each class. Both classes of a
// feature sit side by side, so one cache line serves a listing whatever the line's class, and its
// entry can be fetched before the class is known.
//
// Counts are Count wide: 64 bits, or 32 or 16 to cut the memory that the scattered increments miss
// in. A narrow count that passes its top goes on from 0, and carries notes each such wrap, so the
// table stays exact on files of any size. A table that has taken fewer listings than a count can
// hold cannot have wrapped, and increments it without looking.
//
// A table sits on cache lines of its own: the tables of parts counted at once lie side by side,
// and their line counts move with every line.
template <typename Count>
class alignas(64) CCountTable {
  static_assert(std::is_integral_v<Count>, "counts are integers");

 public:
  struct Pair {
    Count positive;  // listings in class-1 lines
    Count negative;  // listings in class -1 lines
  };
  // Whether counts can wrap, and what each wrap is worth.
  static constexpr bool kNarrow = sizeof(Count) < sizeof(std::int64_t);
  static constexpr std::int64_t kCarry =
      kNarrow ? std::int64_t{1} << (8 * sizeof(Count) * kNarrow) : 0;

  CCountTable() = default;
  explicit CCountTable(std::size_t dimension) { Resize(dimension); }

  std::size_t size() const noexcept { return features_.size(); }
  // Room for dimension features; the counts of those kept stay, the others are 0.
  void Resize(std::size_t dimension) { features_.Resize(dimension); }
  // Every count and line back to 0, the size kept.
  void Clear() {
    std::memset(features_.data(), 0, features_.size() * sizeof(Pair));
    carries_.clear();
    listings_ = 0;
    positiveLines = 0;
    negativeLines = 0;
  }

  // Starts loading the entry of index, which may be any value.
  void Prefetch(std::int32_t index) const noexcept {
    if (static_cast<std::uint32_t>(index) < features_.size()) {
      __builtin_prefetch(&features_[static_cast<std::uint32_t>(index)], 1, 3);
    }
  }

  // One line of class label (1, or -1 for any other) listing indices[0 .. count-1].
  void Add(std::int32_t label, const std::int32_t* indices, std::size_t count) {
    const bool positive = label == 1;
    ++(positive ? positiveLines : negativeLines);
    if (count == 0) return;
    Count* const base = &features_.data()->positive + (positive ? 0 : 1);
    if (!kNarrow || count <= kMostUnchecked - listings_) [[likely]] {
      listings_ += count;
#pragma GCC unroll 4
      for (std::size_t k = 0; k < count; ++k) {
        REDFINCH_ASSERT(static_cast<std::uint32_t>(indices[k]) < size());
        ++base[2 * static_cast<std::size_t>(indices[k])];
      }
      return;
    }
    listings_ = kMostUnchecked;  // from now on every increment looks
    for (std::size_t k = 0; k < count; ++k) {
      const auto t = static_cast<std::size_t>(indices[k]);
      REDFINCH_ASSERT(t < size());
      if (++base[2 * t] == 0) carries_.push_back(SlotOf(t, positive));
    }
  }

  // What one of the threads that count into a table at once keeps of its own: the lines it
  // counted, and the wraps of its increments.
  struct SharedPart {
    std::int64_t positiveLines = 0;
    std::int64_t negativeLines = 0;
    std::vector<std::uint32_t> carries;
  };
  // Add for a table that several threads count into at once, each with a part of its own: every
  // increment is atomic, so no count is lost and the sums are exact in any order. A thread's
  // lines and wraps go to its part, which AddPart puts in once the threads are done.
  void AddShared(std::int32_t label, const std::int32_t* indices, std::size_t count,
                 SharedPart& part) {
    const bool positive = label == 1;
    ++(positive ? part.positiveLines : part.negativeLines);
    Count* const base = &features_.data()->positive + (positive ? 0 : 1);
    for (std::size_t k = 0; k < count; ++k) {
      const auto t = static_cast<std::size_t>(indices[k]);
      REDFINCH_ASSERT(t < size());
      const Count before =
          std::atomic_ref<Count>(base[2 * t]).fetch_add(1, std::memory_order_relaxed);
      if constexpr (kNarrow) {
        if (before == std::numeric_limits<Count>::max()) [[unlikely]]
          part.carries.push_back(SlotOf(t, positive));
      }
    }
  }
  void AddPart(const SharedPart& part) {
    positiveLines += part.positiveLines;
    negativeLines += part.negativeLines;
    if constexpr (kNarrow) {
      carries_.insert(carries_.end(), part.carries.begin(), part.carries.end());
      listings_ = kMostUnchecked;  // the threads' listings were not counted: every later one looks
    }
  }

  // Adds the counts of other, of this width or a narrower one for a 64-bit table; exact whatever
  // either holds.
  template <typename Other>
  void Add(const CCountTable<Other>& other) {
    AddCounts(other, 0, other.size());
    AddLinesAndCarries(other);
  }
  // The two halves of Add, for a 64-bit table that sums many others a block of features at a
  // time (on several threads, each with blocks of its own): the counts of features [begin, end),
  // then, once, the lines and the carries.
  template <typename Other>
  void AddCounts(const CCountTable<Other>& other, std::size_t begin, std::size_t end) {
    static_assert(!kNarrow || std::is_same_v<Count, Other>, "a narrow table adds its own width");
    end = std::min(end, other.size());
    REDFINCH_ASSERT(end <= size());
    Pair* const into = features_.data();
    const auto* const from = other.Pairs();
    const bool mayWrap = kNarrow && other.listings_ > kMostUnchecked - listings_;
    if (!mayWrap) {
      for (std::size_t t = begin; t < end; ++t) {
        into[t].positive += from[t].positive;
        into[t].negative += from[t].negative;
      }
      return;
    }
    for (std::size_t t = begin; t < end; ++t) {
      into[t].positive = static_cast<Count>(into[t].positive + from[t].positive);
      into[t].negative = static_cast<Count>(into[t].negative + from[t].negative);
      if (into[t].positive < from[t].positive) carries_.push_back(SlotOf(t, true));
      if (into[t].negative < from[t].negative) carries_.push_back(SlotOf(t, false));
    }
  }
  template <typename Other>
  void AddLinesAndCarries(const CCountTable<Other>& other) {
    positiveLines += other.positiveLines;
    negativeLines += other.negativeLines;
    if constexpr (kNarrow) {
      carries_.insert(carries_.end(), other.carries_.begin(), other.carries_.end());
      listings_ = std::min(listings_ + other.listings_, kMostUnchecked);
    } else if constexpr (CCountTable<Other>::kNarrow) {
      for (const std::uint32_t slot : other.carries_) {
        REDFINCH_ASSERT(slot / 2 < size());
        Pair& pair = features_[slot / 2];
        (slot % 2 == 0 ? pair.positive : pair.negative) += CCountTable<Other>::kCarry;
      }
    }
  }

  // Sets the exact counts of feature t over what its pair holds, for a feature with no carries
  // yet (tables made by hand, or summed a feature at a time); SortCarries() before reading.
  void Set(std::size_t t, std::int64_t positive, std::int64_t negative) {
    REDFINCH_ASSERT(t < size() && positive >= 0 && negative >= 0);
    features_[t] = {static_cast<Count>(positive), static_cast<Count>(negative)};
    if constexpr (kNarrow) {
      carries_.insert(carries_.end(), static_cast<std::size_t>(positive / kCarry), SlotOf(t, true));
      carries_.insert(carries_.end(), static_cast<std::size_t>(negative / kCarry),
                      SlotOf(t, false));
      listings_ = kMostUnchecked;
    }
  }

  // Adds exact amounts to the counts of feature t; for sums built a feature at a time.
  void AddAt(std::size_t t, std::int64_t positive, std::int64_t negative) {
    AddOne(t, true, positive);
    AddOne(t, false, negative);
  }
  // The exact counts of feature t; the carries must be sorted (SortCarries).
  std::pair<std::int64_t, std::int64_t> ExactAt(std::size_t t) const {
    REDFINCH_ASSERT(t < size());
    std::pair<std::int64_t, std::int64_t> counts{features_[t].positive, features_[t].negative};
    if constexpr (kNarrow) {
      if (!carries_.empty()) {
        const auto slot = SlotOf(t, true);
        const auto from = std::lower_bound(carries_.begin(), carries_.end(), slot);
        for (auto at = from; at != carries_.end() && *at / 2 == t; ++at)
          (*at % 2 == 0 ? counts.first : counts.second) += kCarry;
      }
    }
    return counts;
  }
  // The features whose counts carried, as 2t for class 1 and 2t + 1 for class -1, one entry per
  // carry; in feature order once sorted.
  const std::vector<std::uint32_t>& Carries() const noexcept {
    return carries_;
  }
  // Back to an empty table of the same size, for a caller that has set every count it added to
  // back to 0 itself (as one that visits only the features it counted does).
  void ForgetCounts() noexcept {
    carries_.clear();
    listings_ = 0;
    positiveLines = 0;
    negativeLines = 0;
  }

  // The table's memory, all zero when every count was set back to 0 (see ForgetCounts); the
  // table is left with no features.
  CHugeArray<Pair> ReleaseTable() noexcept {
    ForgetCounts();
    return std::move(features_);
  }

  // The counts as stored: exact only for a table without carries.
  const Pair* Pairs() const noexcept {
    return features_.data();
  }
  Pair* Pairs() noexcept {
    return features_.data();
  }
  std::size_t CarryCount() const noexcept {
    return carries_.size();
  }

  // Puts the carries in feature order; then Counts() can read the table.
  void SortCarries() {
    std::sort(carries_.begin(), carries_.end());
  }

  // The exact counts of features 0, 1, 2, ... in turn, each asked for once in increasing order;
  // the table's carries must be sorted.
  class CReader {
   public:
    explicit CReader(const CCountTable& table)
        : pairs_(table.Pairs()),
          size_(table.size()),
          carry_(table.carries_.data()),
          carriesEnd_(table.carries_.data() + table.carries_.size()) {
      REDFINCH_ASSERT(std::is_sorted(carry_, carriesEnd_));
    }
    // The counts of feature t (0 for one past the table's size).
    std::pair<std::int64_t, std::int64_t> operator()(std::size_t t) noexcept {
      REDFINCH_ASSERT(carry_ == carriesEnd_ || *carry_ / 2 >= t);  // no carry left behind
      std::pair<std::int64_t, std::int64_t> counts{0, 0};
      if (t < size_) counts = {pairs_[t].positive, pairs_[t].negative};
      if constexpr (kNarrow) {
        for (; carry_ != carriesEnd_ && *carry_ / 2 == t; ++carry_)
          (*carry_ % 2 == 0 ? counts.first : counts.second) += kCarry;
      }
      return counts;
    }

   private:
    const Pair* pairs_;
    std::size_t size_;
    const std::uint32_t* carry_;
    const std::uint32_t* carriesEnd_;
  };
  CReader Counts() const {
    return CReader(*this);
  }

  // The exact counts of features 0, 1, 2, ... of tables of one size added up, each asked for once
  // in increasing order: the first table must hold the carries of them all (AddLinesAndCarries),
  // sorted. Parts counted into tables of their own are read this way without adding the tables.
  class CSumReader {
   public:
    explicit CSumReader(const std::vector<const CCountTable*>& tables)
        : size_(tables.front()->size()),
          carry_(tables.front()->carries_.data()),
          carriesEnd_(tables.front()->carries_.data() + tables.front()->carries_.size()) {
      REDFINCH_ASSERT(std::is_sorted(carry_, carriesEnd_));
      for (const CCountTable* table : tables) {
        REDFINCH_ASSERT(table->size() == size_);
        pairs_.push_back(table->Pairs());
      }
    }
    // The counts of feature t (0 for one past the tables' size).
    std::pair<std::int64_t, std::int64_t> operator()(std::size_t t) noexcept {
      REDFINCH_ASSERT(carry_ == carriesEnd_ || *carry_ / 2 >= t);  // no carry left behind
      std::pair<std::int64_t, std::int64_t> counts{0, 0};
      if (t < size_) {
        for (const Pair* pairs : pairs_) {
          counts.first += pairs[t].positive;
          counts.second += pairs[t].negative;
        }
      }
      if constexpr (kNarrow) {
        for (; carry_ != carriesEnd_ && *carry_ / 2 == t; ++carry_)
          (*carry_ % 2 == 0 ? counts.first : counts.second) += kCarry;
      }
      return counts;
    }

   private:
    std::vector<const Pair*> pairs_;
    std::size_t size_;
    const std::uint32_t* carry_;
    const std::uint32_t* carriesEnd_;
  };

  std::int64_t positiveLines = 0;
  std::int64_t negativeLines = 0;

 private:
  template <typename>
  friend class CCountTable;

  // No count can wrap within this many listings.
  static constexpr std::uint64_t kMostUnchecked =
      kNarrow ? std::numeric_limits<Count>::max() : std::numeric_limits<std::uint64_t>::max();

  void AddOne(std::size_t t, bool positive, std::int64_t amount) {
    REDFINCH_ASSERT(t < size());
    Count& count = positive ? features_[t].positive : features_[t].negative;
    if constexpr (!kNarrow) {
      count += amount;
    } else {
      const std::int64_t sum = static_cast<std::int64_t>(count) + amount;
      count = static_cast<Count>(sum);
      carries_.insert(carries_.end(), static_cast<std::size_t>(sum / kCarry), SlotOf(t, positive));
      listings_ = kMostUnchecked;
    }
  }

  static std::uint32_t SlotOf(std::size_t t, bool positive) noexcept {
    return static_cast<std::uint32_t>(2 * t + (positive ? 0 : 1));
  }

  CHugeArray<Pair> features_;
  // 2t for a wrap of feature t's class-1 count, 2t + 1 for one of its class -1 count.
  std::vector<std::uint32_t> carries_;
  std::uint64_t listings_ = 0;  // kMostUnchecked once a count may have wrapped
};

}  // namespace redfinch
