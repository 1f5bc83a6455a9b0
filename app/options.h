// The command line: its settings, the scan that reads them and the run of the chosen mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "data/sparse_line.h"
#include "output/settings.h"

namespace redfinch {

enum class RunMode { CrossValidation = 0, Train = 1, Predict = 2, TrainTest = 3, Inspect = 4 };

// How many features "--inspect" shows for each class when "--top" does not say.
inline constexpr std::size_t kDefaultTop = 20;

struct CommandLineOptions {
  std::string trainFile;
  std::string testFile;
  std::string modelFile;        // trainFile + ".model" when not given
  bool modelNamed = false;      // "-m" gave a name: train-test writes its model only then
  std::string scoresFile;       // trainFile + ".predict" when not given
  std::int32_t folds = -1;      // -1: no count was given
  bool foldsDefaulted = false;  // "-v" was the last argument, which gives 5 folds
  bool quiet = false;
  RunMode mode = RunMode::CrossValidation;
  // "--progress" (true) or "--no-progress" (false); unset, the bar is drawn when standard error
  // is a terminal.
  std::optional<bool> progress;
  bool stratify = false;                 // cross-validation deals the lines to folds class by class
  std::uint64_t seed = 0;                // the shuffle of that dealing; 0 deals in file order
  std::string rocFile;                   // where the ROC curve goes; none when empty
  Labels labels = Labels::kMinusOneOne;  // how the data files write their classes
  std::size_t top = kDefaultTop;         // "--inspect": the features shown for each class
  std::string namesFile;                 // "--inspect": the features' names, one a line; or none
  // What the scan could not use, one line each in argument order: the arguments that match no
  // switch, and the options of a mode that does not run (a seed that nothing deals with).
  std::vector<std::string> warnings;
};

// Reads arguments 1 .. argc-1 into options. Ends the process itself after the screens of "--help",
// "-h", "-i" and "--version"; stops on every command-line error. Fills in the default file names.
// Changes no setting.
CommandLineOptions ScanArguments(int argc, const char* const* argv);

// The settings options give the run, on top of the process's part in it (reporting, as it is):
// quiet as "-q" says, and the progress bar in a process that reports and where mayDrawBar allows
// one: as "--progress" or "--no-progress" say, else when standard error is a terminal.
Settings SettingsFor(const CommandLineOptions& options, bool mayDrawBar);

// The start of a run of scanned options: puts SettingsFor(options, mayDrawBar) in place, without
// the log when the run must not write it (a file of the run, or one that holds data: a warning on
// standard error says so), then prints the line of a default number of folds and the warnings.
void StartRun(const CommandLineOptions& options, bool mayDrawBar);

// Writes each of the scan's warnings on standard error ("Warning: ..." and a line feed); the run
// goes on as it would without them.
void PrintWarnings(const CommandLineOptions& options);

// The entry point's work on every rank of cluster: scans the arguments, runs one mode and returns
// the exit status. An allocation failure anywhere in the mode run ends with the out-of-memory
// message. The ranks of a launcher refuse "--stratify" (not yet shared among them).
int RunProgram(int argc, const char* const* argv, ICluster& cluster);

// Stops before any pass when an output of the run (the model file of the train mode, the scores
// file of the modes that score a test set, the ROC file) is one of the files the mode reads (the
// training and test files, the model file of the predict mode), with that output's write failure
// and " It is the input <name>.": the run would replace its own data.
void RefuseOutputsThatAreInputs(const CommandLineOptions& options);

// The five mode runs, on every rank of cluster.
void RunCrossValidationMode(const CommandLineOptions& options, ICluster& cluster);
void RunTrainMode(const CommandLineOptions& options, ICluster& cluster);
void RunPredictMode(const CommandLineOptions& options, ICluster& cluster);
void RunTrainTestMode(const CommandLineOptions& options, ICluster& cluster);
void RunInspectMode(const CommandLineOptions& options, ICluster& cluster);

}  // namespace redfinch
