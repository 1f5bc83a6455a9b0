/*
 * Merges sorted sparse count lists, adds them into a dense table of totals, and drains a fold's
 * dense tally back into such a list. Merging and range adding read the lists through cursors,
 * whose feature becomes UINT32_MAX at the end. Appends come in increasing feature order, which
 * keeps the exact counts in step with their marked entries. Line totals travel beside the entries,
 * except in AddRangeTo, which leaves them out.
 */
#include "eval/sparse_counts.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <utility>

namespace redfinch {

namespace {

// The set bits of a word, without the instruction a baseline build may lack.
inline std::size_t Ones(std::uint64_t x) noexcept {
  // Sums bits in parallel: pairs, then fours, then bytes; the multiplication gathers the byte sums
  // in the top byte, where 64 still fits. For 1011 the pairs become 01 and 10, and the next step
  // gives 3.
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<std::size_t>((x * 0x0101010101010101u) >> 56);
}

}  // namespace

CSparseCounts Merge(const CSparseCounts& a, const CSparseCounts& b) {
  CSparseCounts merged;
  merged.positiveLines = a.positiveLines + b.positiveLines;
  merged.negativeLines = a.negativeLines + b.negativeLines;
  // The features of both, counted first, so that the merge takes exactly its size.
  std::size_t features = 0;
  for (CSparseCounts::CCursor x(a), y(b); !x.Done() || !y.Done(); ++features) {
    // A finished cursor reports UINT32_MAX, so the minimum comes from the other list; a feature in
    // both is passed in both but counted once.
    const std::uint32_t t = std::min(x.Feature(), y.Feature());
    if (x.Feature() == t) x.Take();
    if (y.Feature() == t) y.Take();
  }
  merged.Reserve(features);
  CSparseCounts::CCursor x(a);
  CSparseCounts::CCursor y(b);
  while (!x.Done() || !y.Done()) {
    const std::uint32_t t = std::min(x.Feature(), y.Feature());
    std::int64_t positive = 0;
    std::int64_t negative = 0;
    for (CSparseCounts::CCursor* cursor : {&x, &y}) {
      if (cursor->Feature() != t) continue;
      const auto [p, n] = cursor->Take();
      positive += p;
      negative += n;
    }
    // Append picks the storage anew from the sum: 40000 and 30000 each fit an entry, but 70000
    // goes to the exact counts.
    merged.Append(t, positive, negative);
  }
  return merged;
}

CSparseCounts MergePieces(std::vector<CSparseCounts>& pieces) {
  if (pieces.empty()) return CSparseCounts{};
  CSparseCounts all = std::move(pieces[0]);
  for (std::size_t m = 1; m < pieces.size(); ++m) {
    // A piece with lines but no features still matters, because its line totals must reach the
    // result.
    if (!pieces[m].empty() || pieces[m].positiveLines + pieces[m].negativeLines > 0) {
      all = Merge(all, pieces[m]);
    }
  }
  return all;
}

CSparseCounts::CCursor CSparseCounts::CursorAt(std::uint32_t from) const {
  const auto entry =
      std::lower_bound(entries_.begin(), entries_.end(), from,
                       [](const Entry& e, std::uint32_t feature) { return e.feature < feature; });
  // The exact counts before the cursor: one for each marked entry, which are rare.
  std::size_t exactBefore = 0;
  // Earlier entries are walked only when some are marked; the number of those is the cursor's
  // starting place in exact_.
  if (!exact_.empty()) {
    for (auto e = entries_.begin(); e != entry; ++e)
      exactBefore += e->positive == kMarked && e->negative == kMarked ? 1 : 0;
  }
  return CCursor(std::to_address(entry), entries_.data() + entries_.size(),
                 exact_.data() + exactBefore);
}

void AddRangeTo(TotalCounts& totals, const CSparseCounts& delta, std::uint32_t begin,
                std::uint32_t end, std::vector<SlowAdd>& slow) {
  REDFINCH_ASSERT(delta.empty() || std::min(end, delta.Last() + 1) <= totals.size());
  TotalCounts::Pair* const pairs = totals.Pairs();
  constexpr std::size_t kAhead = 16;
  CSparseCounts::CCursor ahead = delta.CursorAt(begin);
  for (std::size_t k = 0; k < kAhead && ahead.Feature() < end; ++k) {
    __builtin_prefetch(&pairs[ahead.Feature()], 1);
    ahead.Take();
  }
  for (CSparseCounts::CCursor cursor = delta.CursorAt(begin); cursor.Feature() < end;) {
    if (ahead.Feature() < end) {
      __builtin_prefetch(&pairs[ahead.Feature()], 1);
      ahead.Take();
    }
    const std::uint32_t t = cursor.Feature();
    const auto [positive, negative] = cursor.Take();
    TotalCounts::Pair& pair = pairs[t];
    // Here the pair is at most 4294901759 and the addend at most 65534, so the sum cannot wrap.
    if (positive < UINT16_MAX && negative < UINT16_MAX && pair.positive < UINT32_MAX - UINT16_MAX &&
        pair.negative < UINT32_MAX - UINT16_MAX) {
      pair.positive += static_cast<std::uint32_t>(positive);
      pair.negative += static_cast<std::uint32_t>(negative);
    } else {
      // Neither count has been added yet, so both go to slow whole, even if only one was too
      // large.
      slow.push_back({t, positive, negative});
    }
  }
}

void AddTo(TotalCounts& totals, const CSparseCounts& delta) {
  REDFINCH_ASSERT(delta.empty() || delta.Last() < totals.size());
  TotalCounts::Pair* const pairs = totals.Pairs();
  delta.ForEach(
      [&](std::uint32_t t, std::int64_t positive, std::int64_t negative) {
        // Nearly every count fits without a carry: add in place, and leave the rest to AddAt.
        TotalCounts::Pair& pair = pairs[t];
        if (positive < UINT16_MAX && negative < UINT16_MAX &&
            pair.positive < UINT32_MAX - UINT16_MAX && pair.negative < UINT32_MAX - UINT16_MAX) {
          pair.positive += static_cast<std::uint32_t>(positive);
          pair.negative += static_cast<std::uint32_t>(negative);
        } else {
          totals.AddAt(t, positive, negative);
        }
      },
      [pairs](std::uint32_t t) { __builtin_prefetch(&pairs[t], 1); });
  totals.positiveLines += delta.positiveLines;
  totals.negativeLines += delta.negativeLines;
}

CSparseCounts CFoldTally::Take(std::shared_ptr<CHugePageArena> arena) {
  CSparseCounts delta(std::move(arena));
  delta.positiveLines = counts_.positiveLines;
  delta.negativeLines = counts_.negativeLines;
  // Sorted carries let one forward walk match them to the features, which the bitmap yields in
  // increasing order.
  counts_.SortCarries();
  const std::vector<std::uint32_t>& carries = counts_.Carries();
  auto carry = carries.begin();
  auto* const pairs = counts_.Pairs();
  std::size_t listed = 0;
  for (std::size_t word = 0; word < listed_.size(); ++word)
    listed += Ones(listed_[word]);
  delta.Reserve(listed);
  // The features in batches: each batch's counts are asked for before the first is read.
  constexpr std::size_t kBatch = 32;
  // A word is started only while held is below 32, so 31 features plus a full word of 64 make 95
  // at most.
  std::uint32_t batch[kBatch + 64];
  std::size_t word = 0;
  while (word < listed_.size()) {
    std::size_t held = 0;
    for (; word < listed_.size() && held < kBatch; ++word) {
      for (std::uint64_t bits = listed_[word]; bits != 0; bits &= bits - 1) {
        const auto t = static_cast<std::uint32_t>(word * 64 + std::countr_zero(bits));
        __builtin_prefetch(&pairs[t], 1);
        batch[held++] = t;
      }
      listed_[word] = 0;
    }
    for (std::size_t k = 0; k < held; ++k) {
      const std::uint32_t t = batch[k];
      // A carry is twice the feature, plus one for the negative count: 7 adds kCarry to the
      // negative count of feature 3.
      std::int64_t positive = pairs[t].positive;
      std::int64_t negative = pairs[t].negative;
      // Only counted features carry, and they come in order.
      for (; carry != carries.end() && *carry / 2 == t; ++carry) {
        (*carry % 2 == 0 ? positive : negative) += CCountTable<std::uint16_t>::kCarry;
      }
      // Clearing just the listed pairs avoids a sweep over the whole table. A feature that was
      // noted but not counted is appended with two zeros.
      pairs[t] = {0, 0};
      delta.Append(t, positive, negative);
    }
  }
  counts_.ForgetCounts();
  return delta;
}

}  // namespace redfinch
