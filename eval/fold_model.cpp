/*
 * Turns class counts into the weights that one fold's scoring looks up. For each feature listed it
 * derives the training counts of both classes, gives each count a small id and packs the two ids,
 * with whether the feature takes part, into one 32-bit entry. When the ids run out, a second pass
 * over the same features overwrites those entries with places in a table of logs. The prior, the
 * sums and the starting score are set last, for either form.
 */
#include "eval/fold_model.h"

#include <algorithm>
#include <utility>

#include "data/file_parts.h"
#include "model/class_logs.h"
#include "model/pair_ids.h"
#include "model/weights_build.h"

namespace redfinch {

void CFoldWeights::BuildAt(const TotalCounts& totals, const CSparseCounts& own, bool training,
                           std::int64_t lineCount, AbsentSums sums) {
  const std::size_t d = totals.size();
  // All 0 at first: no feature takes part until a fold builds it.
  if (entries_.size() != d + 1) {
    // Entries of another dimension are dropped, not carried into the new size; a table known to be
    // all zero is resized directly.
    if (!zeroed_) entries_.Resize(0);
    entries_.Resize(d + 1);
  }
  // The entries are written below, so a later change of size must not take them for zeros.
  zeroed_ = false;
  dimension_ = d;
  const std::int64_t positiveLines = totals.positiveLines - own.positiveLines;
  const std::int64_t negativeLines = totals.negativeLines - own.negativeLines;
  const CClassLogs positiveLogs(positiveLines, weights_detail::kCachedLogs);
  const CClassLogs negativeLogs(negativeLines, weights_detail::kCachedLogs);
  const bool exact = !totals.Carries().empty();
  REDFINCH_ASSERT(std::is_sorted(totals.Carries().begin(), totals.Carries().end()));
  // The counts of training at t, from what own holds there: the fold's own counts, or (left by
  // the sweep) the training counts themselves, which spare reading the file's counts.
  const auto countsAt = [&](std::uint32_t t, std::int64_t heldPositive, std::int64_t heldNegative) {
    if (training) return std::pair{heldPositive, heldNegative};
    std::pair<std::int64_t, std::int64_t> all{totals.Pairs()[t].positive,
                                              totals.Pairs()[t].negative};
    if (exact) all = totals.ExactAt(t);
    // A feature with 10 positive lines in the file and 3 in the fold has 7 in training.
    return std::pair{all.first - heldPositive, all.second - heldNegative};
  };

  compact_ = true;
  logs_.clear();
  // A fold of many features is built by two threads, each over half of them with ids of its own:
  // the first half's from 0, the second's from kHalfPairs, each half's pairs kept in its range.
  const std::size_t workers = own.size() >= kTwoBuilders ? 2 : 1;
  const std::size_t mostIds = workers == 1 ? CWeights::kMostPairs : kHalfPairs;
  // The split is a feature, not a place in the list: the first thread takes the features below it,
  // the second those from it on, so no entry is written by both.
  const std::uint32_t split = workers == 1 ? UINT32_MAX : own.FeatureAt(own.size() / 2);
  std::vector<CWeights::Pair> secondPositive;
  std::vector<CWeights::Pair> secondNegative;
  bool compact[2] = {true, true};
  RunParts(workers, [&](std::size_t j) {
    weights_detail::CCountIds positiveIds(positiveLogs, j == 0 ? positivePairs_ : secondPositive,
                                          mostIds);
    weights_detail::CCountIds negativeIds(negativeLogs, j == 0 ? negativePairs_ : secondNegative,
                                          mostIds);
    const auto offset = static_cast<std::uint32_t>(j * kHalfPairs);
    std::uint32_t* const entries = entries_.data();
    const TotalCounts::Pair* const pairs = totals.Pairs();
    const std::uint32_t first = j == 0 ? 0 : split;
    // A refused line may list features beyond the model; its scoring finds none there.
    const std::uint32_t end =
        static_cast<std::uint32_t>(std::min<std::size_t>(j + 1 == workers ? UINT32_MAX : split, d));
    constexpr std::size_t kAhead = 16;
    CSparseCounts::CCursor ahead = own.CursorAt(first);
    for (std::size_t k = 0; k < kAhead && ahead.Feature() < end; ++k, ahead.Take()) {
      if (!training) __builtin_prefetch(&pairs[ahead.Feature()]);
      __builtin_prefetch(&entries[ahead.Feature()], 1);
    }
    // The only stop is Feature() reaching end, so a cursor past its last feature must not give a
    // lower one.
    for (CSparseCounts::CCursor cursor = own.CursorAt(first); cursor.Feature() < end;) {
      if (ahead.Feature() < end) {
        if (!training) __builtin_prefetch(&pairs[ahead.Feature()]);
        __builtin_prefetch(&entries[ahead.Feature()], 1);
        ahead.Take();
      }
      const std::uint32_t t = cursor.Feature();
      const auto [heldPositive, heldNegative] = cursor.Take();
      const auto [positive, negative] = countsAt(t, heldPositive, heldNegative);
      const std::int32_t positiveId = positiveIds.IdOf(positive);
      const std::int32_t negativeId = negativeIds.IdOf(negative);
      // A negative id means that this thread's ids ran out. It can stop midway, since the indirect
      // pass rewrites every entry.
      if (positiveId < 0 || negativeId < 0) {
        compact[j] = false;
        return;
      }
      entries[t] = CompactEntry::Of(static_cast<std::uint32_t>(positiveId) + offset,
                                    static_cast<std::uint32_t>(negativeId) + offset,
                                    TakesPart(positive, negative));
    }
  });
  compact_ = compact[0] && compact[1];
  if (compact_ && workers == 2) {
    for (auto [into, second] : {std::pair{&positivePairs_, &secondPositive},
                                std::pair{&negativePairs_, &secondNegative}}) {
      // Pads the first half so that the second's pair 5 lands at kHalfPairs + 5, the id its
      // entries already carry.
      into->resize(kHalfPairs);
      into->insert(into->end(), second->begin(), second->end());
    }
  }
  if (!compact_) {
    positivePairs_.clear();
    negativePairs_.clear();
    logs_.reserve(own.size());
    std::uint32_t* const entries = entries_.data();
    own.ForEach([&](std::uint32_t t, std::int64_t heldPositive, std::int64_t heldNegative) {
      // Slot d is the spare entry that takes no part, so it must stay unwritten too.
      if (t >= d) return;
      const auto [positive, negative] = countsAt(t, heldPositive, heldNegative);
      // The place is the size before the push below: the first feature gets 0, the next 1.
      entries[t] = CompactEntry::Indirect(static_cast<std::uint32_t>(logs_.size()),
                                          TakesPart(positive, negative));
      logs_.push_back({positiveLogs.Present(positive), positiveLogs.Absent(positive),
                       negativeLogs.Present(negative), negativeLogs.Absent(negative)});
    });
  }
  positivePrior_ = PriorOf(positiveLines, lineCount);
  sums_ = sums;
  start_ = StartOf(positivePrior_, sums.positive, sums.negative);
}

}  // namespace redfinch
