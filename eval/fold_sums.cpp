#include "eval/fold_sums.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "data/file_parts.h"
#include "model/class_logs.h"

namespace redfinch {

namespace {

// Folds per sweep: the lanes of both classes stay in vector registers.
constexpr std::size_t kLanes = kSweepLanes;
// Counts below this take their logs from a row of the lanes' logs side by side; larger ones, few
// in any file, compute theirs.
constexpr std::size_t kRows = 1024;

using Lanes = std::array<double, kLanes>;

// The sums of up to kLanes folds.
class CSweep {
 public:
  CSweep(const TotalCounts& totals, std::span<const SweptFold> folds)
      : totals_(totals), folds_(folds) {
    positiveRows_.assign(kRows * kLanes, 0.0);
    negativeRows_.assign(kRows * kLanes, 0.0);
    for (std::size_t f = 0; f < folds.size(); ++f) {
      positiveLogs_.emplace_back(folds[f].positiveLines, kRows);
      negativeLogs_.emplace_back(folds[f].negativeLines, kRows);
      for (std::size_t v = 0; v < kRows; ++v) {
        positiveRows_[v * kLanes + f] = positiveLogs_[f].Absent(static_cast<std::int64_t>(v));
        negativeRows_[v * kLanes + f] = negativeLogs_[f].Absent(static_cast<std::int64_t>(v));
      }
    }
  }

  void Run(std::span<AbsentSums> out) {
    const std::size_t d = totals_.size();
    const TotalCounts::Pair* const pairs = totals_.Pairs();
    const std::vector<std::uint32_t>& carries = totals_.Carries();
    auto carry = carries.begin();
    const std::size_t lanes = folds_.size();
    std::vector<CFoldDelta::CCursor> own;
    std::array<std::uint32_t, kLanes> ownNext{};  // the feature under each cursor
    for (std::size_t f = 0; f < lanes; ++f) {
      own.emplace_back(*folds_[f].own);
      ownNext[f] = own[f].Feature();
    }

    Lanes positive{};
    Lanes negative{};
    std::size_t t = 0;
    while (t < d) {
      // Up to the next feature that a fold lists or whose total carried, every lane reads the
      // logs of the totals.
      std::size_t next = carry != carries.end() ? *carry / 2 : d;
      for (std::size_t f = 0; f < lanes; ++f)
        next = std::min<std::size_t>(next, ownNext[f]);
      next = std::min(next, d);
      for (; t < next; ++t) {
        const std::uint32_t p = pairs[t].positive;
        const std::uint32_t n = pairs[t].negative;
        if (p < kRows && n < kRows) [[likely]] {
          Add(positive, &positiveRows_[p * kLanes]);
          Add(negative, &negativeRows_[n * kLanes]);
        } else {
          Lanes positiveTerms;
          Lanes negativeTerms;
          Terms(positiveTerms, positiveRows_, positiveLogs_, p);
          Terms(negativeTerms, negativeRows_, negativeLogs_, n);
          Add(positive, positiveTerms.data());
          Add(negative, negativeTerms.data());
        }
      }
      if (t == d) break;
      // Here the lanes differ: each takes the totals less its own fold's counts.
      std::int64_t p = pairs[t].positive;
      std::int64_t n = pairs[t].negative;
      for (; carry != carries.end() && *carry / 2 == t; ++carry)
        (*carry % 2 == 0 ? p : n) += TotalCounts::kCarry;
      Lanes positiveTerms;
      Lanes negativeTerms;
      Terms(positiveTerms, positiveRows_, positiveLogs_, p);
      Terms(negativeTerms, negativeRows_, negativeLogs_, n);
      for (std::size_t f = 0; f < lanes; ++f) {
        if (ownNext[f] != t) continue;
        const auto [ownPositive, ownNegative] = own[f].Take();
        ownNext[f] = own[f].Feature();
        positiveTerms[f] = Absent(positiveRows_, positiveLogs_[f], p - ownPositive, f);
        negativeTerms[f] = Absent(negativeRows_, negativeLogs_[f], n - ownNegative, f);
      }
      Add(positive, positiveTerms.data());
      Add(negative, negativeTerms.data());
      ++t;
    }
    for (std::size_t f = 0; f < lanes; ++f)
      out[f] = {positive[f], negative[f]};
  }

 private:
  // Each lane plus its own log: a lane's sum takes the terms of its fold alone, in index order.
  static void Add(Lanes& sums, const double* row) noexcept {
    for (std::size_t f = 0; f < kLanes; ++f)
      sums[f] += row[f];
  }

  // Every lane's absent log of count.
  void Terms(Lanes& terms, const std::vector<double>& rows, const std::vector<CClassLogs>& logs,
             std::int64_t count) const {
    if (static_cast<std::uint64_t>(count) < kRows) {
      const double* const row = &rows[static_cast<std::size_t>(count) * kLanes];
      std::copy(row, row + kLanes, terms.begin());
      return;
    }
    terms.fill(0.0);
    for (std::size_t f = 0; f < folds_.size(); ++f)
      terms[f] = logs[f].Absent(count);
  }
  static double Absent(const std::vector<double>& rows, const CClassLogs& logs, std::int64_t count,
                       std::size_t lane) {
    return static_cast<std::uint64_t>(count) < kRows
               ? rows[static_cast<std::size_t>(count) * kLanes + lane]
               : logs.Absent(count);
  }

  const TotalCounts& totals_;
  std::span<const SweptFold> folds_;
  std::vector<CClassLogs> positiveLogs_;
  std::vector<CClassLogs> negativeLogs_;
  // Row v holds each lane's absent log of the count v.
  std::vector<double> positiveRows_;
  std::vector<double> negativeRows_;
};

}  // namespace

std::vector<AbsentSums> SumAbsentLogs(const TotalCounts& totals, std::span<const SweptFold> folds) {
  std::vector<AbsentSums> sums(folds.size());
  // As many sweeps as the lanes need, the folds spread evenly over them.
  const std::size_t sweeps = (folds.size() + kLanes - 1) / kLanes;
  RunParts(sweeps, [&](std::size_t j) {
    const std::size_t first = j * folds.size() / sweeps;
    const std::size_t count = (j + 1) * folds.size() / sweeps - first;
    CSweep(totals, folds.subspan(first, count)).Run(std::span(sums).subspan(first, count));
  });
  return sums;
}

}  // namespace redfinch
