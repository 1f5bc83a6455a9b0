// The cross-validation mode: the fold table, the mean and the deviation of the fold AUCs.
#include <cmath>
#include <optional>
#include <vector>

#include "app/modes.h"
#include "app/options.h"
#include "data/data_scan.h"
#include "data/file_parts.h"
#include "data/input_files.h"
#include "eval/fold_counts.h"
#include "eval/fold_evaluator.h"
#include "eval/roc_file.h"
#include "eval/stratified_folds.h"
#include "output/fatal_error.h"
#include "output/number_format.h"
#include "output/tee_log.h"

namespace redfinch {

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

void RunCrossValidationMode(const CommandLineOptions& options) {
  if (options.trainFile.empty() || !FileCanBeOpened(options.trainFile)) {
    FatalError(
        "Could not find the train data file, try --help to see a list of available commands.");
  }
  const std::int32_t folds = options.folds <= 1 ? 10 : options.folds;
  // Every fold reads the file again: a pipe is spooled, a regular file watched for changes.
  const std::string trainFile = FileToRead(options.trainFile);
  // Every pass shares the file among the machine's threads.
  const std::size_t parts = PartCountFor(trainFile);
  const FileLayout layout = LayOutFile(trainFile, parts);
  ScanSettings settings;
  settings.labels = options.labels;
  std::optional<CRocFile> roc;
  RocPoints onPoint;
  const auto curve = [&](double auc) {
    if (roc) roc->EndCurve(auc);
    return auc;
  };
  if (options.stratify) {
    // The scan counts the whole file and the lines of each class in each part; the folds, which
    // lie all over the file, are counted at their turn.
    settings.foldCountBudget = 0;
    settings.foldCountBudgetPerFeature = 0;
    ScannedFile scanned = ScanDimensionWithTotals(trainFile, layout, 1, settings);
    CStratifiedFolds evaluator(trainFile, layout, scanned.dimension, folds, options.seed,
                               options.labels, std::move(scanned.totals));
    if (!options.rocFile.empty()) {
      roc.emplace(options.rocFile, folds);
      onPoint = [&](const RocPoint& point) { roc->Point(point); };
    }
    PrintCrossValidation(
        folds, [&](std::int32_t fold) { return curve(evaluator.Evaluate(fold, onPoint)); });
  } else {
    // The dimension scan counts the features too, so the folds need no pass over the whole file.
    settings.piecesPerFold = parts;
    ScannedFile scanned = ScanDimensionWithTotals(trainFile, layout, folds, settings);
    CFoldEvaluator evaluator(trainFile, layout.lineCount, scanned.dimension, folds,
                             std::move(scanned.totals), options.labels);
    if (!options.rocFile.empty()) {
      roc.emplace(options.rocFile, folds);
      onPoint = [&](const RocPoint& point) { roc->Point(point); };
    }
    PrintCrossValidation(
        folds, [&](std::int32_t fold) { return curve(evaluator.Evaluate(fold, onPoint)); });
  }
  if (roc) roc->Commit();
}

}  // namespace redfinch
