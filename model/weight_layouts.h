// The layouts weights are held in for scoring, and the lookup of each: compact (a feature's entry
// names its pairs of logs), thinned (the entries of the features that take part alone), packed
// (the four logs of a feature side by side). The compact entry's bits are laid out here alone.
#pragma once

#include <bit>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/huge_array.h"
#include "model/scoring_kernel.h"
#include "output/invariant.h"

namespace redfinch {

// The two logs of one class for one feature.
struct LogPair {
  double present;
  double absent;
};

// The entry of a feature, four bytes. Compact: the ids of its pair of logs in each class, and
// whether it takes part:
//
//    31  30              16  15  14               0
//   +---+------------------+---+------------------+
//   | T |   negative id    | 0 |   positive id    |
//   +---+------------------+---+------------------+
//
// Indirect (a fold's model whose counts are too varied for ids): the place of its four logs in a
// table of them, and whether it takes part:
//
//    31  30                                       0
//   +---+-----------------------------------------+
//   | T |          place of the four logs         |
//   +---+-----------------------------------------+
//
// T: the feature takes part. An entry of 0 takes no part, so zeroed memory is a table in which no
// feature does, and a feature that takes no part names pair 0 of each class.
struct CompactEntry {
  static constexpr std::uint32_t kTakesPart = std::uint32_t{1} << 31;
  static constexpr unsigned kIdBits = 15;
  static constexpr std::uint32_t kIdMask = (std::uint32_t{1} << kIdBits) - 1;
  static constexpr unsigned kNegativeShift = 16;
  // The distinct pairs ids tell apart in each class.
  static constexpr std::size_t kMostIds = std::size_t{1} << kIdBits;

  static constexpr std::uint32_t Of(std::uint32_t positiveId, std::uint32_t negativeId,
                                    bool takesPart) noexcept {
    REDFINCH_ASSERT(positiveId <= kIdMask && negativeId <= kIdMask);
    return positiveId | negativeId << kNegativeShift | (takesPart ? kTakesPart : 0);
  }
  static constexpr std::uint32_t PositiveId(std::uint32_t entry) noexcept {
    return entry & kIdMask;
  }
  static constexpr std::uint32_t NegativeId(std::uint32_t entry) noexcept {
    return (entry >> kNegativeShift) & kIdMask;
  }
  static constexpr bool TakesPart(std::uint32_t entry) noexcept {
    return (entry & kTakesPart) != 0;
  }

  static constexpr std::uint32_t Indirect(std::uint32_t place, bool takesPart) noexcept {
    REDFINCH_ASSERT(place < kTakesPart);
    return place | (takesPart ? kTakesPart : 0);
  }
  static constexpr std::uint32_t PlaceOf(std::uint32_t entry) noexcept {
    return entry & ~kTakesPart;
  }
};

// The four logs of a compact entry, from the pairs of each class by id.
inline FeatureLogs LogsOfEntry(std::uint32_t entry, const LogPair* positivePairs,
                               const LogPair* negativePairs) noexcept {
  const LogPair& p = positivePairs[CompactEntry::PositiveId(entry)];
  const LogPair& n = negativePairs[CompactEntry::NegativeId(entry)];
  return {p.present, p.absent, n.present, n.absent};
}

// A packed feature: its four logs in one cache line's share.
struct alignas(32) PackedLogs {
  FeatureLogs logs;
};

// The set bits of a word, without the instruction, which the build does not assume.
constexpr std::uint32_t PopCount(std::uint64_t x) noexcept {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<std::uint32_t>((x * 0x0101010101010101u) >> 56);
}

// The features t of one 64 of thinned weights: bit t % 64 when t takes part, and how many
// features that take part lie before them.
struct alignas(16) ThinBlock {
  std::uint64_t takesPart;
  std::uint32_t before;
};

// The entries of the features that take part, in index order, and the blocks that tell which
// those are; filled feature by feature.
struct CThinEntries {
  std::vector<ThinBlock, CHugePageAllocator<ThinBlock>> blocks;
  std::vector<std::uint32_t, CHugePageAllocator<std::uint32_t>> entries;
  std::size_t count = 0;  // the features added

  // The next feature, by its entry: kept when it takes part.
  void Add(std::uint32_t entry) {
    if (count % 64 == 0) blocks.push_back({0, static_cast<std::uint32_t>(entries.size())});
    if (CompactEntry::TakesPart(entry)) {
      blocks.back().takesPart |= std::uint64_t{1} << (count % 64);
      entries.push_back(entry);
    }
    ++count;
  }
  // The next n features, which take no part.
  void Skip(std::size_t n);
  // The entry of feature t, below count: 0 for one that takes no part.
  std::uint32_t EntryOf(std::size_t t) const noexcept {
    REDFINCH_ASSERT(t < count);
    const ThinBlock& block = blocks[t / 64];
    const std::uint64_t upTo = block.takesPart << (63 - t % 64);  // t's bit on top
    return (upTo >> 63) == 0 ? 0 : entries[block.before + PopCount(upTo) - 1];
  }
  // Calls visit(t, entry) for every feature t below most that takes part, in index order.
  template <typename Visit>
  void ForEachTakingPart(std::size_t most, Visit&& visit) const {
    for (std::size_t b = 0; b < blocks.size() && 64 * b < most; ++b) {
      std::uint64_t bits = blocks[b].takesPart;
      std::uint32_t k = blocks[b].before;
      for (; bits != 0; bits &= bits - 1, ++k) {
        const std::size_t t = 64 * b + static_cast<std::size_t>(std::countr_zero(bits));
        if (t >= most) return;
        visit(t, entries[k]);
      }
    }
  }
};

// The views scoring reads weights through, one per layout: Prefetch(slot), and Find(slot, logs),
// the kernel's lookup.

// Compact: an entry per slot.
struct CompactView : ScoringView<CompactView> {
  const std::uint32_t* entries;
  const LogPair* positivePairs;
  const LogPair* negativePairs;

  void Prefetch(std::uint32_t slot) const noexcept { __builtin_prefetch(&entries[slot]); }
  bool Find(std::uint32_t slot, FeatureLogs& w) const noexcept {
    const std::uint32_t entry = entries[slot];
    if (!CompactEntry::TakesPart(entry)) return false;
    w = LogsOfEntry(entry, positivePairs, negativePairs);
    return true;
  }
};

// Packed: the logs of each slot, and a bit per slot that tells whether it takes part.
struct PackedView : ScoringView<PackedView> {
  const PackedLogs* packed;
  const std::uint64_t* mask;  // bit t: feature t takes part

  void Prefetch(std::uint32_t slot) const noexcept { __builtin_prefetch(&packed[slot]); }
  bool Find(std::uint32_t slot, FeatureLogs& w) const noexcept {
    if (((mask[slot / 64] >> (slot % 64)) & 1) == 0) return false;
    w = packed[slot].logs;
    return true;
  }
};

// Thinned: the entries of the slots that take part, found through their blocks.
struct ThinView : ScoringView<ThinView> {
  const ThinBlock* blocks;
  const std::uint32_t* entries;  // of the features that take part, in index order
  const LogPair* positivePairs;
  const LogPair* negativePairs;

  void Prefetch(std::uint32_t slot) const noexcept { __builtin_prefetch(&blocks[slot / 64]); }
  bool Find(std::uint32_t slot, FeatureLogs& w) const noexcept {
    const ThinBlock& block = blocks[slot / 64];
    const std::uint64_t upTo = block.takesPart << (63 - slot % 64);  // slot's bit on top
    if ((upTo >> 63) == 0) return false;
    const std::uint32_t entry = entries[block.before + PopCount(upTo) - 1];
    w = LogsOfEntry(entry, positivePairs, negativePairs);
    return true;
  }
};

}  // namespace redfinch
