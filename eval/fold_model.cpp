// A fold's model from the file's counts minus the fold's: ids of the distinct counts per feature
// and the logs of each count once, built without a table of doubles per feature.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "eval/cross_validation.h"
#include "model/class_logs.h"

namespace redfinch {

// Nearly every feature of a sparse file has a small count: those logs are looked up.
constexpr std::size_t kCachedLogs = 1024;

namespace {

// Hands out the ids of one class's counts in the order they are met, 0 for the count 0, and
// keeps each count's pair of logs.
class CCountIds {
 public:
  CCountIds(const CClassLogs& logs, std::vector<CCompactWeights::Pair>& pairs)
      : logs_(logs), pairs_(pairs), small_(kSmall, 0) {
    pairs_.clear();
    pairs_.push_back({logs_.Present(0), logs_.Absent(0)});
  }

  // The id of count, or -1 when the ids have run out.
  std::int32_t IdOf(std::int64_t count) {
    if (static_cast<std::uint64_t>(count) < kSmall) {
      const std::uint16_t id = small_[static_cast<std::size_t>(count)];
      if (id != 0 || count == 0) return id;
    }
    return NewId(count);
  }

 private:
  static constexpr std::size_t kSmall = std::size_t{1} << 16;

  // IdOf for a count met for the first time, or a large one.
  [[gnu::noinline]] std::int32_t NewId(std::int64_t count) {
    if (static_cast<std::uint64_t>(count) < kSmall) {
      if (pairs_.size() == CCompactWeights::kMostPairs) return -1;
      small_[static_cast<std::size_t>(count)] = static_cast<std::uint16_t>(pairs_.size());
      pairs_.push_back({logs_.Present(count), logs_.Absent(count)});
      return static_cast<std::int32_t>(pairs_.size() - 1);
    }
    const auto [at, added] = large_.try_emplace(count, pairs_.size());
    if (added) {
      if (pairs_.size() == CCompactWeights::kMostPairs) return -1;
      pairs_.push_back({logs_.Present(count), logs_.Absent(count)});
    }
    return static_cast<std::int32_t>(at->second);
  }

  const CClassLogs& logs_;
  std::vector<CCompactWeights::Pair>& pairs_;
  std::vector<std::uint16_t> small_;  // the ids of counts below kSmall; 0 for none yet
  std::unordered_map<std::int64_t, std::size_t> large_;
};

}  // namespace

template <typename FoldPair>
bool CFoldModel::BuildByCounts(const LineCounts& totals, std::int64_t positiveLines,
                               std::int64_t negativeLines, std::int64_t lineCount,
                               FoldPair&& foldPair) {
  const std::size_t d = totals.features.size();
  const CClassLogs positiveLogs(positiveLines, kCachedLogs);
  const CClassLogs negativeLogs(negativeLines, kCachedLogs);
  CCompactWeights& w = counted_;
  CCountIds positiveIds(positiveLogs, w.positivePairs_);
  CCountIds negativeIds(negativeLogs, w.negativePairs_);
  w.PrepareEntries(d);
  std::uint32_t* const entries = w.entries_.data();
  for (std::size_t t = 0; t < d; ++t) {
    const std::pair<std::int64_t, std::int64_t> own = foldPair(t);
    const std::int32_t positiveId = positiveIds.IdOf(totals.features[t].positive - own.first);
    const std::int32_t negativeId = negativeIds.IdOf(totals.features[t].negative - own.second);
    if (positiveId < 0 || negativeId < 0) return false;
    entries[t] = static_cast<std::uint32_t>(positiveId) | static_cast<std::uint32_t>(negativeId)
                                                              << 16;
  }
  // The absent logs are added up in index order, as BuildFromCounts does; in a loop of their own,
  // so that the sums stay in registers.
  const CCompactWeights::Pair* const positivePairs = w.positivePairs_.data();
  const CCompactWeights::Pair* const negativePairs = w.negativePairs_.data();
  double sumAbsentPos = 0.0;
  double sumAbsentNeg = 0.0;
  for (std::size_t t = 0; t < d; ++t) {
    sumAbsentPos += positivePairs[entries[t] & 0xFFFF].absent;
    sumAbsentNeg += negativePairs[entries[t] >> 16].absent;
  }
  w.positivePrior_ = static_cast<double>(positiveLines) / static_cast<double>(lineCount);
  w.sumLogAbsentPos_ = sumAbsentPos;
  w.sumLogAbsentNeg_ = sumAbsentNeg;
  w.startPositive_ = std::log(w.positivePrior_) + sumAbsentPos;
  w.startNegative_ = std::log(1.0 - w.positivePrior_) + sumAbsentNeg;
  w.threshold_ = 0.0;
  return true;
}

template <typename FoldPairs>
void CFoldModel::BuildWith(const LineCounts& totals, std::int64_t foldPositiveLines,
                           std::int64_t foldNegativeLines, std::int64_t lineCount,
                           FoldPairs&& foldPairs) {
  const std::int64_t positiveLines = totals.positiveLines - foldPositiveLines;
  const std::int64_t negativeLines = totals.negativeLines - foldNegativeLines;
  byCounts_ = BuildByCounts(totals, positiveLines, negativeLines, lineCount, foldPairs());
  if (byCounts_) return;

  const std::size_t d = totals.features.size();
  const CClassLogs positiveLogs(positiveLines, kCachedLogs);
  const CClassLogs negativeLogs(negativeLines, kCachedLogs);
  packed_.Resize(d);
  auto foldPair = foldPairs();
  double sumAbsentPos = 0.0;
  double sumAbsentNeg = 0.0;
  for (std::size_t t = 0; t < d; ++t) {
    const std::pair<std::int64_t, std::int64_t> own = foldPair(t);
    const std::int64_t pos = totals.features[t].positive - own.first;
    const std::int64_t neg = totals.features[t].negative - own.second;
    CPackedWeights::Weights w;
    w.absentPos = positiveLogs.Absent(pos);
    w.presentPos = positiveLogs.Present(pos);
    w.absentNeg = negativeLogs.Absent(neg);
    w.presentNeg = negativeLogs.Present(neg);
    packed_.Set(t, w, pos > 0 && neg > 0);
    sumAbsentPos += w.absentPos;
    sumAbsentNeg += w.absentNeg;
  }
  packed_.SetStart(static_cast<double>(positiveLines) / static_cast<double>(lineCount),
                   sumAbsentPos, sumAbsentNeg, 0.0);
}

void CFoldModel::Build(const LineCounts& totals, const FoldCounts& fold, std::int64_t lineCount) {
  BuildWith(totals, fold.positiveLines, fold.negativeLines, lineCount, [&fold] {
    const std::size_t held = fold.features.size();
    const FoldCounts::Pair* const pairs = fold.features.data();
    const std::uint32_t* carry = fold.carries.data();
    const std::uint32_t* const carriesEnd = carry + fold.carries.size();
    return [=](std::size_t t) mutable {
      std::pair<std::int64_t, std::int64_t> own{0, 0};
      if (t < held) own = {pairs[t].positive, pairs[t].negative};
      // The carries come in feature order, as the features do.
      for (; carry != carriesEnd && *carry / 2 == t; ++carry)
        (*carry % 2 == 0 ? own.first : own.second) += FoldCounts::kCarry;
      return own;
    };
  });
}

void CFoldModel::Build(const LineCounts& totals, std::span<LineCounts> fold,
                       std::int64_t lineCount) {
  std::int64_t positiveLines = 0;
  std::int64_t negativeLines = 0;
  for (const LineCounts& part : fold) {
    positiveLines += part.positiveLines;
    negativeLines += part.negativeLines;
  }
  BuildWith(totals, positiveLines, negativeLines, lineCount, [&] {
    return [&](std::size_t t) {
      std::pair<std::int64_t, std::int64_t> own{0, 0};
      for (const LineCounts& part : fold) {
        own.first += part.features[t].positive;
        own.second += part.features[t].negative;
      }
      return own;
    };
  });
  for (LineCounts& part : fold) {
    std::memset(part.features.data(), 0, part.features.size() * sizeof(LineCounts::Pair));
    part.positiveLines = 0;
    part.negativeLines = 0;
  }
}

}  // namespace redfinch
