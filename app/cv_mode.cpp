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
#include "eval/fold_driver.h"
#include "eval/roc_file.h"
#include "output/fatal_error.h"
#include "output/number_format.h"
#include "output/progress.h"
#include "output/tee_log.h"

namespace redfinch {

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
  const std::int32_t folds = options.folds <= 1 ? 10 : options.folds;
  // A single process reads the file in parts on its threads; the ranks of a cluster each read a
  // run of it, the lines of a fold counted and scored by the ranks that hold them. Every fold
  // reads the file again: a pipe is spooled, a regular file watched for changes.
  const TrainingInput train =
      OpenTrainingFile(options.trainFile, kTrainFileNotFound, cluster, /*scan=*/false);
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
  const FoldKind kind{folds, options.stratify, options.seed};
  FoldScan scan = RunPass("scanning", train.bytes,
                          [&] { return ScanForFolds(train.lines, kind, options.labels, cluster); });
  // The folds are one pass for the bar, which names the fold at work; it ends before the summary.
  std::optional<CProgressPass> pass;
  pass.emplace("", scan.plan.BytesRead(train.bytes));
  CFoldDriver driver(train.lines, std::move(scan), options.labels, cluster);
  PrintCrossValidation(folds, [&](std::int32_t fold) {
    std::string name = "fold ";
    AppendInteger(name, fold + 1);
    name += " of ";
    AppendInteger(name, folds);
    pass->Rename(std::move(name));
    const double auc = driver.Evaluate(fold, onPoint);
    if (fold + 1 == folds) pass.reset();
    if (!options.rocFile.empty()) {
      cluster.Step([&] {
        if (rocFailure) FatalError(*rocFailure);
        if (roc) roc->EndCurve(auc);
      });
    }
    return auc;
  });
  cluster.Step([&] {
    if (roc) roc->Commit();
  });
}

}  // namespace redfinch
