#include "eval/fold_model.h"

#include "model/class_logs.h"

namespace redfinch {

void CFoldWeights::Build(const TotalCounts& totals, const CFoldDelta& own, std::int64_t lineCount,
                         AbsentSums sums) {
  const std::size_t d = totals.size();
  // All 0 at first: no feature takes part until a fold builds it.
  if (entries_.size() != d + 1) {
    if (!zeroed_) entries_.Resize(0);
    entries_.Resize(d + 1);
  }
  zeroed_ = false;
  dimension_ = d;
  const std::int64_t positiveLines = totals.positiveLines - own.positiveLines;
  const std::int64_t negativeLines = totals.negativeLines - own.negativeLines;
  const CClassLogs positiveLogs(positiveLines, weights_detail::kCachedLogs);
  const CClassLogs negativeLogs(negativeLines, weights_detail::kCachedLogs);
  const bool exact = !totals.Carries().empty();
  const auto countsAt = [&](std::uint32_t t, std::int64_t ownPositive, std::int64_t ownNegative) {
    std::pair<std::int64_t, std::int64_t> all{totals.Pairs()[t].positive,
                                              totals.Pairs()[t].negative};
    if (exact) all = totals.ExactAt(t);
    return std::pair{all.first - ownPositive, all.second - ownNegative};
  };

  compact_ = true;
  logs_.clear();
  {
    weights_detail::CCountIds positiveIds(positiveLogs, positivePairs_, CWeights::kMostPairs);
    weights_detail::CCountIds negativeIds(negativeLogs, negativePairs_, CWeights::kMostPairs);
    std::uint32_t* const entries = entries_.data();
    // A refused line may list features beyond the model; its scoring finds none there.
    own.ForEach(
        [&](std::uint32_t t, std::int64_t ownPositive, std::int64_t ownNegative) {
          if (!compact_ || t >= d) return;
          const auto [positive, negative] = countsAt(t, ownPositive, ownNegative);
          const std::int32_t positiveId = positiveIds.IdOf(positive);
          const std::int32_t negativeId = negativeIds.IdOf(negative);
          if (positiveId < 0 || negativeId < 0) {
            compact_ = false;
            return;
          }
          entries[t] = static_cast<std::uint32_t>(positiveId) |
                       static_cast<std::uint32_t>(negativeId) << 16 |
                       (TakesPart(positive, negative) ? kTakesPart : 0);
        },
        [&](std::uint32_t t) {
          if (t >= d) return;
          __builtin_prefetch(&totals.Pairs()[t]);
          __builtin_prefetch(&entries[t], 1);
        });
  }
  if (!compact_) {
    positivePairs_.clear();
    negativePairs_.clear();
    logs_.reserve(own.size());
    std::uint32_t* const entries = entries_.data();
    own.ForEach([&](std::uint32_t t, std::int64_t ownPositive, std::int64_t ownNegative) {
      if (t >= d) return;
      const auto [positive, negative] = countsAt(t, ownPositive, ownNegative);
      entries[t] = static_cast<std::uint32_t>(logs_.size()) |
                   (TakesPart(positive, negative) ? kTakesPart : 0);
      logs_.push_back({positiveLogs.Present(positive), positiveLogs.Absent(positive),
                       negativeLogs.Present(negative), negativeLogs.Absent(negative)});
    });
  }
  positivePrior_ = PriorOf(positiveLines, lineCount);
  sums_ = sums;
  start_ = StartOf(positivePrior_, sums.positive, sums.negative);
}

}  // namespace redfinch
