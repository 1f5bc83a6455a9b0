#include "app/options.h"

#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "app/screens.h"
#include "data/sparse_line.h"
#include "output/fatal_error.h"
#include "output/progress.h"
#include "output/quiet.h"
#include "output/tee_log.h"

namespace redfinch {

namespace {

// Takes the value that follows an option, or stops with the option's missing-value message.
const char* TakeFileName(int argc, const char* const* argv, int& i, std::string_view option) {
  if (i + 1 >= argc) {
    std::string message = "Invalid syntax: the ";
    message.append(option);
    message += " switch ought to be followed by a filename.";
    FatalError(message);
  }
  return argv[++i];
}

// The seed after "--seed": decimal digits making a number of 64 bits.
std::uint64_t TakeSeed(int argc, const char* const* argv, int& i) {
  const char* const message = "Invalid syntax: the --seed switch ought to be followed by a number.";
  if (i + 1 >= argc) FatalError(message);
  const std::string_view text = argv[++i];
  std::uint64_t seed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
    FatalError(message);
  }
  return seed;
}

}  // namespace

CommandLineOptions ScanArguments(int argc, const char* const* argv) {
  if (argc < 2) FatalError("Try the --help option to see all available commands.");
  CommandLineOptions options;
  // Where the seed's warning goes among the others: at the first "--seed".
  std::optional<std::size_t> seedWarningAt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-i") {
      PrintBanner();
      std::exit(0);
    } else if (arg == "--cv") {
      options.mode = RunMode::CrossValidation;
    } else if (arg == "--train") {
      options.mode = RunMode::Train;
    } else if (arg == "--predict") {
      options.mode = RunMode::Predict;
    } else if (arg == "--traintest") {
      options.mode = RunMode::TrainTest;
    } else if (arg == "--help" || arg == "-h") {
      PrintHelp();
      std::exit(0);
    } else if (arg == "-tr") {
      options.trainFile = TakeFileName(argc, argv, i, arg);
    } else if (arg == "-v") {
      if (i + 1 >= argc) {
        CTeeLog().Open().Write("Using default number of folds (5).\n").Close();
        options.folds = 5;
      } else {
        options.folds = TextToInt(argv[++i]);
        if (options.folds <= 1) FatalError("Number of folds should be greater than 2.");
      }
    } else if (arg == "-q") {
      options.quiet = true;
      quiet = true;
    } else if (arg == "-m") {
      options.modelFile = TakeFileName(argc, argv, i, arg);
      options.modelNamed = !options.modelFile.empty();
    } else if (arg == "-te") {
      options.testFile = TakeFileName(argc, argv, i, arg);
    } else if (arg == "-o") {
      options.scoresFile = TakeFileName(argc, argv, i, arg);
    } else if (arg == "--version") {
      PrintVersion();
      std::exit(0);
    } else if (arg == "--progress") {
      options.progress = true;
    } else if (arg == "--no-progress") {
      options.progress = false;
    } else if (arg == "--stratify") {
      options.stratify = true;
    } else if (arg == "--seed") {
      if (!seedWarningAt) seedWarningAt = options.warnings.size();
      options.seed = TakeSeed(argc, argv, i);
    } else if (arg == "--roc") {
      options.rocFile = TakeFileName(argc, argv, i, arg);
    } else if (arg == "--labels") {
      if (i + 1 >= argc || std::string_view(argv[i + 1]) != "01") {
        FatalError("Invalid syntax: the --labels switch ought to be followed by 01.");
      }
      ++i;
      options.labels = Labels::kZeroOne;
    } else {
      // Most often a mistyped switch, which would leave the run in another mode than meant.
      options.warnings.push_back("Warning: ignoring the argument " + std::string(arg) + ".");
    }
  }
  if (seedWarningAt && !options.stratify) {
    options.warnings.insert(options.warnings.begin() + static_cast<std::ptrdiff_t>(*seedWarningAt),
                            "Warning: --seed has no effect without --stratify.");
  }
  if (options.scoresFile.empty()) options.scoresFile = options.trainFile + ".predict";
  if (options.modelFile.empty()) options.modelFile = options.trainFile + ".model";
  return options;
}

void PrintWarnings(const CommandLineOptions& options) {
  if (!reporting) return;
  for (const std::string& warning : options.warnings) {
    const std::string line = warning + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

int RunProgram(int argc, const char* const* argv) {
  const CommandLineOptions options = ScanArguments(argc, argv);
  PrintWarnings(options);
  progressBar = options.progress.value_or(::isatty(STDERR_FILENO) == 1);
  RefuseOutputsThatAreInputs(options);
  try {
    switch (options.mode) {
      case RunMode::Train:
        RunTrainMode(options);
        break;
      case RunMode::Predict:
        RunPredictMode(options);
        break;
      case RunMode::TrainTest:
        RunTrainTestMode(options);
        break;
      case RunMode::CrossValidation:
        RunCrossValidationMode(options);
        break;
    }
  } catch (const std::bad_alloc&) {
    FatalError("I'm sorry but I think I am out of memory ...\n");
  }
  return 0;
}

}  // namespace redfinch
