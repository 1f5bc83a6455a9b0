// The steps of the modes that are timed or reported.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "data/data_scan.h"
#include "data/file_info.h"
#include "data/input_files.h"
#include "eval/predictions.h"
#include "model/classifier.h"
#include "model/weights.h"
#include "output/progress.h"

namespace redfinch {

// The bytes a pass over the whole of fileName reads: its size when it is a regular file (the
// compressed bytes of a compressed one, which its decoder reads), else 0 (not known).
inline std::int64_t BytesToRead(const std::string& fileName) {
  const FileInfo info = ProbeFile(fileName);
  return info.regular || info.compressed ? info.size : 0;
}

// Runs step as a pass that the progress bar reports, and hands back what it returns.
template <typename Step>
decltype(auto) RunPass(std::string name, std::int64_t bytes, Step&& step) {
  const CProgressPass pass(std::move(name), bytes);
  return std::forward<Step>(step)();
}

// FileToRead, as a pass that the progress bar reports: a pipe's copy, whose size is not known.
inline std::string CopiedIfPiped(const std::string& fileName) {
  return RunPass("copying the input", 0, [&] { return FileToRead(fileName); });
}

// A training file made ready for the passes of a mode that trains: spooled when it is a pipe, its
// lines counted and its dimension scanned, each step a pass that the progress bar reports.
struct ScannedTrainingFile {
  std::string name;        // the name its passes read it by
  std::int64_t bytes = 0;  // what a pass over it reads (0: not known)
  FileLayout layout;
  std::int64_t dimension = 0;
};
ScannedTrainingFile ScanTrainingFile(const std::string& fileName);

// The messages of a mode run without the data file it needs.
inline constexpr char kNoTrainFile[] =
    "You need to specify a train data file, try --help to see a list of available commands.";
inline constexpr char kTrainFileNotFound[] =
    "Could not find the train data file, try --help to see a list of available commands.";
inline constexpr char kNoTestFile[] =
    "You need to specify a test file, try --help to see a list of available commands.";

// Stops with "Found no lines to train on." when trainLines is 0: a model of no lines has a prior
// of 0 / 0, and every score it gives is not a number.
void RequireTrainingLines(std::int64_t trainLines);

// Trains a new model on every line of trainFile and reports the training time unless quiet.
std::unique_ptr<CWeights> RunTrain(const std::string& trainFile, std::int64_t lineCount,
                                   std::int64_t dimension, Labels labels = Labels::kMinusOneOne);

// Trains on the first trainLines lines of trainFile (about trainBytes of it), writes the model to
// modelFile unless that is empty, scores testRange of testFile, and reports both times unless
// quiet.
std::unique_ptr<CPredictions> RunTrainTest(const std::string& trainFile, std::int64_t trainLines,
                                           std::int64_t trainBytes, const std::string& testFile,
                                           LineRange testRange, std::int64_t dimension,
                                           const std::string& modelFile,
                                           Labels labels = Labels::kMinusOneOne);

// The AUC of the scored lines, and their curve written to rocFile when one is named.
double AucWithCurve(const CPredictions& predictions, const std::string& rocFile);

// Prints "Acc: <accuracy> / AUC: <auc>" with both as percentages, the report of the modes that
// score a test set.
void PrintAccuracyAndAuc(double accuracy, double auc);
// Writes what, the seconds and " seconds." as a line of the log ("Training done in 3 seconds.").
void ReportSeconds(const char* what, std::int32_t seconds);

// Prints the cross-validation header, one row per fold as foldAuc(0), foldAuc(1), ... come in,
// and the summary (or only "mean,deviation" when quiet).
void PrintCrossValidation(std::int32_t folds, const std::function<double(std::int32_t)>& foldAuc);

}  // namespace redfinch
