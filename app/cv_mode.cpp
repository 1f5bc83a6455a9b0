// The cross-validation mode: the fold table, the mean and the deviation of the fold AUCs.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/modes.h"
#include "app/options.h"
#include "data/data_scan.h"
#include "data/file_parts.h"
#include "data/input_file.h"
#include "eval/cluster_auc.h"
#include "eval/cluster_folds.h"
#include "eval/fold_counts.h"
#include "eval/fold_evaluator.h"
#include "eval/roc_file.h"
#include "eval/stratified_folds.h"
#include "output/fatal_error.h"
#include "output/number_format.h"
#include "output/progress.h"
#include "output/tee_log.h"

namespace redfinch {

namespace {

// The bytes the folds read, for the progress bar: every fold reads its own lines to score them,
// and a fold whose counts the scan did not keep reads them once more to count them first. Read in
// one piece, the folds' counting walks the file from its start to the last such fold. Lines are
// taken to be alike in length.
std::int64_t FoldBytes(const FileTotals& totals, std::int64_t bytes, std::int64_t lineCount,
                       std::int32_t folds) {
  if (lineCount <= 0) return bytes;
  std::int64_t countedLines = 0;
  std::size_t kept = 0;
  for (std::int32_t fold = 0; fold < folds; ++fold) {
    while (kept < totals.keptFolds.size() && totals.keptFolds[kept].fold < fold)
      ++kept;
    if (kept < totals.keptFolds.size() && totals.keptFolds[kept].fold == fold) continue;
    const std::int64_t end = FoldStart(lineCount, folds, fold + 1);
    countedLines =
        totals.pieces.empty() ? end : countedLines + end - FoldStart(lineCount, folds, fold);
  }
  return bytes +
         static_cast<std::int64_t>(static_cast<double>(bytes) * static_cast<double>(countedLines) /
                                   static_cast<double>(lineCount));
}

}  // namespace

void PrintCrossValidation(std::int32_t folds, const std::function<double(std::int32_t)>& foldAuc) {
  if (!CurrentSettings().quiet) {
    CTeeLog().Open().Write("Cross validating using ").Write(folds).Write(" folds.\n\n").Close();
    CTeeLog().Open().Write("| Fold | AUC \n").Close();
  }
  std::vector<double> aucs;
  for (std::int32_t i = 0; i < folds; ++i) {
    const double auc = foldAuc(i);
    aucs.push_back(auc);
    if (!CurrentSettings().quiet) {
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
  if (!CurrentSettings().quiet) {
    // The plus-minus sign in UTF-8.
    log.Write("AUC: ").Write(FormatThousandths(static_cast<float>(mean))).Write(" ");
    log.Write("\xC2\xB1").Write(" ").Write(FormatThousandths(static_cast<float>(deviation)));
  } else {
    log.Write(mean).Write(",").Write(deviation);
  }
  log.Close();
}

void RunCrossValidationMode(const CommandLineOptions& options, ICluster& cluster) {
  const char* const missing = kTrainFileNotFound;
  const std::int32_t folds = options.folds <= 1 ? 10 : options.folds;
  // A single process reads the file in parts on its threads; the ranks of a cluster each read a
  // run of it, the lines of a fold counted and scored by the ranks that hold them.
  InputFile trainFile;
  std::size_t parts = 0;
  std::int64_t bytes = 0;
  FileLayout layout;
  RankLines lines;
  if (cluster.IsSingleProcess()) {
    if (options.trainFile.empty()) FatalError(missing);
    // Every fold reads the file again: a pipe is spooled, a regular file watched for changes.
    trainFile = CopiedIfPiped(options.trainFile);
    if (!FileCanBeOpened(trainFile)) FatalError(missing);
    // Every pass shares the file among the machine's threads.
    parts = PartCountFor(trainFile);
    bytes = BytesToRead(trainFile);
    layout = RunPass("counting lines", bytes, [&] { return LayOutFile(trainFile, parts); });
  } else {
    lines = OpenTrainingFile(options.trainFile, missing, cluster, /*scan=*/false).lines;
  }
  std::optional<CRocFile> roc;
  // A failed write of the ROC file on the first rank, kept until the fold's walk ends.
  std::optional<std::string> rocFailure;
  RocPoints onPoint;
  if (!options.rocFile.empty()) {
    cluster.Step([&] {
      if (cluster.IsFirst()) roc.emplace(options.rocFile, folds);
    });
    onPoint = [&](const RocPoint& point) {
      if (!roc || rocFailure) return;
      try {
        roc->Point(point);
      } catch (const StopRequest& stop) {
        rocFailure = stop.message();
      }
    };
  }
  const auto endCurve = [&](double auc) {
    cluster.Step([&] {
      if (rocFailure) FatalError(*rocFailure);
      if (roc) roc->EndCurve(auc);
    });
  };
  if (!cluster.IsSingleProcess()) {
    CClusterFolds evaluator(lines, folds, options.labels, cluster);
    evaluator.Scan();
    PrintCrossValidation(folds, [&](std::int32_t fold) {
      const std::unique_ptr<CPredictions> predictions = evaluator.Score(fold);
      const double auc =
          AreaUnderCurveOnCluster(predictions->scores, predictions->trueLabels, cluster, onPoint);
      if (!options.rocFile.empty()) endCurve(auc);
      return auc;
    });
    cluster.Step([&] {
      if (roc) roc->Commit();
    });
    return;
  }
  ScanSettings settings;
  settings.labels = options.labels;
  // The folds are one pass for the bar, which names the fold at work; it ends before the summary.
  std::optional<CProgressPass> pass;
  const auto foldAuc = [&](std::int32_t fold, auto& evaluator) {
    std::string name = "fold ";
    AppendInteger(name, fold + 1);
    name += " of ";
    AppendInteger(name, folds);
    pass->Rename(std::move(name));
    const double auc = evaluator.Evaluate(fold, onPoint);
    if (fold + 1 == folds) pass.reset();
    if (roc) endCurve(auc);
    return auc;
  };
  if (options.stratify) {
    // The scan counts the whole file and the lines of each class in each part; the folds, which
    // lie all over the file, are counted at their turn.
    settings.foldCountBudget = 0;
    settings.foldCountBudgetPerFeature = 0;
    ScannedFile scanned = RunPass(
        "scanning", bytes, [&] { return ScanDimensionWithTotals(trainFile, layout, 1, settings); });
    // Each fold's pass reads the whole file, and one more pass counts the first fold.
    pass.emplace("", bytes * (folds + 1));
    CStratifiedFolds evaluator(trainFile, layout, scanned.dimension, folds, options.seed,
                               options.labels, std::move(scanned.totals));
    PrintCrossValidation(folds, [&](std::int32_t fold) { return foldAuc(fold, evaluator); });
  } else {
    // The dimension scan counts the features too, so the folds need no pass over the whole file.
    settings.piecesPerFold = parts;
    ScannedFile scanned = RunPass("scanning", bytes, [&] {
      return ScanDimensionWithTotals(trainFile, layout, folds, settings);
    });
    pass.emplace("", FoldBytes(scanned.totals, bytes, layout.lineCount, folds));
    CFoldEvaluator evaluator(trainFile, layout.lineCount, scanned.dimension, folds,
                             std::move(scanned.totals), options.labels);
    PrintCrossValidation(folds, [&](std::int32_t fold) { return foldAuc(fold, evaluator); });
  }
  if (roc) roc->Commit();
}

}  // namespace redfinch
