#include "app/modes.h"
#include "app/options.h"
#include "data/data_scan.h"
#include "data/input_files.h"
#include "model/model_file.h"
#include "model/training.h"
#include "output/clock.h"
#include "output/fatal_error.h"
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
  const std::int32_t seconds = ElapsedSeconds(start, MonotonicMilliseconds());
  if (!quiet) {
    CTeeLog log;
    log.Open().Write("Training done in ").Write(static_cast<double>(seconds));
    log.Write(" seconds.\n").Close();
  }
  return model;
}

void RunTrainMode(const CommandLineOptions& options) {
  if (options.trainFile.empty() || !FileCanBeOpened(options.trainFile)) {
    FatalError(
        "You need to specify a train data file, try --help to see a list of available commands.");
  }
  // Three passes: a pipe is spooled, a regular file watched for changes between them.
  const std::string trainFile = CopiedIfPiped(options.trainFile);
  const std::int64_t bytes = BytesToRead(trainFile);
  const FileLayout layout =
      RunPass("counting lines", bytes, [&] { return LayOutLines(trainFile); });
  const std::int64_t lineCount = layout.lineCount;
  const std::int64_t dimension =
      RunPass("scanning", bytes, [&] { return ScanDimension(trainFile, layout); });
  const std::unique_ptr<CWeights> model = RunTrain(trainFile, lineCount, dimension, options.labels);
  WriteModelFile(*model, options.modelFile);
}

}  // namespace redfinch
