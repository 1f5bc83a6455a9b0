#include <cmath>

#include "app/output/fatal_error.h"
#include "model/classifier.h"

namespace redfinch {

void CSparrowhawk::Train(const std::string& fileName, std::int64_t lineCount,
                         std::int64_t dimension) {
  TrainOnRange(fileName, lineCount, dimension, {0, lineCount}, {lineCount, lineCount});
}

void CSparrowhawk::TrainOnRange(const std::string& fileName, std::int64_t lineCount,
                                std::int64_t dimensionArg, LineRange readRange,
                                LineRange skipRange) {
  LineReader reader(fileName);
  if (!reader.IsOpen()) FatalError("File not found ...");
  CheckModelFitsInMemory(dimensionArg, 2 * sizeof(std::int64_t));

  const std::size_t d = static_cast<std::size_t>(dimensionArg);
  FeatureCounts counts;
  counts.positive.assign(d, 0);
  counts.negative.assign(d, 0);
  std::vector<std::int32_t> indices;
  std::string_view line;
  for (std::int64_t n = readRange.first; n < readRange.last; ++n) {
    if (!reader.Next(line)) break;
    if (skipRange.Contains(n)) continue;
    // Collect the line's indices first and count them in one tight loop afterwards: the
    // scattered increments, not the parsing, are what costs.
    indices.clear();
    const std::int32_t label =
        ParseDataLine(line, [&](std::int32_t index) { indices.push_back(index); });
    if (label != 1 && label != -1) FailBadLabel();
    std::int64_t* const table = label == 1 ? counts.positive.data() : counts.negative.data();
    (label == 1 ? counts.positiveLines : counts.negativeLines) += 1;
    for (const std::int32_t index : indices) {
      if (index >= dimensionArg) FailIndexAboveDimension(dimensionArg, index);
      if (index < 0) FailNegativeIndex(index);
      ++table[index];
    }
  }
  BuildFromCounts(counts, lineCount);
}

void CSparrowhawk::BuildFromCounts(const FeatureCounts& counts, std::int64_t lineCount) {
  const std::size_t d = counts.positive.size();
  dimension = static_cast<std::int32_t>(d);
  featureMask.assign(d, false);
  logPresentPos.resize(d);
  logAbsentPos.resize(d);
  logPresentNeg.resize(d);
  logAbsentNeg.resize(d);

  positivePrior =
      static_cast<double>(counts.positiveLines) / static_cast<double>(lineCount);
  sumLogAbsentPos = 0.0;
  sumLogAbsentNeg = 0.0;
  const double p2 = static_cast<double>(counts.positiveLines) + 2.0;
  const double n2 = static_cast<double>(counts.negativeLines) + 2.0;
  for (std::size_t t = 0; t < d; ++t) {
    const std::int64_t pos = counts.positive[t];
    const std::int64_t neg = counts.negative[t];
    logAbsentPos[t] = std::log((static_cast<double>(counts.positiveLines - pos) + 1.0) / p2);
    logPresentPos[t] = std::log((static_cast<double>(pos) + 1.0) / p2);
    logAbsentNeg[t] = std::log((static_cast<double>(counts.negativeLines - neg) + 1.0) / n2);
    logPresentNeg[t] = std::log((static_cast<double>(neg) + 1.0) / n2);
    featureMask[t] = pos > 0 && neg > 0;
    sumLogAbsentPos += logAbsentPos[t];
    sumLogAbsentNeg += logAbsentNeg[t];
  }
  threshold = 0.0;
}

}  // namespace redfinch
