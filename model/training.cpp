#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/output/fatal_error.h"
#include "model/class_counts.h"
#include "model/class_logs.h"
#include "model/classifier.h"
#include "model/huge_pages.h"

namespace redfinch {

namespace {

// Enough looked-up counts to cover nearly every feature of a sparse file, never more logs than
// the features themselves would need.
std::size_t LogTableSize(std::size_t dimension) {
  return std::min<std::size_t>(4096, dimension / 8);
}

// Stops at the first of indices that the model has no entry for.
[[noreturn]] void FailFirstBadIndex(const std::int32_t* indices, std::size_t count,
                                    std::int64_t dimension) {
  for (std::size_t k = 0; k < count; ++k) {
    if (indices[k] < 0) FailNegativeIndex(indices[k]);
    if (indices[k] >= dimension) FailIndexAboveDimension(dimension, indices[k]);
  }
  std::abort();  // the caller saw one
}

}  // namespace

void CSparrowhawk::Train(const std::string& fileName, std::int64_t lineCount,
                         std::int64_t dimension) {
  TrainOnRange(fileName, lineCount, dimension, {0, lineCount}, {lineCount, lineCount});
}

void CSparrowhawk::TrainOnRange(const std::string& fileName, std::int64_t lineCount,
                                std::int64_t dimensionArg, LineRange readRange,
                                LineRange skipRange) {
  LineReader reader(fileName);
  if (!reader.IsOpen()) FatalError("File not found ...");
  CheckModelFitsInMemory(dimensionArg, 2 * sizeof(std::uint32_t));

  const std::size_t d = static_cast<std::size_t>(dimensionArg);
  ClassCounts counts(d);
  const std::uint32_t* const pairs = counts.Pairs();
  std::int64_t positiveLines = 0;
  std::int64_t negativeLines = 0;
  // A line is counted while the next one is parsed: the counts its indices need were asked for
  // during its own parse and have arrived by then. The scattered increments, not the parsing,
  // are what costs.
  std::vector<std::int32_t> parsed;
  std::vector<std::int32_t> pending;
  std::size_t pendingCount = 0;
  bool pendingPositive = false;
  std::string_view line;
  for (std::int64_t n = readRange.first; n < readRange.last; ++n) {
    if (!ReadLine(reader, line)) break;
    if (skipRange.Contains(n)) continue;
    // Every feature takes at least its colon and the space before it.
    const std::size_t mostFeatures = line.size() / 2 + 1;
    if (parsed.size() < mostFeatures) parsed.resize(mostFeatures);
    std::int32_t* out = parsed.data();
    bool outside = false;
    const std::int32_t label = ParseDataLine(line, [&](std::int32_t index) {
      const auto slot = static_cast<std::size_t>(static_cast<std::uint32_t>(index));
      if (slot < d) {
        __builtin_prefetch(pairs + 2 * slot, 1, 3);
      } else {
        outside = true;
      }
      *out++ = index;
    });
    if (label != 1 && label != -1) FailBadLabel();
    const std::size_t count = static_cast<std::size_t>(out - parsed.data());
    if (outside) FailFirstBadIndex(parsed.data(), count, dimensionArg);
    ++(label == 1 ? positiveLines : negativeLines);
    counts.Add(pendingPositive, pending.data(), pendingCount);
    parsed.swap(pending);
    pendingCount = count;
    pendingPositive = label == 1;
  }
  counts.Add(pendingPositive, pending.data(), pendingCount);

  if (counts.Spilled()) {
    counts.Settle();
    const std::int64_t* const totals = counts.SettledPairs();
    BuildTables(
        d, positiveLines, negativeLines, lineCount,
        [totals](std::size_t t) { return totals[2 * t]; },
        [totals](std::size_t t) { return totals[2 * t + 1]; });
  } else {
    BuildTables(
        d, positiveLines, negativeLines, lineCount,
        [pairs](std::size_t t) { return static_cast<std::int64_t>(pairs[2 * t]); },
        [pairs](std::size_t t) { return static_cast<std::int64_t>(pairs[2 * t + 1]); });
  }
}

void CSparrowhawk::BuildFromCounts(const FeatureCounts& counts, std::int64_t lineCount) {
  const std::int64_t* const positive = counts.positive.data();
  const std::int64_t* const negative = counts.negative.data();
  BuildTables(
      counts.positive.size(), counts.positiveLines, counts.negativeLines, lineCount,
      [positive](std::size_t t) { return positive[t]; },
      [negative](std::size_t t) { return negative[t]; });
}

template <typename PositiveAt, typename NegativeAt>
void CSparrowhawk::BuildTables(std::size_t d, std::int64_t positiveLines,
                               std::int64_t negativeLines, std::int64_t lineCount,
                               PositiveAt positiveAt, NegativeAt negativeAt) {
  dimension = static_cast<std::int32_t>(d);
  positivePrior = static_cast<double>(positiveLines) / static_cast<double>(lineCount);

  featureMask.clear();
  featureMask.reserve(d);
  // Filled by appending, so that no page is written twice.
  for (std::vector<double>* table :
       {&logAbsentPos, &logPresentPos, &logAbsentNeg, &logPresentNeg}) {
    table->clear();
    table->reserve(d);
    PrepareLargeBlock(table->data(), d * sizeof(double));
  }
  const CClassLogs positiveLogs(positiveLines, LogTableSize(d));
  const CClassLogs negativeLogs(negativeLines, LogTableSize(d));
  double sumPositive = 0.0;
  double sumNegative = 0.0;
  for (std::size_t t = 0; t < d; ++t) {
    const std::int64_t pos = positiveAt(t);
    const std::int64_t neg = negativeAt(t);
    const double absentPos = positiveLogs.Absent(pos);
    const double absentNeg = negativeLogs.Absent(neg);
    logAbsentPos.push_back(absentPos);
    logPresentPos.push_back(positiveLogs.Present(pos));
    logAbsentNeg.push_back(absentNeg);
    logPresentNeg.push_back(negativeLogs.Present(neg));
    featureMask.push_back(pos > 0 && neg > 0);
    // Added in index order, as the model defines the sums.
    sumPositive += absentPos;
    sumNegative += absentNeg;
  }
  sumLogAbsentPos = sumPositive;
  sumLogAbsentNeg = sumNegative;
  threshold = 0.0;
}

}  // namespace redfinch
