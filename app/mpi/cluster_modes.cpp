#include "app/mpi/cluster_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/modes.h"
#include "app/options.h"
#include "data/data_scan.h"
#include "data/file_info.h"
#include "data/file_parts.h"
#include "data/file_writer.h"
#include "data/input_files.h"
#include "eval/cluster_auc.h"
#include "eval/cluster_counts.h"
#include "eval/cluster_folds.h"
#include "eval/cluster_scores.h"
#include "eval/fold_delta.h"
#include "eval/fold_shares.h"
#include "eval/predictions.h"
#include "model/cluster_weights.h"
#include "model/model_file.h"
#include "model/training.h"
#include "model/weights.h"
#include "output/clock.h"
#include "output/fatal_error.h"
#include "output/quiet.h"
#include "output/tee_log.h"

namespace redfinch {

namespace {

// Each rank reads a run of the file of its own, so the file must be one that every rank can read
// at any offset: a pipe reaches one rank alone, and standard input ("-") is each rank's own.
void RequireRegularFile(const std::string& fileName) {
  const FileInfo info = fileName == "-" ? FileInfo{} : ProbeFile(fileName);
  if (info.compressed) {
    FatalError("Couldn't read file (" + fileName +
               "): redfinch-mpi reads data files in runs of bytes, and a compressed file can only "
               "be read from its start.");
  }
  if (!info.regular) {
    FatalError(
        "Couldn't read file (" + fileName +
        "): redfinch-mpi reads data files in runs of bytes, and this is not a regular file.");
  }
}

// Every rank reads the file under fileName on its own machine, and two machines may hold different
// files under one name (or copies of one made at different times): the first rank's size and
// modification time of the file are held against every rank's before the first pass, and any
// difference stops the run rather than make one model of two files.
void RequireSameFileOnEveryRank(const std::string& fileName, ICluster& cluster) {
  // Size, then the modification time in seconds and nanoseconds; -1 where it cannot be looked at.
  std::int64_t mine[3] = {-1, -1, -1};
  struct stat status {};
  if (::stat(fileName.c_str(), &status) == 0) {
    mine[0] = static_cast<std::int64_t>(status.st_size);
    mine[1] = static_cast<std::int64_t>(status.st_mtim.tv_sec);
    mine[2] = static_cast<std::int64_t>(status.st_mtim.tv_nsec);
  }
  std::int64_t first[3] = {mine[0], mine[1], mine[2]};
  cluster.Broadcast(first);
  cluster.Step([&] {
    if (!std::equal(std::begin(mine), std::end(mine), std::begin(first))) {
      FatalError("Couldn't read file (" + fileName + ").");
    }
  });
}

// The file cut into as many runs as ranks, at line starts; a rank beyond the runs (a file of fewer
// lines than ranks) reads none.
FilePart RunOfRank(const std::string& fileName, const ICluster& cluster) {
  const std::vector<FilePart> cut = SplitFile(fileName, static_cast<std::size_t>(cluster.Size()));
  const auto rank = static_cast<std::size_t>(cluster.Rank());
  return rank < cut.size() ? cut[rank] : FilePart{0, 0};
}

// Counts the lines of every rank's run and numbers them.
RankLines LayOutOnCluster(const std::string& fileName, ICluster& cluster) {
  RankLines lines;
  lines.fileName = fileName;
  cluster.Step([&] {
    lines.run = RunOfRank(fileName, cluster);
    lines.layout = LayOutFile(fileName, PartCountFor(fileName, lines.run), lines.run);
  });
  lines.firstLine = cluster.SumBefore(lines.layout.lineCount);
  lines.lineCount = cluster.Sum(lines.layout.lineCount);
  cluster.Step([&] { CheckKeptLineCount(fileName, lines.lineCount); });
  return lines;
}

// The dimension of the whole file: the largest of the ranks' scans. The first rank's progress
// lines count the lines of its own run against those of the whole file.
std::int64_t ScanOnCluster(const RankLines& lines, ICluster& cluster) {
  std::int64_t dimension = 1;
  cluster.Step([&] {
    // The parts end where the run ends, so the file's line count only sets the progress lines.
    FileLayout layout = lines.layout;
    layout.lineCount = lines.lineCount;
    dimension = ScanDimension(lines.fileName, layout);
  });
  return cluster.Max(dimension);
}

// The model trained on the lines [0, trainLines) of the file, on the first rank, with trainLines as
// the prior's divisor.
void TrainOnFirst(CWeights& model, const RankLines& lines, std::int64_t trainLines,
                  std::int64_t dimension, ICluster& cluster) {
  TotalCounts counts;
  SumCountsOnFirst(lines, 0, trainLines, dimension, counts, cluster);
  cluster.Step([&] {
    if (!cluster.IsFirst()) return;
    model.Build(static_cast<std::size_t>(dimension), counts.positiveLines, counts.negativeLines,
                trainLines, [&counts] { return counts.Counts(); });
  });
}

// The confusion counts of every rank added up, and the accuracy of a single process's record.
double AccuracyOnCluster(const CPredictions& predictions, ICluster& cluster) {
  std::int64_t counts[3] = {predictions.truePositives, predictions.trueNegatives,
                            predictions.count};
  for (std::int64_t& count : counts)
    count = cluster.Sum(count);
  return static_cast<double>(counts[0] + counts[1]) / static_cast<double>(counts[2]);
}

// A train data file, checked as the single run checks it and laid out among the ranks.
RankLines TrainingLines(const std::string& trainFile, const char* missing, ICluster& cluster) {
  std::string fileName;
  cluster.Step([&] {
    if (trainFile.empty() || !FileCanBeOpened(trainFile)) FatalError(missing);
    // Refused before FileToRead, which would read a pipe into a spool of this rank's alone.
    RequireRegularFile(trainFile);
    fileName = FileToRead(trainFile);
  });
  RequireSameFileOnEveryRank(fileName, cluster);
  return LayOutOnCluster(fileName, cluster);
}

void RunTrainOnCluster(const CommandLineOptions& options, ICluster& cluster) {
  const RankLines lines = TrainingLines(
      options.trainFile,
      "You need to specify a train data file, try --help to see a list of available commands.",
      cluster);
  const std::int64_t dimension = ScanOnCluster(lines, cluster);
  cluster.Step([&] { RequireTrainingLines(lines.lineCount); });
  CWeights model;
  const std::int64_t start = MonotonicMilliseconds();
  TrainOnFirst(model, lines, lines.lineCount, dimension, cluster);
  if (!quiet) ReportSeconds("Training done in ", ElapsedSeconds(start, MonotonicMilliseconds()));
  cluster.Step([&] {
    if (cluster.IsFirst()) WriteModelFile(model, options.modelFile);
  });
}

void RunPredictOnCluster(const CommandLineOptions& options, ICluster& cluster) {
  CWeights model;
  cluster.Step([&] {
    if (options.testFile.empty() || !FileCanBeOpened(options.testFile)) {
      FatalError(
          "You need to specify a test file, try --help to see a list of available commands.");
    }
    RequireRegularFile(options.testFile);
  });
  // The model file is not held to this: the first rank alone reads it, and its tables travel.
  RequireSameFileOnEveryRank(options.testFile, cluster);
  // The first rank loads the model and every rank gets its tables: the file is read once.
  cluster.Step([&] {
    if (cluster.IsFirst()) ReadModelFile(model, options.modelFile);
  });
  BroadcastWeights(model, cluster);
  std::unique_ptr<CPredictions> predictions;
  cluster.Step([&] {
    const FilePart run = RunOfRank(options.testFile, cluster);
    predictions = PredictFile(CLineScorer(std::move(model)), options.testFile, 0, run);
  });
  WriteScoresOnCluster(*predictions, options.scoresFile, options.labels, cluster);
  if (quiet) return;
  const double accuracy = AccuracyOnCluster(*predictions, cluster);
  const double auc = AreaUnderCurveOnCluster(predictions->scores, predictions->trueLabels, cluster);
  PrintAccuracyAndAuc(accuracy, auc);
}

void RunTrainTestOnCluster(const CommandLineOptions& options, ICluster& cluster) {
  const RankLines lines = TrainingLines(
      options.trainFile,
      "Could not find the train data file, try --help to see a list of available commands.",
      cluster);
  const std::int64_t dimension = ScanOnCluster(lines, cluster);
  // Without a test file, two thirds for training; the line right after them is used for neither.
  const auto split =
      static_cast<std::int64_t>(std::floor(static_cast<double>(lines.lineCount) * 2.0 / 3.0));
  const std::int64_t trainLines = options.testFile.empty() ? split : lines.lineCount;
  cluster.Step([&] { RequireTrainingLines(trainLines); });
  RankLines test = lines;
  LineRange testRange;
  if (!options.testFile.empty()) {
    std::string testFile;
    cluster.Step([&] {
      if (!ProbeFile(options.testFile).opens) {
        FatalError("File not found (" + ShownName(options.testFile) + ").\n");
      }
      RequireRegularFile(options.testFile);
      testFile = FileToRead(options.testFile);
    });
    RequireSameFileOnEveryRank(testFile, cluster);
    test = LayOutOnCluster(testFile, cluster);
    testRange = {0, test.lineCount};
  } else {
    testRange = {split + 1, lines.lineCount};
  }
  if (!quiet) {
    CTeeLog log;
    log.Open().Write("Training model (").Write(lines.lineCount).Write("x").Write(dimension);
    log.Write(")\n").Close();
  }
  CWeights model;
  const std::int64_t t0 = MonotonicMilliseconds();
  TrainOnFirst(model, lines, trainLines, dimension, cluster);
  BroadcastWeights(model, cluster);
  const std::int64_t t1 = MonotonicMilliseconds();
  if (!quiet) ReportSeconds("Training done in ", ElapsedSeconds(t0, t1));
  cluster.Step([&] {
    if (cluster.IsFirst() && options.modelNamed) WriteModelFile(model, options.modelFile);
  });
  // The test lines of this rank's run, numbered from its first line.
  const std::int64_t first =
      std::clamp(testRange.first - test.firstLine, std::int64_t{0}, test.layout.lineCount);
  const std::int64_t last =
      std::clamp(testRange.last - test.firstLine, first, test.layout.lineCount);
  std::unique_ptr<CPredictions> predictions;
  const std::int64_t t2 = MonotonicMilliseconds();
  cluster.Step([&] {
    predictions =
        PredictRange(CLineScorer(std::move(model)), test.fileName, {first, last}, test.run);
  });
  const std::int64_t t3 = MonotonicMilliseconds();
  if (!quiet) ReportSeconds("Testing done in ", ElapsedSeconds(t2, t3));
  WriteScoresOnCluster(*predictions, options.scoresFile, options.labels, cluster);
  const double auc = AreaUnderCurveOnCluster(predictions->scores, predictions->trueLabels, cluster);
  if (quiet) {
    CTeeLog().Open().Write(auc).Close();
    return;
  }
  PrintAccuracyAndAuc(AccuracyOnCluster(*predictions, cluster), auc);
}

// Cross-validation: each rank counts its run once, and the folds' models are built and their
// lines scored by the ranks that hold them (app/mpi/cluster_folds.h); the AUC of each fold is
// taken over all ranks.
void RunCrossValidationOnCluster(const CommandLineOptions& options, ICluster& cluster) {
  const RankLines lines = TrainingLines(
      options.trainFile,
      "Could not find the train data file, try --help to see a list of available commands.",
      cluster);
  const std::int32_t folds = options.folds <= 1 ? 10 : options.folds;
  CClusterFolds evaluator(lines, folds, cluster);
  evaluator.Scan();
  PrintCrossValidation(folds, [&](std::int32_t fold) {
    const std::unique_ptr<CPredictions> predictions = evaluator.Score(fold);
    return AreaUnderCurveOnCluster(predictions->scores, predictions->trueLabels, cluster);
  });
}

}  // namespace

int RunProgramOnCluster(int argc, const char* const* argv, ICluster& cluster) {
  try {
    CommandLineOptions options;
    cluster.Step([&] {
      options = ScanArguments(argc, argv);
      PrintWarnings(options);
      // These ask for passes that the ranks do not share yet; refused rather than run alone.
      if (options.stratify || !options.rocFile.empty() || options.labels != Labels::kMinusOneOne) {
        FatalError("The --stratify, --roc and --labels switches are not available on a cluster.");
      }
      RefuseOutputsThatAreInputs(options);
    });
    switch (options.mode) {
      case RunMode::Train:
        RunTrainOnCluster(options, cluster);
        break;
      case RunMode::Predict:
        RunPredictOnCluster(options, cluster);
        break;
      case RunMode::TrainTest:
        RunTrainTestOnCluster(options, cluster);
        break;
      case RunMode::CrossValidation:
        RunCrossValidationOnCluster(options, cluster);
        break;
    }
  } catch (const RunStopped&) {
    return 1;
  } catch (const std::bad_alloc&) {
    // Outside the steps, where the ranks cannot agree any more: this rank reports and ends them
    // all.
    const std::string text = std::string("Error:") + kOutOfMemory + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    cluster.Abort();
  }
  return 0;
}

}  // namespace redfinch
