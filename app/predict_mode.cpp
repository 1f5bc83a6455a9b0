#include <utility>

#include "app/modes.h"
#include "app/options.h"
#include "data/data_scan.h"
#include "data/input_file.h"
#include "eval/predictions.h"
#include "model/cluster_weights.h"
#include "model/model_file.h"
#include "output/fatal_error.h"
#include "output/number_format.h"
#include "output/tee_log.h"

namespace redfinch {

void RunPredictMode(const CommandLineOptions& options, ICluster& cluster) {
  // One pass over the test file, a pipe's too: the model is loaded first, so nothing needs the
  // line count.
  InputFile testFile;
  cluster.Step([&] {
    if (options.testFile.empty()) FatalError(kNoTestFile);
    testFile = InputFileFor(options.testFile, Reading::kOnce);
    if (!FileCanBeOpened(testFile)) FatalError(kNoTestFile);
    RequireRegularFile(testFile, cluster);
  });
  // The model file is not held to this: the first rank alone reads it, and its tables travel.
  RequireSameFileOnEveryRank(testFile, cluster);
  CWeights model;
  cluster.Step([&] {
    if (!cluster.IsFirst()) return;
    const InputFile modelFile = InputFileFor(options.modelFile, Reading::kAsFound);
    RunPass("loading the model", BytesToRead(modelFile), [&] { ReadModelFile(model, modelFile); });
  });
  if (!cluster.IsSingleProcess()) BroadcastWeights(model, cluster);
  const CLineScorer scorer(std::move(model));
  // Standard input is copied once all the same, so that it is read as the other modes read it.
  if (cluster.IsSingleProcess() && options.testFile == "-") {
    testFile = CopiedIfPiped(options.testFile);
  }
  std::unique_ptr<CPredictions> predictions;
  cluster.Step([&] {
    const FilePart run = RunOfRank(testFile, cluster);
    predictions = RunPass("scoring", BytesToRead(testFile),
                          [&] { return PredictFile(scorer, testFile, 0, run, options.labels); });
    predictions->CheckLabels(options.labels);
  });
  WriteScoresFile(*predictions, options.scoresFile, options.labels, cluster);
  // Quiet, the AUC is worked out only for the curve.
  if (CurrentSettings().quiet && options.rocFile.empty()) return;
  const double accuracy = AccuracyOfAll(*predictions, cluster);
  const double auc = AucWithCurve(*predictions, options.rocFile, cluster);
  if (CurrentSettings().quiet) return;
  PrintAccuracyAndAuc(accuracy, auc);
}

void PrintAccuracyAndAuc(double accuracy, double auc) {
  const std::string aucText = FormatPercent(auc);
  const std::string accuracyText = FormatPercent(accuracy);
  CTeeLog log;
  log.Open().Write("Acc: ").Write(accuracyText).Write(" / AUC: ").Write(aucText).Write("\n");
  log.Close();
}

}  // namespace redfinch
