#include <algorithm>

#include <cmath>

#include "app/modes.h"
#include "app/options.h"
#include "data/data_scan.h"
#include "data/input_file.h"
#include "model/cluster_weights.h"
#include "model/model_file.h"
#include "output/clock.h"
#include "output/fatal_error.h"
#include "output/invariant.h"
#include "output/tee_log.h"

namespace redfinch {

namespace {

// A test file named apart from the training file, on every rank: its lines, counted (in a single
// process, a pipe spooled first). A test file of the training file's name is the training input
// (train) itself: the one spool of a pipe, and the line count of its first pass.
RankLines OpenTestFile(const std::string& testFile, const InputFile& train, ICluster& cluster) {
  const bool named = testFile == train.shownName;  // the training file named again
  if (cluster.IsSingleProcess()) {
    RankLines test;
    test.input = named ? train : CopiedIfPiped(testFile);
    test.lineCount =
        RunPass("counting lines", BytesToRead(test.input), [&] { return CountLines(test.input); });
    KeepLineCount(test.input, test.lineCount);
    test.layout.lineCount = test.lineCount;
    return test;
  }
  InputFile file;
  cluster.Step([&] {
    file = named ? train : InputFileFor(testFile, Reading::kOnce);
    if (!file.info.opens) FatalError(FileNotFound(file.shownName));
    RequireRegularFile(file, cluster);
  });
  RequireSameFileOnEveryRank(file, cluster);
  return LayOutOnCluster(std::move(file), cluster);
}

}  // namespace

void ReportSeconds(const char* what, std::int32_t seconds) {
  CTeeLog log;
  log.Open().Write(what).Write(static_cast<double>(seconds)).Write(" seconds.\n").Close();
}

void RunTrainTestMode(const CommandLineOptions& options, ICluster& cluster) {
  // Both files are read more than once: a pipe is spooled, a regular file watched for changes.
  const TrainingInput train = OpenTrainingFile(options.trainFile, kTrainFileNotFound, cluster);
  const std::int64_t lineCount = train.lines.lineCount;
  const std::int64_t dimension = train.dimension;
  // Without a test file, two thirds for training; the line right after them is used for neither.
  const auto split =
      static_cast<std::int64_t>(std::floor(static_cast<double>(lineCount) * 2.0 / 3.0));
  const std::int64_t trainLines = options.testFile.empty() ? split : lineCount;
  cluster.Step([&] { RequireTrainingLines(trainLines); });
  std::int64_t trainBytes = train.bytes;
  RankLines test;
  LineRange testRange;
  if (!options.testFile.empty()) {
    test = OpenTestFile(options.testFile, train.lines.input, cluster);
    testRange = {0, test.lineCount};
  } else {
    test = train.lines;
    // Lines are taken to be alike in length: the bar's estimate only.
    trainBytes =
        static_cast<std::int64_t>(static_cast<double>(train.bytes) * static_cast<double>(split) /
                                  static_cast<double>(lineCount));
    REDFINCH_ASSERT(split + 1 <= lineCount);  // a split of at least one line leaves its next line
    testRange = {split + 1, lineCount};
  }
  if (!CurrentSettings().quiet) {
    CTeeLog log;
    log.Open().Write("Training model (").Write(lineCount).Write("x").Write(dimension).Write(")\n");
    log.Close();
  }
  CWeights model;
  const std::int64_t t0 = MonotonicMilliseconds();
  TrainOnFirst(model, train, trainLines, trainBytes, options.labels, cluster);
  if (!cluster.IsSingleProcess()) BroadcastWeights(model, cluster);
  const std::int64_t t1 = MonotonicMilliseconds();
  if (!CurrentSettings().quiet) ReportSeconds("Training done in ", ElapsedSeconds(t0, t1));
  cluster.Step([&] {
    if (cluster.IsFirst() && options.modelNamed) WriteModelFile(model, options.modelFile);
  });
  // The test lines of this rank's run, numbered from its first line (a single process's run is
  // the whole file).
  const std::int64_t first =
      std::clamp(testRange.first - test.firstLine, std::int64_t{0}, test.layout.lineCount);
  const std::int64_t last =
      std::clamp(testRange.last - test.firstLine, first, test.layout.lineCount);
  std::unique_ptr<CPredictions> predictions;
  const std::int64_t t2 = MonotonicMilliseconds();
  cluster.Step([&] {
    // The lines before the range are read too, so the pass reads the file up to its end.
    predictions = RunPass("scoring", BytesToRead(test.input), [&] {
      return PredictRange(CLineScorer(std::move(model)), test.input, {first, last}, test.run,
                          options.labels);
    });
  });
  const std::int64_t t3 = MonotonicMilliseconds();
  if (!CurrentSettings().quiet) ReportSeconds("Testing done in ", ElapsedSeconds(t2, t3));
  cluster.Step([&] { predictions->CheckLabels(options.labels); });
  WriteScoresFile(*predictions, options.scoresFile, options.labels, cluster);
  const double auc = AucWithCurve(*predictions, options.rocFile, cluster);
  if (CurrentSettings().quiet) {
    CTeeLog().Open().Write(auc).Close();
    return;
  }
  PrintAccuracyAndAuc(AccuracyOfAll(*predictions, cluster), auc);
}

}  // namespace redfinch
