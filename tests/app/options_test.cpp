/*
 * Follows a command line from its arguments to the settings of a run. Scan puts a program name in
 * front, calls ScanArguments and passes the result through SettingsFor, so a case can check both
 * the options and the quiet setting drawn from them. Most tests are tables with one command line
 * per row. SettingsFor also depends on the process-wide settings, so the test that changes those
 * puts the defaults back before it checks anything.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace redfinch {
namespace {

// Runs the scan on args (argv[0] added) and hands back what it set, the run's quiet setting
// included.
struct Scanned {
  CommandLineOptions options;
  bool quietFlag;
};

Scanned Scan(std::vector<const char*> args) {
  // args is this function's own copy, so the row it came from stays unchanged. The count passed on
  // includes the added name: {"--train"} is scanned with a count of 2.
  args.insert(args.begin(), "redfinch");
  const CommandLineOptions options = ScanArguments(static_cast<int>(args.size()), args.data());
  // The false forbids the progress bar, which does not matter here because only quiet is kept.
  return {options, SettingsFor(options, false).quiet};
}

TEST(ScanArguments, StartsFromTheDefaults) {
  // A word the scan does not know is neither an error nor taken as a file name: both names stay
  // empty, and the fold count keeps the -1 that stands for not given.
  const Scanned s = Scan({"no-such-switch"});
  EXPECT_EQ(s.options.mode, RunMode::CrossValidation);
  EXPECT_EQ(s.options.trainFile, "");
  EXPECT_EQ(s.options.testFile, "");
  EXPECT_EQ(s.options.folds, -1);
  EXPECT_FALSE(s.options.quiet);
  EXPECT_FALSE(s.quietFlag);
}

// The row that ends in --cv shows that this switch really overwrites an earlier mode, since
// cross-validation is also what holds when no mode is given.
TEST(ScanArguments, LastModeSwitchWins) {
  const struct {
    std::vector<const char*> args;
    RunMode mode;
  } cases[] = {
      {{"--train"}, RunMode::Train},
      {{"--predict"}, RunMode::Predict},
      {{"--traintest"}, RunMode::TrainTest},
      {{"--train", "--cv"}, RunMode::CrossValidation},
      {{"--train", "--predict"}, RunMode::Predict},
      {{"--predict", "-tr", "x", "--traintest", "-q"}, RunMode::TrainTest},
      // Matching is exact and case-sensitive: near misses are ignored.
      {{"--train", "--Predict", "-train", "--train ", "predict"}, RunMode::Train},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Scan(c.args).options.mode, c.mode) << c.args.size();
}

// A switch that takes a value uses up the next argument before it can be looked at as a switch. In
// the third row -m takes the first -tr as the model name, and the second -tr takes -te as the
// training file, so the scores go to -te.predict. In the first row -q is a file name, and the run
// is not quiet.
TEST(ScanArguments, ValuesAreTakenWhateverTheyLookLike) {
  const struct {
    std::vector<const char*> args;
    const char* train;
    const char* test;
    const char* model;
    const char* scores;
    bool quiet;
    RunMode mode;
  } cases[] = {
      {{"-tr", "-q"}, "-q", "", "-q.model", "-q.predict", false, RunMode::CrossValidation},
      {{"-te", "--help", "-m", "-i", "-o", "--train"},
       "",
       "--help",
       "-i",
       "--train",
       false,
       RunMode::CrossValidation},
      {{"-m", "-tr", "-tr", "-te"},
       "-te",
       "",
       "-tr",
       "-te.predict",
       false,
       RunMode::CrossValidation},
      {{"-q", "-tr", "a b", "-tr", "d.txt", "-o", "s", "--predict"},
       "d.txt",
       "",
       "d.txt.model",
       "s",
       true,
       RunMode::Predict},
  };
  for (const auto& c : cases) {
    const Scanned s = Scan(c.args);
    EXPECT_EQ(s.options.trainFile, c.train);
    EXPECT_EQ(s.options.testFile, c.test);
    EXPECT_EQ(s.options.modelFile, c.model);
    EXPECT_EQ(s.options.scoresFile, c.scores);
    EXPECT_EQ(s.quietFlag, c.quiet) << c.train;
    EXPECT_EQ(s.options.quiet, c.quiet) << c.train;
    EXPECT_EQ(s.options.mode, c.mode) << c.train;
  }
}

// The default names can only be formed once the whole line is read, because -tr may come after -m
// or -o. The suffix is added to the full path, so dir/d gives dir/d.model, and with no training
// file the suffix alone is the name.
TEST(ScanArguments, DefaultNamesFollowTheTrainingFile) {
  const struct {
    std::vector<const char*> args;
    const char* model;
    const char* scores;
  } cases[] = {
      {{"-tr", "d.txt"}, "d.txt.model", "d.txt.predict"},
      {{"--predict"}, ".model", ".predict"},
      // An empty value counts as not given.
      {{"-tr", "d.txt", "-m", "", "-o", ""}, "d.txt.model", "d.txt.predict"},
      {{"-m", "m", "-tr", "d.txt"}, "m", "d.txt.predict"},
      {{"-o", "s", "-tr", "dir/d"}, "dir/d.model", "s"},
      {{"-tr", "", "-te", "t"}, ".model", ".predict"},
  };
  for (const auto& c : cases) {
    const Scanned s = Scan(c.args);
    EXPECT_EQ(s.options.modelFile, c.model);
    EXPECT_EQ(s.options.scoresFile, c.scores);
  }
}

// White space and a plus sign may come before the digits, and whatever follows them is dropped, so
// " 3abc" gives 3. A later -v replaces an earlier one.
TEST(ScanArguments, FoldCountIsReadAsLeadingInteger) {
  const struct {
    std::vector<const char*> args;
    std::int32_t folds;
  } cases[] = {
      {{"-v", "2"}, 2},
      {{"-v", "7"}, 7},
      {{"-v", " 3abc"}, 3},
      {{"-v", "+12"}, 12},
      {{"-v", "4", "-v", "9"}, 9},
      {{"-v", "99999999999"}, INT_MAX},  // out of range clamps
      {{"-tr", "-v"}, -1},               // "-v" as a file name is no fold count
  };
  // The failure message reads args[1], so each row needs at least two arguments.
  for (const auto& c : cases)
    EXPECT_EQ(Scan(c.args).options.folds, c.folds) << c.args[1];
}

TEST(ScanArguments, ProgressSwitchesTheLastOneWinning) {
  const struct {
    std::vector<const char*> args;
    // Three states are needed: an empty optional means neither switch was given, which must stay
    // distinct from an explicit --no-progress.
    std::optional<bool> progress;
  } cases[] = {
      {{"-tr", "d.txt"}, std::nullopt},  // left to whether standard error is a terminal
      {{"--progress"}, true},
      {{"--no-progress"}, false},
      {{"--progress", "-q", "--no-progress"}, false},
      {{"--no-progress", "--progress"}, true},
      // A value is a value whatever it looks like; near misses are ignored.
      {{"-tr", "--progress"}, std::nullopt},
      {{"--Progress", "-progress", "--no_progress"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const Scanned s = Scan(c.args);
    EXPECT_EQ(s.options.progress, c.progress) << c.args.back();
  }
  // The word must also arrive as the file name, not just be passed over as a switch.
  EXPECT_EQ(Scan({"-tr", "--progress"}).options.trainFile, "--progress");
}

// The settings a run takes from its options keep the process's part in the run, and draw the bar
// only where the process may: a process that does not report, or a cluster's, never does.
TEST(SettingsFor, KeepTheProcessesPartAndDrawTheBarOnlyWhereAllowed) {
  const struct {
    std::vector<const char*> args;
    bool reporting;
    bool mayDrawBar;
    bool quiet;
    bool progressBar;
  } cases[] = {
      {{"-q", "--progress"}, true, true, true, true},
      {{"--progress", "--no-progress"}, true, true, false, false},
      {{"-q", "--progress"}, true, false, true, false},
      {{"--progress"}, false, true, false, false},
      {{"--progress"}, false, false, false, false},
  };
  for (const auto& c : cases) {
    Settings role;
    role.reporting = c.reporting;
    // The process's part has to be in place before SettingsFor runs, as reporting is taken from
    // the current settings and not from the command line.
    SetSettings(role);
    const Settings settings = SettingsFor(Scan(c.args).options, c.mayDrawBar);
    // Restored before the checks, so that neither a failed one nor a later test in this process
    // meets the changed part.
    SetSettings(Settings{});
    EXPECT_EQ(settings.reporting, c.reporting) << c.args.back();
    EXPECT_EQ(settings.quiet, c.quiet) << c.args.back();
    // The bar needs all three at once: the switch, a reporting process and the caller's
    // permission. The fourth row has the switch and the permission but does not report, so it gets
    // no bar.
    EXPECT_EQ(settings.progressBar, c.progressBar) << c.args.back();
    EXPECT_TRUE(settings.logging) << c.args.back();
  }
}

TEST(ScanArguments, StratifySeedRocAndLabels) {
  const Scanned none = Scan({"-tr", "d.txt"});
  EXPECT_FALSE(none.options.stratify);
  EXPECT_EQ(none.options.seed, 0u);
  EXPECT_EQ(none.options.rocFile, "");
  EXPECT_EQ(none.options.labels, Labels::kMinusOneOne);

  // The second seed is 2^64 - 1, the largest unsigned 64-bit value, which a signed or narrower
  // reading would lose. As --roc takes -q for its value, the run does not become quiet.
  const Scanned all = Scan({"--seed", "5", "--stratify", "--roc", "-q", "--labels", "01", "--seed",
                            "18446744073709551615"});
  EXPECT_TRUE(all.options.stratify);
  EXPECT_EQ(all.options.seed, 18446744073709551615u);  // the last one given
  EXPECT_EQ(all.options.rocFile, "-q");                // a value, whatever it looks like
  EXPECT_FALSE(all.quietFlag);
  EXPECT_EQ(all.options.labels, Labels::kZeroOne);
}

}  // namespace
}  // namespace redfinch
