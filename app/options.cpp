#include "app/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/screens.h"
#include "data/file_info.h"
#include "data/sparse_line.h"
#include "output/fatal_error.h"
#include "output/progress.h"
#include "output/settings.h"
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

// The count after "--top": decimal digits making a number of at least 1.
std::size_t TakeTop(int argc, const char* const* argv, int& i) {
  const char* const message =
      "Invalid syntax: the --top switch ought to be followed by a positive number.";
  if (i + 1 >= argc) FatalError(message);
  const std::string_view text = argv[++i];
  std::size_t top = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), top);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || top == 0) {
    FatalError(message);
  }
  return top;
}

// The options of a mode that may not run, each named on standard error among the other
// warnings, where it was first given, when the run has no use for it.
class ModeOptions {
 public:
  // option was given; it has no effect without the switch needs.
  void Given(std::string_view option, std::string_view needs, const CommandLineOptions& options) {
    for (const ModeOption& earlier : given_) {
      if (earlier.option == option) return;
    }
    given_.push_back({option, needs, options.warnings.size()});
  }

  // Puts the warning of each option given that has no effect among the scan's warnings.
  void WarnOfUnused(CommandLineOptions& options) const {
    // Last to first, so that each goes where it was given, before a later one at the same place.
    for (auto it = given_.rbegin(); it != given_.rend(); ++it) {
      const bool inEffect =
          it->needs == "--stratify" ? options.stratify : options.mode == RunMode::Inspect;
      if (inEffect) continue;
      std::string warning = "Warning: ";
      warning.append(it->option).append(" has no effect without ").append(it->needs) += '.';
      options.warnings.insert(options.warnings.begin() + static_cast<std::ptrdiff_t>(it->warningAt),
                              warning);
    }
  }

 private:
  struct ModeOption {
    std::string_view option;
    std::string_view needs;
    std::size_t warningAt;  // where its warning goes among the others
  };
  std::vector<ModeOption> given_;  // in the order first given
};

// Scans the options that the help screen does not list, at argv[i]; false when it is none of
// them.
bool ScanLaterOption(int argc, const char* const* argv, int& i, CommandLineOptions& options,
                     ModeOptions& modeOptions) {
  const std::string_view arg = argv[i];
  if (arg == "--progress") {
    options.progress = true;
  } else if (arg == "--no-progress") {
    options.progress = false;
  } else if (arg == "--stratify") {
    options.stratify = true;
  } else if (arg == "--seed") {
    modeOptions.Given(arg, "--stratify", options);
    options.seed = TakeSeed(argc, argv, i);
  } else if (arg == "--top") {
    modeOptions.Given(arg, "--inspect", options);
    options.top = TakeTop(argc, argv, i);
  } else if (arg == "--names") {
    modeOptions.Given(arg, "--inspect", options);
    options.namesFile = TakeFileName(argc, argv, i, arg);
  } else if (arg == "--roc") {
    options.rocFile = TakeFileName(argc, argv, i, arg);
  } else if (arg == "--labels") {
    if (i + 1 >= argc || std::string_view(argv[i + 1]) != "01") {
      FatalError("Invalid syntax: the --labels switch ought to be followed by 01.");
    }
    ++i;
    options.labels = Labels::kZeroOne;
  } else {
    return false;
  }
  return true;
}

// Ends the process after a screen: with status 0 once the screen is on standard output. Every
// process of a shared run ends here by itself, so a failure is reported without waiting for them.
[[noreturn]] void EndAfterScreen() {
  if (StandardOutputFailed()) FatalErrorAlone(kStandardOutputFailure);
  std::exit(0);
}

// Where a name leads, as far as writing the log is concerned: the device and inode of the file
// when it exists; when it does not, those of its folder and its base name, the file that writing
// it would create (through a dangling link, the link's target).
struct FilePlace {
  dev_t device = 0;
  ino_t inode = 0;
  std::string baseName;  // empty for a file that exists
  bool operator==(const FilePlace&) const = default;
};

std::optional<FilePlace> PlaceOf(std::string path) {
  for (int links = 0; links < 40; ++links) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return FilePlace{info.st_dev, info.st_ino, {}};
    if (errno != ENOENT) return std::nullopt;
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string baseName = path.substr(folder.size());
    if (baseName.empty()) return std::nullopt;
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      char target[PATH_MAX];
      const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
      if (length <= 0 || length == static_cast<ssize_t>(sizeof target)) return std::nullopt;
      const std::string_view leads(target, static_cast<std::size_t>(length));
      path = leads.front() == '/' ? std::string(leads) : folder + std::string(leads);
      continue;
    }
    if (::stat(folder.empty() ? "." : folder.c_str(), &info) != 0) return std::nullopt;
    return FilePlace{info.st_dev, info.st_ino, baseName};
  }
  return std::nullopt;
}

// A data line: a label (a whole number), then a feature token: digits, a colon and a value. Only
// the line's start is looked at; blanks are spaces and tabs.
bool StartsWithDataLine(std::string_view text) {
  std::size_t at = 0;
  const auto skip = [&](auto&& isPart) {
    const std::size_t start = at;
    while (at < text.size() && isPart(text[at]))
      ++at;
    return at - start;
  };
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto inToken = [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; };
  skip(blank);
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  if (skip(digit) == 0) return false;
  skip(inToken);
  if (skip(blank) == 0 || skip(digit) == 0) return false;
  if (at == text.size() || text[at] != ':') return false;
  ++at;
  return skip(inToken) > 0;
}

// Whether the regular file at path starts with a data line. Never waits on a FIFO put in its place.
bool HoldsData(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  char start[4096];
  ssize_t length = 0;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) length = ::read(fd, start, sizeof start);
  ::close(fd);
  return length > 0 &&
         StartsWithDataLine(std::string_view(start, static_cast<std::size_t>(length)));
}

// Why this run must not write the log file, or null when it may. The log is never written into a
// file that the run reads or writes (standard input included, when a data file is "-", and the
// files behind standard output and error), nor into
// a log whose first line is a data line: appending to a data set corrupts it.
const char* LogRefusal(const CommandLineOptions& options) {
  struct stat info {};
  if (::lstat(kLogFileName, &info) == 0 && S_ISLNK(info.st_mode) && !MayFollowLogLink()) {
    return nullptr;  // never opened: where it leads is none of this run's business
  }
  const std::optional<FilePlace> log = PlaceOf(kLogFileName);
  if (!log) return nullptr;
  if (log->baseName.empty() && ::stat(kLogFileName, &info) == 0 && S_ISDIR(info.st_mode)) {
    return nullptr;  // cannot be written anyway
  }
  const std::string files[] = {PathToOpen(options.trainFile),
                               PathToOpen(options.testFile),
                               options.modelFile,
                               options.scoresFile,
                               options.rocFile,
                               PathToOpen(options.namesFile)};
  for (const std::string& file : files) {
    if (!file.empty() && PlaceOf(file) == log) return "it is a file of this run";
  }
  // Standard output or error sent to the log ("> test.txt") would take every message twice.
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (log->baseName.empty() && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        FilePlace{info.st_dev, info.st_ino, {}} == *log) {
      return "it is a file of this run";
    }
  }
  if (log->baseName.empty() && HoldsData(kLogFileName)) return "it holds data";
  return nullptr;
}

}  // namespace

CommandLineOptions ScanArguments(int argc, const char* const* argv) {
  if (argc < 2) FatalError("Try the --help option to see all available commands.");
  CommandLineOptions options;
  ModeOptions modeOptions;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-i") {
      PrintBanner();
      EndAfterScreen();
    } else if (arg == "--cv") {
      options.mode = RunMode::CrossValidation;
    } else if (arg == "--train") {
      options.mode = RunMode::Train;
    } else if (arg == "--predict") {
      options.mode = RunMode::Predict;
    } else if (arg == "--traintest") {
      options.mode = RunMode::TrainTest;
    } else if (arg == "--inspect") {
      options.mode = RunMode::Inspect;
    } else if (arg == "--help" || arg == "-h") {
      PrintHelp();
      EndAfterScreen();
    } else if (arg == "-tr") {
      options.trainFile = TakeFileName(argc, argv, i, arg);
    } else if (arg == "-v") {
      if (i + 1 >= argc) {
        options.foldsDefaulted = true;
        options.folds = 5;
      } else {
        options.folds = TextToInt(argv[++i]);
        if (options.folds <= 1) FatalError("Number of folds should be greater than 2.");
      }
    } else if (arg == "-q") {
      options.quiet = true;
    } else if (arg == "-m") {
      options.modelFile = TakeFileName(argc, argv, i, arg);
      options.modelNamed = !options.modelFile.empty();
    } else if (arg == "-te") {
      options.testFile = TakeFileName(argc, argv, i, arg);
    } else if (arg == "-o") {
      options.scoresFile = TakeFileName(argc, argv, i, arg);
    } else if (arg == "--version") {
      PrintVersion();
      EndAfterScreen();
    } else if (ScanLaterOption(argc, argv, i, options, modeOptions)) {
      continue;
    } else {
      // Most often a mistyped switch, which would leave the run in another mode than meant.
      options.warnings.push_back("Warning: ignoring the argument " + std::string(arg) + ".");
    }
  }
  modeOptions.WarnOfUnused(options);
  if (options.scoresFile.empty()) options.scoresFile = options.trainFile + ".predict";
  if (options.modelFile.empty()) options.modelFile = options.trainFile + ".model";
  return options;
}

Settings SettingsFor(const CommandLineOptions& options, bool mayDrawBar) {
  Settings settings = CurrentSettings();
  settings.quiet = options.quiet;
  // A process that does not report prints nothing on standard error, the bar included.
  settings.progressBar =
      settings.reporting && mayDrawBar && options.progress.value_or(::isatty(STDERR_FILENO) == 1);
  return settings;
}

void StartRun(const CommandLineOptions& options, bool mayDrawBar) {
  Settings settings = SettingsFor(options, mayDrawBar);
  // Decided once, before the first message group.
  const char* const refusal = settings.reporting ? LogRefusal(options) : nullptr;
  settings.logging = refusal == nullptr;
  SetSettings(settings);
  if (refusal != nullptr) {
    std::string warning = "Warning: not writing the log to ";
    warning += kLogFileName;
    warning += ": ";
    warning += refusal;
    warning += ".\n";
    std::fwrite(warning.data(), 1, warning.size(), stderr);
  }
  if (options.foldsDefaulted)
    CTeeLog().Open().Write("Using default number of folds (5).\n").Close();
  PrintWarnings(options);
}

void PrintWarnings(const CommandLineOptions& options) {
  if (!CurrentSettings().reporting) return;
  for (const std::string& warning : options.warnings) {
    const std::string line = warning + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

namespace {

// Scans the arguments and runs their mode on every rank of cluster.
void RunModeOf(int argc, const char* const* argv, ICluster& cluster) {
  CommandLineOptions options;
  cluster.Step([&] {
    options = ScanArguments(argc, argv);
    StartRun(options, cluster.IsSingleProcess());
    RefuseOutputsThatAreInputs(options);
  });
  switch (options.mode) {
    case RunMode::Train:
      RunTrainMode(options, cluster);
      break;
    case RunMode::Predict:
      RunPredictMode(options, cluster);
      break;
    case RunMode::TrainTest:
      RunTrainTestMode(options, cluster);
      break;
    case RunMode::CrossValidation:
      RunCrossValidationMode(options, cluster);
      break;
    case RunMode::Inspect:
      RunInspectMode(options, cluster);
      break;
  }
  // Only the first rank writes standard output; the others agree on what it found.
  cluster.Step([] {
    if (StandardOutputFailed()) FatalError(kStandardOutputFailure);
  });
}

}  // namespace

int RunProgram(int argc, const char* const* argv, ICluster& cluster) {
  bool stopped = false;
  const int status = ExitStatusOf([&] {
    try {
      RunModeOf(argc, argv, cluster);
    } catch (const RunStopped&) {
      // The ranks agreed on the error, and the first of them has printed it.
      stopped = true;
    } catch (const std::bad_alloc&) {
      if (cluster.IsSingleProcess()) throw;
      // Outside the steps, where the ranks cannot agree any more: this rank reports and ends them
      // all.
      const std::string text = std::string("Error:") + kOutOfMemory + "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
      cluster.Abort();
    }
  });
  return stopped ? 1 : status;
}

}  // namespace redfinch
