#include "app/modes.h"
#include "app/options.h"
#include "data/data_scan.h"
#include "data/input_files.h"
#include "model/model_file.h"
#include "model/training.h"
#include "output/clock.h"
#include "output/fatal_error.h"
#include "output/settings.h"
#include "output/tee_log.h"

namespace redfinch {

std::unique_ptr<CWeights> RunTrain(const std::string& trainFile, std::int64_t lineCount,
                                   std::int64_t dimension, Labels labels) {
  auto model = std::make_unique<CWeights>();
  const std::int64_t start = MonotonicMilliseconds();
  RunPass("training", BytesToRead(trainFile), [&] {
    TrainWeights(*model, trainFile, lineCount, dimension, {0, lineCount}, {lineCount, lineCount}, 0,
                 labels);
  });
  if (!CurrentSettings().quiet)
    ReportSeconds("Training done in ", ElapsedSeconds(start, MonotonicMilliseconds()));
  return model;
}

void RequireTrainingLines(std::int64_t trainLines) {
  if (trainLines == 0) FatalError("Found no lines to train on.");
}

ScannedTrainingFile ScanTrainingFile(const std::string& fileName) {
  ScannedTrainingFile file;
  file.name = CopiedIfPiped(fileName);
  file.bytes = BytesToRead(file.name);
  file.layout = RunPass("counting lines", file.bytes, [&] { return LayOutLines(file.name); });
  file.dimension =
      RunPass("scanning", file.bytes, [&] { return ScanDimension(file.name, file.layout); });
  return file;
}

void RunTrainMode(const CommandLineOptions& options) {
  if (options.trainFile.empty() || !FileCanBeOpened(options.trainFile)) {
    FatalError(kNoTrainFile);
  }
  // Three passes: a pipe is spooled, a regular file watched for changes between them.
  const ScannedTrainingFile train = ScanTrainingFile(options.trainFile);
  RequireTrainingLines(train.layout.lineCount);
  const std::unique_ptr<CWeights> model =
      RunTrain(train.name, train.layout.lineCount, train.dimension, options.labels);
  WriteModelFile(*model, options.modelFile);
}

}  // namespace redfinch
