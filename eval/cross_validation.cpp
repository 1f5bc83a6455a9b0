#include <cmath>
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

void CrossValidate(const std::string& fileName, std::int64_t lineCount, std::int64_t dimension,
                   std::int32_t folds) {
  if (!quiet) {
    CTeeLog().Open().Write("Cross validating using ").Write(folds).Write(" folds.\n\n").Close();
    CTeeLog().Open().Write("| Fold | AUC \n").Close();
  }
  std::vector<double> aucs;
  for (std::int32_t i = 0; i < folds; ++i) {
    const double auc = EvaluateFold(fileName, lineCount, dimension, folds, i);
    aucs.push_back(auc);
    if (!quiet) {
      CTeeLog().Open().Write("| ").Write(i).Write("   ").Close();
      if (i < 10) CTeeLog().Open().Write(" ").Close();
      CTeeLog().Open().Write("|").Write(auc).Write(" \n").Close();
    }
  }
  double sum = 0.0;
  for (const double auc : aucs) sum += auc;
  const double mean = sum / static_cast<double>(folds);
  double squares = 0.0;
  for (const double auc : aucs) squares += (auc - mean) * (auc - mean);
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
  const std::int64_t lineCount = CountLines(options.trainFile);
  const std::int64_t dimension = ScanDimension(options.trainFile, lineCount);
  CrossValidate(options.trainFile, lineCount, dimension, folds);
}

}  // namespace redfinch
