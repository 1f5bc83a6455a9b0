/*
 * Works out a model, the file's counts and the AUC of folds by direct passes over the data.
 * BuildFromCounts reads no file and turns counts it is given into a model's logs. CountFileTotals
 * makes one pass over the lines, and CountedFoldScan joins its result to a fold plan, from which
 * CrossValidate starts a fold driver. EvaluateFold takes a separate road: it trains a fresh
 * classifier and scores the held lines. The functions share no state, and those that read the file
 * open it again by name.
 */
#include "reference/reference.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "app/modes.h"
#include "cluster/single_process.h"
#include "data/line_reader.h"
#include "data/sparse_line.h"
#include "eval/fold_driver.h"
#include "eval/predictions.h"
#include "model/training.h"

namespace redfinch {

void BuildFromCounts(CSparrowhawk& model, const FeatureCounts& counts, std::int64_t lineCount) {
  const std::size_t d = counts.positive.size();
  // Add-one smoothing keeps the logs finite at k = 0 and k = lines. With k = 3 of 8 lines, present
  // gives log(4/10) and absent log(6/10), so the two probabilities sum to one.
  const auto present = [](std::int64_t k, std::int64_t lines) {
    return std::log((static_cast<double>(k) + 1.0) / (static_cast<double>(lines) + 2.0));
  };
  const auto absent = [](std::int64_t k, std::int64_t lines) {
    return std::log((static_cast<double>(lines - k) + 1.0) / (static_cast<double>(lines) + 2.0));
  };
  model.dimension = static_cast<std::int32_t>(d);
  model.positivePrior = static_cast<double>(counts.positiveLines) / static_cast<double>(lineCount);
  model.threshold = 0.0;
  model.featureMask.assign(d, false);
  model.logPresentPos.assign(d, 0.0);
  model.logAbsentPos.assign(d, 0.0);
  model.logPresentNeg.assign(d, 0.0);
  model.logAbsentNeg.assign(d, 0.0);
  model.sumLogAbsentPos = 0.0;
  model.sumLogAbsentNeg = 0.0;
  for (std::size_t t = 0; t < d; ++t) {
    const std::int64_t pos = counts.positive[t];
    const std::int64_t neg = counts.negative[t];
    // A feature seen in one class only is masked out, yet its logs are filled and its absent logs
    // still enter both sums.
    model.featureMask[t] = pos > 0 && neg > 0;
    model.logPresentPos[t] = present(pos, counts.positiveLines);
    model.logAbsentPos[t] = absent(pos, counts.positiveLines);
    model.logPresentNeg[t] = present(neg, counts.negativeLines);
    model.logAbsentNeg[t] = absent(neg, counts.negativeLines);
    model.sumLogAbsentPos += model.logAbsentPos[t];
    model.sumLogAbsentNeg += model.logAbsentNeg[t];
  }
}

ScanCounts CountFileTotals(const std::string& fileName, std::int64_t lineCount,
                           std::int64_t dimension, std::int64_t fold0End) {
  ScanCounts totals;
  totals.counts.Resize(static_cast<std::size_t>(dimension));
  LineReader reader(InputFileFor(fileName, Reading::kAsFound));
  SparseInstance instance;
  std::vector<std::int32_t> indices;
  std::string_view line;
  // The limit is tested before Next, so no line past lineCount is read; a shorter file ends the
  // loop early.
  for (std::int64_t n = 0; n < lineCount && reader.Next(line); ++n) {
    const std::int32_t label = ParseDataLine(line, instance);
    indices.clear();
    for (const SparseFeature& feature : instance)
      indices.push_back(feature.index);
    if (const auto fault = FaultOf(label, indices.data(), indices.size(), dimension)) {
      auto& first = n < fold0End ? totals.firstFaultInFold0 : totals.firstFaultOutsideFold0;
      if (!first) first = fault;
    } else {
      // A feature counts once per line, however often the line lists it.
      std::sort(indices.begin(), indices.end());
      indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
      totals.counts.Add(label, indices.data(), indices.size());
    }
  }
  totals.counts.SortCarries();
  return totals;
}

FoldScan CountedFoldScan(const std::string& fileName, std::int64_t lineCount,
                         std::int64_t dimension, std::int32_t folds) {
  // The start of fold 1 serves as the end of fold 0.
  return {dimension, PlanOfWholeFile(folds, lineCount, dimension),
          CountFileTotals(fileName, lineCount, dimension, FoldStart(lineCount, folds, 1))};
}

double EvaluateFold(const std::string& fileName, std::int64_t lineCount, std::int64_t dimension,
                    std::int32_t folds, std::int32_t fold) {
  // A fold ends where the next one starts, so neighbouring folds neither overlap nor leave a gap.
  const LineRange held{FoldStart(lineCount, folds, fold), FoldStart(lineCount, folds, fold + 1)};
  const InputFile input = InputFileFor(fileName, Reading::kAsFound);
  CSparrowhawk classifier;
  // The same range is held out here and scored below, so no scored line takes part in training.
  classifier.TrainOnRange(input, lineCount, dimension, {0, lineCount}, held);
  const std::unique_ptr<CPredictions> predictions = PredictRange(classifier, input, held);
  return predictions->ComputeAuc();
}

void CrossValidate(const std::string& fileName, std::int64_t lineCount, std::int64_t dimension,
                   std::int32_t folds) {
  CSingleProcess process;
  const RankLines lines = WholeFile(InputFileFor(fileName, Reading::kAsFound), lineCount);
  CFoldDriver evaluator(lines, CountedFoldScan(fileName, lineCount, dimension, folds),
                        Labels::kMinusOneOne, process);
  PrintCrossValidation(folds, [&](std::int32_t fold) { return evaluator.Evaluate(fold); });
}

}  // namespace redfinch
