// The steps of the modes that are timed or reported, and the inputs as the ranks of a run read
// them. Each mode runs on a cluster (ICluster): an ordinary run is a cluster of one process, and
// the paths only such a process takes (a pipe's spool, standard input, one-pass predict, the
// progress bar's passes) are branches on cluster.IsSingleProcess().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "cluster/cluster.h"
#include "data/data_scan.h"
#include "data/input_file.h"
#include "data/rank_lines.h"
#include "eval/predictions.h"
#include "model/classifier.h"
#include "model/weights.h"
#include "output/progress.h"

namespace redfinch {

// The bytes a pass over the whole of input reads: its size when it is a regular file (the
// compressed bytes of a compressed one, which its decoder reads), else 0 (not known).
inline std::int64_t BytesToRead(const InputFile& input) {
  const FileInfo& info = input.info;
  return info.regular || info.compressed ? info.size : 0;
}

// Runs step as a pass that the progress bar reports, and hands back what it returns.
template <typename Step>
decltype(auto) RunPass(std::string name, std::int64_t bytes, Step&& step) {
  const CProgressPass pass(std::move(name), bytes);
  return std::forward<Step>(step)();
}

// The input file fileName is for a mode that reads it in several passes, made as a pass that the
// progress bar reports: a pipe's copy, whose size is not known.
inline InputFile CopiedIfPiped(const std::string& fileName) {
  return RunPass("copying the input", 0,
                 [&] { return InputFileFor(fileName, Reading::kInPasses); });
}

// A training file made ready for the passes of a mode that trains, on every rank: its lines (of
// this rank's run; a single process's run is the whole file, spooled when it is a pipe), what a
// pass over it reads (0: not known) and its dimension. In a single process each step is a pass
// that the progress bar reports.
struct TrainingInput {
  RankLines lines;
  std::int64_t bytes = 0;
  std::int64_t dimension = 0;
};
// Stops with missing when trainFile is not named or does not open. Without scan, the lines alone:
// cross-validation's own scan finds the dimension.
TrainingInput OpenTrainingFile(const std::string& trainFile, const char* missing, ICluster& cluster,
                               bool scan = true);

// The messages of a mode run without the data file it needs.
inline constexpr char kNoTrainFile[] =
    "You need to specify a train data file, try --help to see a list of available commands.";
inline constexpr char kTrainFileNotFound[] =
    "Could not find the train data file, try --help to see a list of available commands.";
inline constexpr char kNoTestFile[] =
    "You need to specify a test file, try --help to see a list of available commands.";
inline constexpr char kNoModelFile[] =
    "You need to specify a model file, try --help to see a list of available commands.";

// Stops with "Found no lines to train on." when trainLines is 0: a model of no lines has a prior
// of 0 / 0, and every score it gives is not a number.
void RequireTrainingLines(std::int64_t trainLines);

// The model of the lines [0, trainLines) of the training file (about trainBytes of it) with
// trainLines as the prior's divisor, on the first rank.
void TrainOnFirst(CWeights& model, const TrainingInput& train, std::int64_t trainLines,
                  std::int64_t trainBytes, Labels labels, ICluster& cluster);

// The checks of a file that the ranks of a launcher read in runs of bytes, each by its name: it
// must be a regular file (not compressed, not a pipe or standard input), and the same file on
// every rank (the first rank's size and modification time at its first look against every
// rank's). Nothing to check in a single process.
void RequireRegularFile(const InputFile& input, ICluster& cluster);
void RequireSameFileOnEveryRank(const InputFile& input, ICluster& cluster);
// The file cut into as many runs as ranks, at line starts; a rank beyond the runs (a file of fewer
// lines than ranks) reads none. The whole file in a single process.
FilePart RunOfRank(const InputFile& input, const ICluster& cluster);
// Counts the lines of every rank's run and numbers them; the file's count is kept in the lines'
// input (KeepLineCount).
RankLines LayOutOnCluster(InputFile input, ICluster& cluster);

// Writes the scores file of every rank's predictions, the ranks' lines in rank order.
void WriteScoresFile(const CPredictions& predictions, const std::string& fileName, Labels labels,
                     ICluster& cluster);
// The accuracy of every rank's predictions together.
double AccuracyOfAll(const CPredictions& predictions, ICluster& cluster);
// The AUC of every rank's scored lines together (meaningful on the first rank), and their curve
// written to rocFile when one is named.
double AucWithCurve(const CPredictions& predictions, const std::string& rocFile, ICluster& cluster);

// Prints "Acc: <accuracy> / AUC: <auc>" with both as percentages, the report of the modes that
// score a test set.
void PrintAccuracyAndAuc(double accuracy, double auc);
// Writes what, the seconds and " seconds." as a line of the log ("Training done in 3 seconds.").
void ReportSeconds(const char* what, std::int32_t seconds);

// Prints the cross-validation header, one row per fold as foldAuc(0), foldAuc(1), ... come in,
// and the summary (or only "mean,deviation" when quiet).
void PrintCrossValidation(std::int32_t folds, const std::function<double(std::int32_t)>& foldAuc);

}  // namespace redfinch
