// Building weights: from the counts of training, the one way counts become a model's logs, and
// from a model's logs as they stand.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/class_logs.h"
#include "model/pair_ids.h"
#include "model/scoring_kernel.h"
#include "model/weight_layouts.h"
#include "model/weights.h"

namespace redfinch {

// A feature takes part in scoring when lines of both classes list it.
inline bool TakesPart(std::int64_t positive, std::int64_t negative) noexcept {
  return positive > 0 && negative > 0;
}

// The probability of class 1: its lines among the lineCount lines training was asked for.
inline double PriorOf(std::int64_t positiveLines, std::int64_t lineCount) noexcept {
  return static_cast<double>(positiveLines) / static_cast<double>(lineCount);
}

template <typename MakeCounts>
void CWeights::Build(std::size_t d, std::int64_t positiveLines, std::int64_t negativeLines,
                     std::int64_t lineCount, MakeCounts&& counts) {
  const CClassLogs positiveLogs(positiveLines, weights_detail::kCachedLogs);
  const CClassLogs negativeLogs(negativeLines, weights_detail::kCachedLogs);
  Prepare(d, true);
  weights_detail::CCountIds positiveIds(positiveLogs, positivePairs_, kMostPairs);
  weights_detail::CCountIds negativeIds(negativeLogs, negativePairs_, kMostPairs);
  std::uint32_t* const entries = entries_.data();
  auto countsOf = counts();
  for (std::size_t t = 0; t < d; ++t) {
    const auto [positive, negative] = countsOf(t);
    const std::int32_t positiveId = positiveIds.IdOf(positive);
    const std::int32_t negativeId = negativeIds.IdOf(negative);
    if (positiveId < 0 || negativeId < 0) {
      BuildPacked(d, positiveLogs, negativeLogs, PriorOf(positiveLines, lineCount), counts);
      return;
    }
    entries[t] =
        CompactEntry::Of(static_cast<std::uint32_t>(positiveId),
                         static_cast<std::uint32_t>(negativeId), TakesPart(positive, negative));
  }
  // The absent logs are added up in index order, in a loop of their own, so that the sums stay
  // in registers.
  const Pair* const positivePairs = positivePairs_.data();
  const Pair* const negativePairs = negativePairs_.data();
  double sumPositive = 0.0;
  double sumNegative = 0.0;
  for (std::size_t t = 0; t < d; ++t) {
    sumPositive += positivePairs[CompactEntry::PositiveId(entries[t])].absent;
    sumNegative += negativePairs[CompactEntry::NegativeId(entries[t])].absent;
  }
  SetScalars(PriorOf(positiveLines, lineCount), sumPositive, sumNegative, 0.0);
}

template <typename MakeCounts>
void CWeights::BuildPacked(std::size_t d, const CClassLogs& positiveLogs,
                           const CClassLogs& negativeLogs, double positivePrior,
                           MakeCounts&& counts) {
  Prepare(d, false);
  auto countsOf = counts();
  double sumPositive = 0.0;
  double sumNegative = 0.0;
  for (std::size_t t = 0; t < d; ++t) {
    const auto [positive, negative] = countsOf(t);
    FeatureLogs& w = packed_[t].logs;
    w.absentPos = positiveLogs.Absent(positive);
    w.presentPos = positiveLogs.Present(positive);
    w.absentNeg = negativeLogs.Absent(negative);
    w.presentNeg = negativeLogs.Present(negative);
    if (TakesPart(positive, negative)) packedMask_[t / 64] |= std::uint64_t{1} << (t % 64);
    sumPositive += w.absentPos;
    sumNegative += w.absentNeg;
  }
  SetScalars(positivePrior, sumPositive, sumNegative, 0.0);
}

}  // namespace redfinch
