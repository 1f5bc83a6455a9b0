#include "app/modes.h"
#include "app/options.h"
#include "data/data_scan.h"
#include "data/input_files.h"
#include "output/clock.h"
#include "output/fatal_error.h"
#include "output/tee_log.h"

namespace redfinch {

std::unique_ptr<CSparrowhawk> RunTrain(const std::string& trainFile, std::int64_t lineCount,
                                       std::int64_t dimension) {
  auto model = std::make_unique<CSparrowhawk>();
  const std::int64_t start = MonotonicMilliseconds();
  static_cast<IClassifier&>(*model).Train(trainFile, lineCount, dimension);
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
  const std::string trainFile = FileToRead(options.trainFile);
  const std::int64_t lineCount = CountLines(trainFile);
  const std::int64_t dimension = ScanDimension(trainFile, lineCount);
  const std::unique_ptr<CSparrowhawk> model = RunTrain(trainFile, lineCount, dimension);
  model->SaveModel(options.modelFile);
}

}  // namespace redfinch
