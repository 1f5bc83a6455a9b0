#include <utility>

#include "app/modes.h"
#include "app/options.h"
#include "data/data_scan.h"
#include "data/input_files.h"
#include "eval/predictions.h"
#include "eval/roc_file.h"
#include "model/model_file.h"
#include "output/fatal_error.h"
#include "output/number_format.h"
#include "output/settings.h"
#include "output/tee_log.h"

namespace redfinch {

void RunPredictMode(const CommandLineOptions& options) {
  if (options.testFile.empty() || !FileCanBeOpened(options.testFile)) {
    FatalError(kNoTestFile);
  }
  CWeights model;
  RunPass("loading the model", BytesToRead(options.modelFile),
          [&] { ReadModelFile(model, options.modelFile); });
  // One pass over the test file, a pipe's too: the model is loaded already, so nothing needs the
  // line count first.
  const CLineScorer scorer(std::move(model));
  // Standard input is copied once all the same, so that it is read as the other modes read it.
  const std::string testFile =
      options.testFile == "-" ? CopiedIfPiped(options.testFile) : options.testFile;
  const std::unique_ptr<CPredictions> predictions = RunPass("scoring", BytesToRead(testFile), [&] {
    return PredictFile(scorer, testFile, 0, FilePart{}, options.labels);
  });
  predictions->CheckLabels(options.labels);
  predictions->WriteScores(options.scoresFile, options.labels);
  // Quiet, the AUC is worked out only for the curve.
  if (CurrentSettings().quiet && options.rocFile.empty()) return;
  const double auc = AucWithCurve(*predictions, options.rocFile);
  if (CurrentSettings().quiet) return;
  PrintAccuracyAndAuc(predictions->accuracy, auc);
}

double AucWithCurve(const CPredictions& predictions, const std::string& rocFile) {
  if (rocFile.empty()) return predictions.ComputeAuc();
  CRocFile roc(rocFile, 0);
  const double auc = predictions.ComputeAuc([&](const RocPoint& point) { roc.Point(point); });
  roc.EndCurve(auc);
  roc.Commit();
  return auc;
}

void PrintAccuracyAndAuc(double accuracy, double auc) {
  const std::string aucText = FormatPercent(auc);
  const std::string accuracyText = FormatPercent(accuracy);
  CTeeLog log;
  log.Open().Write("Acc: ").Write(accuracyText).Write(" / AUC: ").Write(aucText).Write("\n");
  log.Close();
}

}  // namespace redfinch
