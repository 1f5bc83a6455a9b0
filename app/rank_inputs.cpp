// The inputs and outputs of the modes as the ranks of a run read and write them.
#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "app/modes.h"
#include "data/file_parts.h"
#include "eval/cluster_auc.h"
#include "eval/cluster_counts.h"
#include "eval/cluster_scores.h"
#include "eval/roc_file.h"
#include "model/training.h"
#include "output/fatal_error.h"

namespace redfinch {

void RequireRegularFile(const InputFile& input, ICluster& cluster) {
  if (cluster.IsSingleProcess()) return;
  // A pipe reaches one rank alone, and standard input ("-") is each rank's own.
  const FileInfo info = input.shownName == "-" ? FileInfo{} : input.info;
  if (info.compressed) {
    FatalError(CouldntReadFile(input.shownName,
                               "redfinch-mpi reads data files in runs of bytes, and a compressed "
                               "file can only be read from its start."));
  }
  if (!info.regular) {
    FatalError(CouldntReadFile(
        input.shownName,
        "redfinch-mpi reads data files in runs of bytes, and this is not a regular file."));
  }
}

void RequireSameFileOnEveryRank(const InputFile& input, ICluster& cluster) {
  if (cluster.IsSingleProcess()) return;
  // Two machines may hold different files under one name (or copies of one made at different
  // times): any difference stops the run rather than make one model of two files. Size, then the
  // modification time in seconds and nanoseconds; -1 where it was not looked at.
  std::int64_t mine[3] = {-1, -1, -1};
  if (const std::optional<FileIdentity>& identity = input.identity) {
    mine[0] = static_cast<std::int64_t>(identity->size);
    mine[1] = static_cast<std::int64_t>(identity->modified.tv_sec);
    mine[2] = static_cast<std::int64_t>(identity->modified.tv_nsec);
  }
  std::int64_t first[3] = {mine[0], mine[1], mine[2]};
  cluster.Broadcast(first);
  cluster.Step([&] {
    if (!std::equal(std::begin(mine), std::end(mine), std::begin(first))) {
      FatalError(CouldntReadFile(input.shownName));
    }
  });
}

FilePart RunOfRank(const InputFile& input, const ICluster& cluster) {
  if (cluster.IsSingleProcess()) return FilePart{};
  const std::vector<FilePart> cut = SplitFile(input, static_cast<std::size_t>(cluster.Size()));
  const auto rank = static_cast<std::size_t>(cluster.Rank());
  return rank < cut.size() ? cut[rank] : FilePart{0, 0};
}

RankLines LayOutOnCluster(InputFile input, ICluster& cluster) {
  RankLines lines;
  lines.input = std::move(input);
  cluster.Step([&] {
    lines.run = RunOfRank(lines.input, cluster);
    lines.layout = LayOutFile(lines.input, PartCountFor(lines.input, lines.run), lines.run);
  });
  lines.firstLine = cluster.SumBefore(lines.layout.lineCount);
  lines.lineCount = cluster.Sum(lines.layout.lineCount);
  cluster.Step([&] { KeepLineCount(lines.input, lines.lineCount); });
  return lines;
}

TrainingInput OpenTrainingFile(const std::string& trainFile, const char* missing, ICluster& cluster,
                               bool scan) {
  TrainingInput input;
  RankLines& lines = input.lines;
  if (cluster.IsSingleProcess()) {
    if (trainFile.empty()) FatalError(missing);
    // Read more than once: a pipe is spooled, a regular file watched for changes between passes.
    lines.input = CopiedIfPiped(trainFile);
    if (!FileCanBeOpened(lines.input)) FatalError(missing);
    input.bytes = BytesToRead(lines.input);
    lines.layout = RunPass("counting lines", input.bytes, [&] { return LayOutLines(lines.input); });
    lines.lineCount = lines.layout.lineCount;
    KeepLineCount(lines.input, lines.lineCount);
    if (!scan) return input;
    input.dimension =
        RunPass("scanning", input.bytes, [&] { return ScanDimension(lines.input, lines.layout); });
    return input;
  }
  InputFile file;
  cluster.Step([&] {
    if (trainFile.empty()) FatalError(missing);
    // A pipe is refused, not read into a spool of this rank's alone; a regular file is watched.
    file = InputFileFor(trainFile, Reading::kOnce);
    if (!FileCanBeOpened(file)) FatalError(missing);
    RequireRegularFile(file, cluster);
  });
  RequireSameFileOnEveryRank(file, cluster);
  lines = LayOutOnCluster(std::move(file), cluster);
  if (!scan) return input;
  // The dimension of the whole file: the largest of the ranks' scans. The first rank's progress
  // lines count the lines of its own run against those of the whole file.
  std::int64_t dimension = 1;
  cluster.Step([&] {
    // The parts end where the run ends, so the file's line count only sets the progress lines.
    FileLayout layout = lines.layout;
    layout.lineCount = lines.lineCount;
    dimension = ScanDimension(lines.input, layout);
  });
  input.dimension = cluster.Max(dimension);
  return input;
}

void TrainOnFirst(CWeights& model, const TrainingInput& train, std::int64_t trainLines,
                  std::int64_t trainBytes, Labels labels, ICluster& cluster) {
  if (cluster.IsSingleProcess()) {
    RunPass("training", trainBytes, [&] {
      TrainWeights(model, train.lines.input, trainLines, train.dimension, {0, trainLines},
                   {trainLines, trainLines}, 0, labels);
    });
    return;
  }
  TotalCounts counts;
  SumCountsOnFirst(train.lines, 0, trainLines, train.dimension, labels, counts, cluster);
  cluster.Step([&] {
    if (!cluster.IsFirst()) return;
    model.Build(static_cast<std::size_t>(train.dimension), counts.positiveLines,
                counts.negativeLines, trainLines, [&counts] { return counts.Counts(); });
  });
}

void WriteScoresFile(const CPredictions& predictions, const std::string& fileName, Labels labels,
                     ICluster& cluster) {
  if (cluster.IsSingleProcess()) {
    predictions.WriteScores(fileName, labels);
  } else {
    WriteScoresOnCluster(predictions, fileName, labels, cluster);
  }
}

double AccuracyOfAll(const CPredictions& predictions, ICluster& cluster) {
  if (cluster.IsSingleProcess()) return predictions.accuracy;
  std::int64_t counts[3] = {predictions.truePositives, predictions.trueNegatives,
                            predictions.count};
  for (std::int64_t& count : counts)
    count = cluster.Sum(count);
  return static_cast<double>(counts[0] + counts[1]) / static_cast<double>(counts[2]);
}

double AucWithCurve(const CPredictions& predictions, const std::string& rocFile,
                    ICluster& cluster) {
  const auto area = [&](const RocPoints& onPoint) {
    if (cluster.IsSingleProcess()) return predictions.ComputeAuc(onPoint);
    return AreaUnderCurveOnCluster(predictions.scores, predictions.trueLabels, cluster, onPoint);
  };
  if (rocFile.empty()) return area({});
  std::optional<CRocFile> roc;
  cluster.Step([&] {
    if (cluster.IsFirst()) roc.emplace(rocFile, 0);
  });
  // A failed write on the first rank is kept until the walk ends, which every rank takes part in.
  std::optional<std::string> failure;
  const double auc = area([&](const RocPoint& point) {
    if (!roc || failure) return;
    try {
      roc->Point(point);
    } catch (const StopRequest& stop) {
      failure = stop.message();
    }
  });
  cluster.Step([&] {
    if (failure) FatalError(*failure);
    if (!roc) return;
    roc->EndCurve(auc);
    roc->Commit();
  });
  return auc;
}

}  // namespace redfinch
