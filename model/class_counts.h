// The counts a training pass gathers: for every feature, how many listings it had in used lines
// of each class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace redfinch {

// Both classes' counts of a feature sit side by side, so a feature's cache line can be fetched
// before the line's class is known, and one line serves both classes. Counts are 32 bits to
// halve the memory the scattered increments miss in; they are moved into 64-bit totals before
// any of them could wrap, so they stay exact on files of any size.
class ClassCounts {
 public:
  // No counter can wrap within this many increments of a spill.
  static constexpr std::uint64_t kSpillEvery = UINT32_MAX;

  // Throws std::bad_alloc when the counts do not fit.
  explicit ClassCounts(std::size_t dimension, std::uint64_t spillEvery = kSpillEvery);

  std::size_t size() const noexcept { return dimension_; }

  // The counts of feature t are pairs[2t] (class 1) and pairs[2t + 1] (class -1), for
  // prefetching; once any count has spilled they are only part of the totals.
  const std::uint32_t* Pairs() const noexcept { return recent_.get(); }

  // One more listing of each of indices[0 .. count-1], every one within 0 .. size-1, in a line
  // of class 1 (positive) or class -1.
  void Add(bool positive, const std::int32_t* indices, std::size_t count) {
    if (count > room_) return AddAcrossSpills(positive, indices, count);
    room_ -= count;
    std::uint32_t* const base = recent_.get() + (positive ? 0 : 1);
#pragma GCC unroll 4
    for (std::size_t k = 0; k < count; ++k)
      ++base[2 * static_cast<std::size_t>(indices[k])];
  }

  // Adds every count of other, a table of the same size, to these; exact whatever either holds.
  void Add(const ClassCounts& other);

  // The exact counts of feature t.
  std::int64_t Positive(std::size_t t) const noexcept {
    return Total(2 * t);
  }
  std::int64_t Negative(std::size_t t) const noexcept {
    return Total(2 * t + 1);
  }

  // Whether some counts live in the 64-bit totals; then Settle() moves the rest there too, so
  // that a reader can take SettledPairs() alone. Otherwise Pairs() holds every count.
  bool Spilled() const noexcept {
    return spilled_ != nullptr;
  }
  void Settle() {
    Spill();
  }
  const std::int64_t* SettledPairs() const noexcept {
    return spilled_.get();
  }

 private:
  struct Free {
    void operator()(void* p) const noexcept { std::free(p); }
  };

  std::int64_t Total(std::size_t slot) const noexcept {
    const std::int64_t recent = recent_[slot];
    return spilled_ == nullptr ? recent : recent + spilled_[slot];
  }
  void AddAcrossSpills(bool positive, const std::int32_t* indices, std::size_t count);
  // The increments the 32-bit counts have taken since the last spill.
  std::uint64_t Recent() const noexcept {
    return spillEvery_ - room_;
  }
  // The 64-bit totals, made (all zero) when there are none yet.
  std::int64_t* Totals();
  // Adds every 32-bit count to its 64-bit total and clears it.
  void Spill();

  std::size_t dimension_;
  std::uint64_t spillEvery_;
  std::uint64_t room_;  // increments left before the next spill is due
  // Zeroed by calloc, which takes fresh pages from the kernel that are zero already instead of
  // writing them once more.
  std::unique_ptr<std::uint32_t[], Free> recent_;  // [2t]: class 1, [2t + 1]: class -1
  std::unique_ptr<std::int64_t[], Free> spilled_;  // the same layout; null until the first spill
};

}  // namespace redfinch
