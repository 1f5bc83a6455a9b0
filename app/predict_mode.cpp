#include "app/options.h"
#include "app/output/fatal_error.h"
#include "app/output/number_format.h"
#include "app/output/tee_log.h"
#include "data/data_scan.h"
#include "eval/predictions.h"

namespace redfinch {

void RunPredictMode(const CommandLineOptions& options) {
  if (options.testFile.empty() || !FileCanBeOpened(options.testFile)) {
    FatalError("You need to specify a test file, try --help to see a list of available commands.");
  }
  auto model = std::make_unique<CSparrowhawk>();
  model->LoadModel(options.modelFile);
  const std::int64_t lineCount = CountLines(options.testFile);
  const std::unique_ptr<CPredictions> predictions =
      PredictRange(*model, options.testFile, {0, lineCount});
  predictions->WriteScores(options.scoresFile);
  if (quiet) return;
  const double auc = predictions->ComputeAuc();
  const std::string aucText = FormatPercent(auc);
  const std::string accuracyText = FormatPercent(predictions->accuracy);
  CTeeLog log;
  log.Open().Write("Acc: ").Write(accuracyText).Write(" / AUC: ").Write(aucText).Write("\n");
  log.Close();
}

}  // namespace redfinch
