#include "eval/cross_validation.h"

#include <cmath>
#include <new>
#include <utility>
#include <vector>

#include "app/options.h"
#include "app/output/fatal_error.h"
#include "app/output/number_format.h"
#include "app/output/tee_log.h"
#include "data/data_scan.h"
#include "eval/predictions.h"

namespace redfinch {

std::int64_t FoldStart(std::int64_t lineCount, std::int32_t folds, std::int32_t fold) {
  if (fold >= folds) return lineCount;
  const double foldSize = static_cast<double>(lineCount) / static_cast<double>(folds);
  return static_cast<std::int64_t>(std::floor(static_cast<double>(fold) * foldSize));
}

double EvaluateFold(const std::string& fileName, std::int64_t lineCount, std::int64_t dimension,
                    std::int32_t folds, std::int32_t fold) {
  const LineRange held{FoldStart(lineCount, folds, fold), FoldStart(lineCount, folds, fold + 1)};
  CSparrowhawk classifier;
  classifier.TrainOnRange(fileName, lineCount, dimension, {0, lineCount}, held);
  const std::unique_ptr<CPredictions> predictions = PredictRange(classifier, fileName, held);
  return predictions->ComputeAuc();
}

CFoldEvaluator::CFoldEvaluator(std::string fileName, std::int64_t lineCount, std::int64_t dimension,
                               std::int32_t folds)
    : fileName_(std::move(fileName)), lineCount_(lineCount), dimension_(dimension), folds_(folds) {}

CFoldEvaluator::CFoldEvaluator(std::string fileName, std::int64_t lineCount, std::int64_t dimension,
                               std::int32_t folds, FileTotals totals)
    : CFoldEvaluator(std::move(fileName), lineCount, dimension, folds) {
  totals_ = std::move(totals);
}

// Fold 0 starts where its training pass would: the file opens, the model must fit, and only then
// are the counts made.
void CFoldEvaluator::Start() {
  countReader_.emplace(fileName_);
  scoreReader_.emplace(fileName_);
  if (!countReader_->IsOpen() || !scoreReader_->IsOpen()) FatalError("File not found ...");
  CheckModelFitsInMemory(dimension_, kFoldCountBytesPerFeature);
  if (!totals_) {
    totals_ = CountFileTotals(fileName_, lineCount_, dimension_, FoldStart(lineCount_, folds_, 1));
  }
  if (totals_->countsDropped) throw std::bad_alloc();
  const std::size_t d = static_cast<std::size_t>(dimension_);
  if (totals_->counts.features.size() != d) totals_->counts.features.Resize(d);
  foldCounts_.features.Resize(d);
}

double CFoldEvaluator::Evaluate(std::int32_t fold) {
  if (fold == 0) Start();
  // Fold 0 trains on every line after it, fold 1 on every line of fold 0: between them they meet
  // every refused line, so later folds find none.
  if (fold == 0 && totals_->firstFaultOutsideFold0) {
    totals_->firstFaultOutsideFold0->Raise(dimension_);
  }
  if (fold == 1 && totals_->firstFaultInFold0) totals_->firstFaultInFold0->Raise(dimension_);

  const std::int64_t first = FoldStart(lineCount_, folds_, fold);
  const std::int64_t lines = FoldStart(lineCount_, folds_, fold + 1) - first;
  CountFold(lines);
  model_.Build(totals_->counts, foldCounts_, lineCount_);

  const std::size_t n = static_cast<std::size_t>(lines);
  std::vector<double> scores(n);
  std::vector<std::int32_t> predicted(n);
  std::vector<std::int32_t> labels(n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::string_view line = NextLine(*scoreReader_);
    std::int32_t* out = indices_.data();
    labels[j] = ParseDataLine(line, [&](std::int32_t index) {
      model_.Prefetch(index);
      *out++ = index;
    });
    model_.Predict(indices_.data(), static_cast<std::size_t>(out - indices_.data()), predicted[j],
                   scores[j]);
  }
  const CPredictions predictions(std::move(scores), std::move(predicted), std::move(labels));
  return predictions.ComputeAuc();
}

void PrintCrossValidation(std::int32_t folds, const std::function<double(std::int32_t)>& foldAuc) {
  if (!quiet) {
    CTeeLog().Open().Write("Cross validating using ").Write(folds).Write(" folds.\n\n").Close();
    CTeeLog().Open().Write("| Fold | AUC \n").Close();
  }
  std::vector<double> aucs;
  for (std::int32_t i = 0; i < folds; ++i) {
    const double auc = foldAuc(i);
    aucs.push_back(auc);
    if (!quiet) {
      CTeeLog().Open().Write("| ").Write(i).Write("   ").Close();
      if (i < 10) CTeeLog().Open().Write(" ").Close();
      CTeeLog().Open().Write("|").Write(auc).Write(" \n").Close();
    }
  }
  double sum = 0.0;
  for (const double auc : aucs)
    sum += auc;
  const double mean = sum / static_cast<double>(folds);
  double squares = 0.0;
  for (const double auc : aucs)
    squares += (auc - mean) * (auc - mean);
  const double deviation = std::sqrt(squares / static_cast<double>(folds));
  CTeeLog log;
  log.Open();
  if (!quiet) {
    // The plus-minus sign in UTF-8.
    log.Write("AUC: ").Write(FormatThousandths(static_cast<float>(mean))).Write(" ");
    log.Write("\xC2\xB1").Write(" ").Write(FormatThousandths(static_cast<float>(deviation)));
  } else {
    log.Write(mean).Write(",").Write(deviation);
  }
  log.Close();
}

void CrossValidate(const std::string& fileName, std::int64_t lineCount, std::int64_t dimension,
                   std::int32_t folds) {
  CFoldEvaluator evaluator(fileName, lineCount, dimension, folds);
  PrintCrossValidation(folds, [&](std::int32_t fold) { return evaluator.Evaluate(fold); });
}

void RunCrossValidationMode(const CommandLineOptions& options) {
  if (options.trainFile.empty() || !FileCanBeOpened(options.trainFile)) {
    FatalError(
        "Could not find the train data file, try --help to see a list of available commands.");
  }
  const std::int32_t folds = options.folds <= 1 ? 10 : options.folds;
  const std::int64_t lineCount = CountLines(options.trainFile);
  // The dimension scan counts the features too, so the folds need no pass over the whole file.
  ScannedFile scanned =
      ScanDimensionWithTotals(options.trainFile, lineCount, FoldStart(lineCount, folds, 1));
  CFoldEvaluator evaluator(options.trainFile, lineCount, scanned.dimension, folds,
                           std::move(scanned.totals));
  PrintCrossValidation(folds, [&](std::int32_t fold) { return evaluator.Evaluate(fold); });
}

}  // namespace redfinch
