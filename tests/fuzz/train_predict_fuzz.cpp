// The whole road on an arbitrary data file: line count, dimension scan, training (on a
// cross-validation fold's complement or on the first two thirds), batch prediction, accuracy and
// AUC, and the counting cross-validation that evaluates every fold from one pass. Every step is
// compared with a plain reference computation, and every fatal stop (a bad label, a negative
// index, a one-class test range, a read past the end) must be the one the reference expects,
// with its exact message, in the fold where the reference meets it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/single_process.h"
#include "data/data_scan.h"
#include "data/decoded_input.h"
#include "data/rank_lines.h"
#include "eval/fold_counts.h"
#include "eval/fold_driver.h"
#include "eval/predictions.h"
#include "fuzz_support.h"
#include "model/classifier.h"
#include "output/fatal_error.h"
#include "reference/reference.h"

namespace redfinch::fuzz {
namespace {

// Larger dimensions only cost time: the tables are sized by the scan, not by the input.
constexpr std::int64_t kLargestDimension = 4096;

std::int64_t NoTime() {
  return 0;
}

struct ParsedLine {
  std::int32_t label = 0;
  std::vector<std::int32_t> indices;
};

// A line's label and its feature indices in line order, repeats kept; a query token ("qid:...")
// is no feature.
ParsedLine ReferenceParse(std::string_view line) {
  ParsedLine parsed;
  const std::vector<std::string_view> tokens = ReferenceTokens(line);
  parsed.label = StreamInt(tokens[0]);
  for (std::size_t t = 1; t < tokens.size(); ++t) {
    const std::size_t colon = tokens[t].find(':');
    if (colon != std::string_view::npos && tokens[t].substr(0, colon) != "qid")
      parsed.indices.push_back(StreamInt(tokens[t].substr(0, colon)));
  }
  return parsed;
}

std::int64_t ReferenceDimension(const std::vector<std::string_view>& lines) {
  std::int32_t largest = 0;
  for (const std::string_view line : lines) {
    const std::vector<std::string_view> tokens = ReferenceTokens(line);
    for (std::size_t t = 1; t < tokens.size(); ++t) {
      largest = std::max(largest, ReferenceAtoi(tokens[t]));
    }
  }
  return static_cast<std::int64_t>(largest) + 1;
}

struct ReferenceTraining {
  std::optional<std::string> fatal;  // the message training must stop with
  std::vector<std::int64_t> positive, negative;
  std::int64_t positiveLines = 0, negativeLines = 0;
};

ReferenceTraining ReferenceTrain(const std::vector<std::string_view>& lines, std::int64_t dimension,
                                 LineRange read, LineRange skip) {
  ReferenceTraining result;
  result.positive.assign(static_cast<std::size_t>(dimension), 0);
  result.negative.assign(static_cast<std::size_t>(dimension), 0);
  for (std::int64_t n = read.first; n < read.last && n < static_cast<std::int64_t>(lines.size());
       ++n) {
    if (skip.first <= n && n < skip.last) continue;
    const ParsedLine parsed = ReferenceParse(lines[static_cast<std::size_t>(n)]);
    if (parsed.label != 1 && parsed.label != -1) {
      result.fatal = "Class values should be either -1 or 1.";
      return result;
    }
    ++(parsed.label == 1 ? result.positiveLines : result.negativeLines);
    // Every listing is checked, in line order; a feature counts once per line.
    std::vector<std::int32_t> counted;
    for (const std::int32_t index : parsed.indices) {
      if (index >= dimension) {
        result.fatal = "Found a feature with dimension higher than actual dataset dimension (" +
                       std::to_string(dimension) + " vs " + std::to_string(index) + ").";
        return result;
      }
      if (index < 0) {
        result.fatal = "Found a feature with a negative index (" + std::to_string(index) + ").";
        return result;
      }
      if (std::find(counted.begin(), counted.end(), index) != counted.end()) continue;
      counted.push_back(index);
      ++(parsed.label == 1 ? result.positive : result.negative)[static_cast<std::size_t>(index)];
    }
  }
  return result;
}

bool Close(double value, double expected, double magnitude) {
  return SameDouble(value, expected) ||
         (std::isfinite(value) && std::isfinite(expected) &&
          std::fabs(value - expected) <= 1e-12 * std::max(1.0, magnitude));
}

void CheckTrainedModel(const CSparrowhawk& model, const ReferenceTraining& reference,
                       std::int64_t lineCount) {
  const std::size_t d = reference.positive.size();
  FUZZ_CHECK(static_cast<std::size_t>(model.dimension) == d, "dimension");
  FUZZ_CHECK(model.featureMask.size() == d && model.logAbsentPos.size() == d &&
                 model.logAbsentNeg.size() == d && model.logPresentPos.size() == d &&
                 model.logPresentNeg.size() == d,
             "table sizes");
  FUZZ_CHECK(model.threshold == 0.0, "threshold");
  const double prior =
      static_cast<double>(reference.positiveLines) / static_cast<double>(lineCount);
  FUZZ_CHECK(Close(model.positivePrior, prior, prior), "prior");
  const double p2 = static_cast<double>(reference.positiveLines) + 2.0;
  const double n2 = static_cast<double>(reference.negativeLines) + 2.0;
  double sumPos = 0, sumNeg = 0, magnitudePos = 0, magnitudeNeg = 0;
  for (std::size_t t = 0; t < d; ++t) {
    const std::int64_t pos = reference.positive[t];
    const std::int64_t neg = reference.negative[t];
    const double absentPos =
        std::log((static_cast<double>(reference.positiveLines - pos) + 1.0) / p2);
    const double presentPos = std::log((static_cast<double>(pos) + 1.0) / p2);
    const double absentNeg =
        std::log((static_cast<double>(reference.negativeLines - neg) + 1.0) / n2);
    const double presentNeg = std::log((static_cast<double>(neg) + 1.0) / n2);
    FUZZ_CHECK(Close(model.logAbsentPos[t], absentPos, std::fabs(absentPos)), "logAbsentPos");
    FUZZ_CHECK(Close(model.logPresentPos[t], presentPos, std::fabs(presentPos)), "logPresentPos");
    FUZZ_CHECK(Close(model.logAbsentNeg[t], absentNeg, std::fabs(absentNeg)), "logAbsentNeg");
    FUZZ_CHECK(Close(model.logPresentNeg[t], presentNeg, std::fabs(presentNeg)), "logPresentNeg");
    FUZZ_CHECK(model.featureMask[t] == (pos > 0 && neg > 0), "mask bit");
    sumPos += absentPos;
    sumNeg += absentNeg;
    magnitudePos += std::fabs(absentPos);
    magnitudeNeg += std::fabs(absentNeg);
  }
  FUZZ_CHECK(Close(model.sumLogAbsentPos, sumPos, magnitudePos), "sumLogAbsentPos");
  FUZZ_CHECK(Close(model.sumLogAbsentNeg, sumNeg, magnitudeNeg), "sumLogAbsentNeg");
}

// The naive Bayes score of a line with the model's own numbers, in the formula's order.
double FormulaScore(const CSparrowhawk& model, const std::vector<std::int32_t>& indices,
                    double& magnitude) {
  double positive = std::log(model.positivePrior) + model.sumLogAbsentPos;
  double negative = std::log(1.0 - model.positivePrior) + model.sumLogAbsentNeg;
  magnitude = std::fabs(positive) + std::fabs(negative);
  for (const std::int32_t i : indices) {
    if (i < 0 || i >= model.dimension || !model.featureMask[static_cast<std::size_t>(i)]) continue;
    positive = (model.logPresentPos[i] + positive) - model.logAbsentPos[i];
    negative = (negative + model.logPresentNeg[i]) - model.logAbsentNeg[i];
    magnitude += std::fabs(model.logPresentPos[i]) + std::fabs(model.logAbsentPos[i]) +
                 std::fabs(model.logPresentNeg[i]) + std::fabs(model.logAbsentNeg[i]);
  }
  return positive - negative;
}

// The AUC as the Mann-Whitney statistic: the share of (positive, negative) pairs in which the
// positive scores higher, ties counting half. NaN scores rank below every number and tie with
// each other.
double ReferenceAuc(const std::vector<double>& scores, const std::vector<std::int32_t>& labels) {
  std::vector<std::size_t> order(scores.size());
  for (std::size_t j = 0; j < order.size(); ++j)
    order[j] = j;
  const auto below = [&](std::size_t a, std::size_t b) {
    const bool aNan = std::isnan(scores[a]);
    const bool bNan = std::isnan(scores[b]);
    if (aNan || bNan) return aNan && !bNan;
    return scores[a] < scores[b];
  };
  std::sort(order.begin(), order.end(), below);
  double positives = 0, negatives = 0, rankSum = 0;
  for (std::size_t start = 0; start < order.size();) {
    std::size_t end = start + 1;
    while (end < order.size() && !below(order[start], order[end]))
      ++end;
    const double rank = (static_cast<double>(start + 1) + static_cast<double>(end)) / 2.0;
    for (std::size_t k = start; k < end; ++k) {
      if (labels[order[k]] > 0) {
        rankSum += rank;
        ++positives;
      } else {
        ++negatives;
      }
    }
    start = end;
  }
  return (rankSum - positives * (positives + 1) / 2.0) / (positives * negatives);
}

constexpr const char* kOneClass = "Can't calculate the AUC, all samples are of the same class.";

// How a train-and-test ends: with an AUC, or with the message of a fatal stop.
struct Outcome {
  std::optional<double> auc;
  std::string fatal;
};

// Scores the range and checks the record and its AUC.
Outcome CheckPredictions(const CSparrowhawk& model, const std::string& path,
                         const std::vector<std::string_view>& lines, LineRange range) {
  const std::unique_ptr<CPredictions> predictions =
      PredictRange(model, InputFileFor(path, Reading::kAsFound), range);
  const std::int64_t count = std::max<std::int64_t>(range.last - range.first, 0);
  FUZZ_CHECK(predictions->count == count, "count");
  FUZZ_CHECK(predictions->scores.size() == static_cast<std::size_t>(count) &&
                 predictions->predictedLabels.size() == static_cast<std::size_t>(count) &&
                 predictions->trueLabels.size() == static_cast<std::size_t>(count),
             "array sizes");
  std::int64_t tp = 0, tn = 0, fp = 0, fn = 0, positives = 0;
  for (std::int64_t j = 0; j < count; ++j) {
    const ParsedLine parsed = ReferenceParse(lines[static_cast<std::size_t>(range.first + j)]);
    const std::size_t e = static_cast<std::size_t>(j);
    FUZZ_CHECK(predictions->trueLabels[e] == parsed.label, "true label");
    double magnitude = 0;
    const double expected = FormulaScore(model, parsed.indices, magnitude);
    const double score = predictions->scores[e];
    FUZZ_CHECK(Close(score, expected, magnitude) || !std::isfinite(magnitude),
               "score " + PrintfG(score) + ", formula " + PrintfG(expected));
    const std::int32_t predicted = predictions->predictedLabels[e];
    FUZZ_CHECK(predicted == (score > 0 ? 1 : -1), "predicted label");
    if (parsed.label > 0) {
      ++positives;
      ++(predicted > 0 ? tp : fn);
    } else {
      ++(predicted < 0 ? tn : fp);
    }
  }
  FUZZ_CHECK(predictions->truePositives == tp && predictions->trueNegatives == tn &&
                 predictions->falsePositives == fp && predictions->falseNegatives == fn,
             "confusion counts");
  FUZZ_CHECK(
      SameDouble(predictions->accuracy, static_cast<double>(tp + tn) / static_cast<double>(count)),
      "accuracy");

  const bool oneClass = count == 0 || positives == 0 || positives == count;
  try {
    const double auc = predictions->ComputeAuc();
    FUZZ_CHECK(!oneClass, "an AUC of a one-class range");
    FUZZ_CHECK(auc >= 0.0 && auc <= 1.0, "AUC " + PrintfG(auc));
    const double expected = ReferenceAuc(predictions->scores, predictions->trueLabels);
    FUZZ_CHECK(std::fabs(auc - expected) <= 1e-9,
               "AUC " + PrintfG(auc) + ", Mann-Whitney " + PrintfG(expected));
    FUZZ_CHECK(SameDouble(predictions->ComputeAuc(), auc), "AUC differs the second time");
    return {auc, ""};
  } catch (const StopRequest& stop) {
    FUZZ_CHECK(stop.message() == kOneClass, "message: " + stop.message());
    FUZZ_CHECK(oneClass, "no AUC although both classes are there");
    return {std::nullopt, stop.message()};
  }
}

// Trains on [0, lineCount) less skip (through Train when skip is empty at the end), checks the
// model, then scores test and checks the record.
Outcome TrainAndTest(const std::string& path, const std::vector<std::string_view>& lines,
                     std::int64_t dimension, std::int64_t lineCount, LineRange skip,
                     LineRange test) {
  const ReferenceTraining reference = ReferenceTrain(lines, dimension, {0, lineCount}, skip);
  const InputFile input = InputFileFor(path, Reading::kAsFound);
  CSparrowhawk model;
  try {
    if (skip.first == lineCount && skip.last == lineCount) {
      static_cast<IClassifier&>(model).Train(input, lineCount, dimension);
    } else {
      model.TrainOnRange(input, lineCount, dimension, {0, lineCount}, skip);
    }
    FUZZ_CHECK(!reference.fatal, "training went on past: " + reference.fatal.value_or(""));
  } catch (const StopRequest& stop) {
    FUZZ_CHECK(reference.fatal.has_value(), "training stopped: " + stop.message());
    FUZZ_CHECK(stop.message() == *reference.fatal,
               stop.message() + " instead of " + *reference.fatal);
    return {std::nullopt, stop.message()};
  }
  CheckTrainedModel(model, reference, lineCount);
  return CheckPredictions(model, path, lines, test);
}

// Cross-validation as the mode runs it must give every fold's AUC bit for bit, and stop in the
// fold where training and testing it on its own stops, with the same message.
void CheckCrossValidation(const std::string& path, const std::vector<std::string_view>& lines,
                          std::int64_t dimension, std::int32_t folds) {
  const std::int64_t n = static_cast<std::int64_t>(lines.size());
  const double foldSize = static_cast<double>(n) / static_cast<double>(folds);
  const auto start = [&](std::int32_t i) {
    return i == folds ? n
                      : static_cast<std::int64_t>(std::floor(static_cast<double>(i) * foldSize));
  };
  std::vector<Outcome> expected;
  for (std::int32_t i = 0; i < folds; ++i) {
    FUZZ_CHECK(FoldStart(n, folds, i) == start(i), "fold start " + std::to_string(i));
    const LineRange fold{start(i), start(i + 1)};
    expected.push_back(TrainAndTest(path, lines, dimension, n, fold, fold));
    if (!expected.back().auc) break;
  }

  const InputFile input = InputFileFor(path, Reading::kAsFound);
  ScannedFile scanned = ScanDimensionWithTotals(input, n, folds, &NoTime);
  FUZZ_CHECK(scanned.dimension == dimension, "dimension of the counting scan");
  CSingleProcess process;
  const RankLines whole = WholeFile(input, n);
  CFoldDriver counted(
      whole,
      {dimension, PlanOfWholeFile(folds, n, dimension, scanned.pieces, scanned.counts.keptFolds),
       std::move(scanned.counts)},
      Labels::kMinusOneOne, process);
  // Every fold counted at its turn.
  CFoldDriver uncounted(whole, CountedFoldScan(path, n, dimension, folds), Labels::kMinusOneOne,
                        process);
  for (CFoldDriver* evaluator : {&counted, &uncounted}) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const std::string which = "fold " + std::to_string(i) + ": ";
      try {
        const double auc = evaluator->Evaluate(static_cast<std::int32_t>(i));
        FUZZ_CHECK(expected[i].auc.has_value(), which + "no stop with " + expected[i].fatal);
        FUZZ_CHECK(SameDouble(auc, *expected[i].auc),
                   which + PrintfG(auc) + " instead of " + PrintfG(*expected[i].auc));
      } catch (const StopRequest& stop) {
        FUZZ_CHECK(!expected[i].auc.has_value(), which + "stopped: " + stop.message());
        FUZZ_CHECK(stop.message() == expected[i].fatal,
                   which + stop.message() + " instead of " + expected[i].fatal);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace redfinch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace redfinch;
  using namespace redfinch::fuzz;
  FuzzedDataProvider provider(data, size);
  const bool crossValidation = provider.ConsumeBool();
  const std::int32_t folds = provider.ConsumeIntegralInRange<std::int32_t>(2, 10);
  const std::string text = provider.ConsumeRemainingBytesAsString();
  const std::string path = WriteScratchFile("data", text);
  const InputFile input = InputFileFor(path, Reading::kAsFound);
  // Bytes that begin like a compressed stream are decoded, which the line reader's target
  // checks; here they must count, or stop with the read error.
  if (CompressionOf(text) != Compression::kNone) {
    try {
      CountLines(input);
    } catch (const StopRequest& stop) {
      FUZZ_CHECK(stop.message() == "Couldn't read file (" + path + ").",
                 "message: " + stop.message());
    }
    return 0;
  }
  const std::vector<std::string_view> lines = ReferenceLines(text);
  const std::int64_t n = static_cast<std::int64_t>(lines.size());

  FUZZ_CHECK(CountLines(input) == n, "line count");
  const std::int64_t dimension = ScanDimension(input, n, &NoTime);
  FUZZ_CHECK(dimension == ReferenceDimension(lines), "dimension " + std::to_string(dimension));
  if (dimension > kLargestDimension) return 0;

  if (crossValidation) {
    CheckCrossValidation(path, lines, dimension, folds);
  } else {
    // Train-test without a test file: two thirds, then the lines after the one left out.
    const auto split = static_cast<std::int64_t>(std::floor(static_cast<double>(n) * 2.0 / 3.0));
    TrainAndTest(path, lines, dimension, split, {split, split}, {std::min(split + 1, n), n});
  }

  // A file shorter than the range it is asked for.
  try {
    PredictRange(CSparrowhawk(), input, {0, n + 1});
    Fail(__FILE__, __LINE__, "scored a line past the end of the file");
  } catch (const StopRequest& stop) {
    FUZZ_CHECK(stop.message() == "Couldn't read file (" + path + ").",
               "message: " + stop.message());
  }
  return 0;
}
