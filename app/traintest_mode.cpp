#include <cmath>

#include "app/modes.h"
#include "app/options.h"
#include "data/data_scan.h"
#include "data/input_files.h"
#include "model/model_file.h"
#include "model/training.h"
#include "output/clock.h"
#include "output/fatal_error.h"
#include "output/invariant.h"
#include "output/number_format.h"
#include "output/tee_log.h"

namespace redfinch {

void ReportSeconds(const char* what, std::int32_t seconds) {
  CTeeLog log;
  log.Open().Write(what).Write(static_cast<double>(seconds)).Write(" seconds.\n").Close();
}

std::unique_ptr<CPredictions> RunTrainTest(const std::string& trainFile, std::int64_t trainLines,
                                           std::int64_t trainBytes, const std::string& testFile,
                                           LineRange testRange, std::int64_t dimension,
                                           const std::string& modelFile, Labels labels) {
  CWeights model;
  const std::int64_t t0 = MonotonicMilliseconds();
  RunPass("training", trainBytes, [&] {
    TrainWeights(model, trainFile, trainLines, dimension, {0, trainLines}, {trainLines, trainLines},
                 0, labels);
  });
  const std::int64_t t1 = MonotonicMilliseconds();
  if (!quiet) ReportSeconds("Training done in ", ElapsedSeconds(t0, t1));
  if (!modelFile.empty()) WriteModelFile(model, modelFile);
  const std::int64_t t2 = MonotonicMilliseconds();
  // The lines before the range are read too, so the pass reads the file up to its end.
  std::unique_ptr<CPredictions> predictions = RunPass("scoring", BytesToRead(testFile), [&] {
    return PredictRange(CLineScorer(std::move(model)), testFile, testRange, FilePart{}, labels);
  });
  const std::int64_t t3 = MonotonicMilliseconds();
  if (!quiet) ReportSeconds("Testing done in ", ElapsedSeconds(t2, t3));
  return predictions;
}

void RunTrainTestMode(const CommandLineOptions& options) {
  if (options.trainFile.empty() || !FileCanBeOpened(options.trainFile)) {
    FatalError(
        "Could not find the train data file, try --help to see a list of available commands.");
  }
  // Both files are read more than once: a pipe is spooled, a regular file watched for changes.
  const ScannedTrainingFile train = ScanTrainingFile(options.trainFile);
  const std::string& trainFile = train.name;
  const std::int64_t bytes = train.bytes;
  const std::int64_t lineCount = train.layout.lineCount;
  const std::int64_t dimension = train.dimension;
  std::string testFile = options.testFile;
  // Without a test file, two thirds for training; the line right after them is used for neither.
  const auto split =
      static_cast<std::int64_t>(std::floor(static_cast<double>(lineCount) * 2.0 / 3.0));
  const std::int64_t trainLines = testFile.empty() ? split : lineCount;
  RequireTrainingLines(trainLines);
  std::int64_t trainBytes = bytes;
  LineRange testRange;
  if (!testFile.empty()) {
    testFile = CopiedIfPiped(testFile);
    testRange = {
        0, RunPass("counting lines", BytesToRead(testFile), [&] { return CountLines(testFile); })};
  } else {
    testFile = trainFile;
    // Lines are taken to be alike in length: the bar's estimate only.
    trainBytes = static_cast<std::int64_t>(static_cast<double>(bytes) * static_cast<double>(split) /
                                           static_cast<double>(lineCount));
    REDFINCH_ASSERT(split + 1 <= lineCount);  // a split of at least one line leaves its next line
    testRange = {split + 1, lineCount};
  }
  if (!quiet) {
    CTeeLog log;
    log.Open().Write("Training model (").Write(lineCount).Write("x").Write(dimension).Write(")\n");
    log.Close();
  }
  const std::unique_ptr<CPredictions> predictions =
      RunTrainTest(trainFile, trainLines, trainBytes, testFile, testRange, dimension,
                   options.modelNamed ? options.modelFile : std::string(), options.labels);
  predictions->CheckLabels(options.labels);
  predictions->WriteScores(options.scoresFile, options.labels);
  const double auc = AucWithCurve(*predictions, options.rocFile);
  if (quiet) {
    CTeeLog().Open().Write(auc).Close();
    return;
  }
  PrintAccuracyAndAuc(predictions->accuracy, auc);
}

}  // namespace redfinch
