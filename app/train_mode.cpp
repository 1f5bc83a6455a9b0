/*
 * Trains a model on all lines of the training file and writes it to the model file. Every rank
 * takes part in opening and counting, but the finished model is on the first rank, which alone
 * writes it.
 */
#include "app/modes.h"
#include "app/options.h"
#include "model/model_file.h"
#include "output/clock.h"
#include "output/fatal_error.h"
#include "output/tee_log.h"

namespace redfinch {

// Train-test mode passes its split: a single line gives floor(2/3) = 0 and stops here.
void RequireTrainingLines(std::int64_t trainLines) {
  if (trainLines == 0) FatalError("Found no lines to train on.");
}

void RunTrainMode(const CommandLineOptions& options, ICluster& cluster) {
  const TrainingInput train = OpenTrainingFile(options.trainFile, kNoTrainFile, cluster);
  const std::int64_t lineCount = train.lines.lineCount;
  cluster.Step([&] { RequireTrainingLines(lineCount); });
  CWeights model;
  const std::int64_t start = MonotonicMilliseconds();
  TrainOnFirst(model, train, lineCount, train.bytes, options.labels, cluster);
  if (!CurrentSettings().quiet)
    ReportSeconds("Training done in ", ElapsedSeconds(start, MonotonicMilliseconds()));
  cluster.Step([&] {
    if (cluster.IsFirst()) WriteModelFile(model, options.modelFile);
  });
}

}  // namespace redfinch
