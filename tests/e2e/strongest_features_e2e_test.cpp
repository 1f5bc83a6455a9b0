// The inspect mode end to end: a model file written by hand, so every weight is known.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace redfinch::e2e {
namespace {

// A feature line is: mask, log P(absent|1), log P(absent|-1), log P(present|1), log
// P(present|-1). Its weight is (present1 - absent1) - (present-1 - absent-1):
//   0:  (-1 + 0.5) - (-2 + 0.25)   =  1.25
//   1:  masked out, though (-0.1 + 0.5) - (-5 + 0.5) = 4.9 would head class 1
//   2:  as 0, 1.25: the tie goes to 0
//   3:  (-2 + 0.25) - (-1 + 0.5)   = -1.25
//   4:  (-3 + 1) - (-3 + 1)        =  0: favours neither class
//   5:  (-0.5 + 2) - (-2 + 0.5)    =  3
//   6:  (-1 + 0.5) - (-0.5 + 0.5)  = -0.5
// P(present|class) is exp of its log: e^-0.5 = 0.606531, e^-1 = 0.367879, e^-2 = 0.135335.
const char kModel[] =
    "7 0 0 0.5 -5.25 -4.5\n"
    "1 -0.5 -0.25 -1 -2\n"
    "0 -0.5 -0.5 -0.1 -5\n"
    "1 -0.5 -0.25 -1 -2\n"
    "1 -0.25 -0.5 -2 -1\n"
    "1 -1 -1 -3 -3\n"
    "1 -2 -0.5 -0.5 -2\n"
    "1 -0.5 -0.5 -1 -0.5\n";

// Names for features 0 to 3 only.
const char kNames[] = "zero\none\ntwo\nthree\n";

// Class 1 lists the positive weights from the largest down, class -1 the negative ones from the
// smallest up. Feature 1 (masked out) and feature 4 (weight 0) are in neither list nor total,
// hence 3 and 2 of the model's 7 features. The probability columns are the exponentials of the
// last two numbers of a feature line: feature 5 has -0.5 and -2, so 0.606531 and 0.135335.
const char kAll[] =
    "Features that most favour class 1 (top 3 of 3):\n"
    "  index  weight  P(present|1)  P(present|-1)\n"
    "      5       3      0.606531       0.135335\n"
    "      0    1.25      0.367879       0.135335\n"
    "      2    1.25      0.367879       0.135335\n"
    "\n"
    "Features that most favour class -1 (top 2 of 2):\n"
    "  index  weight  P(present|1)  P(present|-1)\n"
    "      3   -1.25      0.135335       0.367879\n"
    "      6    -0.5      0.367879       0.606531\n";

// The limit applies to each class separately. For class 1 it falls between features 0 and 2, both
// at 1.25, so this text also pins the tie rule: the lower index stays.
const char kTopTwo[] =
    "Features that most favour class 1 (top 2 of 3):\n"
    "  index  weight  P(present|1)  P(present|-1)\n"
    "      5       3      0.606531       0.135335\n"
    "      0    1.25      0.367879       0.135335\n"
    "\n"
    "Features that most favour class -1 (top 2 of 2):\n"
    "  index  weight  P(present|1)  P(present|-1)\n"
    "      3   -1.25      0.135335       0.367879\n"
    "      6    -0.5      0.367879       0.606531\n";

// The second number of a heading is the count before the cut, so it stays 3 and 2 however small
// --top is.
const char kTopOne[] =
    "Features that most favour class 1 (top 1 of 3):\n"
    "  index  weight  P(present|1)  P(present|-1)\n"
    "      5       3      0.606531       0.135335\n"
    "\n"
    "Features that most favour class -1 (top 1 of 2):\n"
    "  index  weight  P(present|1)  P(present|-1)\n"
    "      3   -1.25      0.135335       0.367879\n";

// A name belongs to a feature's index, not to its rank: feature 2 is "two" although it is listed
// third. Features 5 and 6 lie past the four names and get "(no name)".
const char kNamed[] =
    "Features that most favour class 1 (top 3 of 3):\n"
    "  index  weight  P(present|1)  P(present|-1)  name\n"
    "      5       3      0.606531       0.135335  (no name)\n"
    "      0    1.25      0.367879       0.135335  zero\n"
    "      2    1.25      0.367879       0.135335  two\n"
    "\n"
    "Features that most favour class -1 (top 2 of 2):\n"
    "  index  weight  P(present|1)  P(present|-1)  name\n"
    "      3   -1.25      0.135335       0.367879  three\n"
    "      6    -0.5      0.367879       0.606531  (no name)\n";

// The -q form for --top 2: one header for both classes, tabs for padding, and the class as the
// first field in place of the headings. The limit still counts per class, so there are two rows of
// each and feature 2 is cut.
const char kTable[] =
    "class\tindex\tweight\tP(present|1)\tP(present|-1)\n"
    "1\t5\t3\t0.606531\t0.135335\n"
    "1\t0\t1.25\t0.367879\t0.135335\n"
    "-1\t3\t-1.25\t0.135335\t0.367879\n"
    "-1\t6\t-0.5\t0.367879\t0.606531\n";

// A feature without a name gets an empty last field here, not "(no name)"; the tab before it
// stays, so each row has the header's six fields.
const char kNamedTable[] =
    "class\tindex\tweight\tP(present|1)\tP(present|-1)\tname\n"
    "1\t5\t3\t0.606531\t0.135335\t\n"
    "1\t0\t1.25\t0.367879\t0.135335\tzero\n"
    "1\t2\t1.25\t0.367879\t0.135335\ttwo\n"
    "-1\t3\t-1.25\t0.135335\t0.367879\tthree\n"
    "-1\t6\t-0.5\t0.367879\t0.606531\t\n";

// No feature favours either class: one is masked out, the other weighs 0.
const char kNeutralModel[] =
    "2 0 0 0.5 -1 -1\n"
    "0 -0.5 -0.5 -0.1 -5\n"
    "1 -1 -1 -3 -3\n";

// Without --top the output equals that of --top 3, so the default limit is at least 3. The
// switches are also given in different orders, which must not matter. With no feature to list, the
// plain form says "none" for each class, while the -q form still prints its header.
TEST(InspectMode, ListsTheFeaturesThatMostFavourEachClass) {
  const struct {
    std::vector<std::string> args;
    const char* model;
    std::string out;
  } cases[] = {
      {{"--inspect", "-m", "m"}, kModel, kAll},
      {{"--inspect", "-m", "m", "--top", "3"}, kModel, kAll},
      {{"--inspect", "-m", "m", "--top", "2"}, kModel, kTopTwo},
      {{"--top", "1", "-m", "m", "--inspect"}, kModel, kTopOne},
      {{"--inspect", "-m", "m", "--names", "n"}, kModel, kNamed},
      {{"--inspect", "-m", "m", "--top", "2", "-q"}, kModel, kTable},
      {{"-q", "--inspect", "-m", "m", "--names", "n"}, kModel, kNamedTable},
      {{"--inspect", "-m", "m"},
       kNeutralModel,
       "Features that most favour class 1: none\n\n"
       "Features that most favour class -1: none\n"},
      {{"--inspect", "-m", "m", "-q", "--names", "n"},
       kNeutralModel,
       "class\tindex\tweight\tP(present|1)\tP(present|-1)\tname\n"},
  };
  for (const auto& c : cases) {
    // The names file is there in every run, so the cases without --names also show that it is not
    // picked up unasked.
    const Outcome run = RunWithFiles(c.args, {{"m", c.model}, {"n", kNames}});
    EXPECT_EQ(run.result.exitStatus, 0) << c.out;
    EXPECT_EQ(run.result.err, "") << c.out;
    EXPECT_EQ(run.result.out, c.out);
    // The log holds the same text as standard output, with -q too.
    EXPECT_EQ(run.Log(), c.out);
  }
}

// The names may come from standard input ("-"), as a data file may.
TEST(InspectMode, NamesFromStandardInput) {
  const TempDir dir;
  // The directory gets no names file, so the names in the output can come only from the pipe. The
  // expected text is the one used for names read from a file.
  dir.WriteFile("m", kModel);
  const RunResult run = RunWithPipedInput(dir, {"--inspect", "-m", "m", "--names", "-"}, kNames);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, kNamed);
}

// Each case must exit with 1 and print its message alone. An empty model name counts as none
// given, and the file named by -tr does not stand in for it.
TEST(InspectMode, FailuresStopWithTheirMessage) {
  // One message covers a missing value and an unusable one: zero, a negative number, text, digits
  // with a tail ("5x"), an empty string and 99999999999999999999, which is above the largest
  // 64-bit value, 18446744073709551615.
  const std::string kBadTop =
      "Error:Invalid syntax: the --top switch ought to be followed by a positive number.\n";
  // A model that is absent, is a directory, or has broken contents gives the same message.
  const std::string kBadModel = "Error:Couldn't load model file.\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--inspect"},
       "Error:You need to specify a model file, try --help to see a list of available commands.\n"},
      {{"--inspect", "-tr", "m", "-m", ""},
       "Error:You need to specify a model file, try --help to see a list of available commands.\n"},
      {{"--inspect", "-m", "missing"}, kBadModel},
      {{"--inspect", "-m", "."}, kBadModel},
      {{"--inspect", "-m", "short"}, kBadModel},
      {{"--inspect", "-m", "bad"}, kBadModel},
      {{"--inspect", "-m", "m", "--top"}, kBadTop},
      {{"--inspect", "-m", "m", "--top", "0"}, kBadTop},
      {{"--inspect", "-m", "m", "--top", "-3"}, kBadTop},
      {{"--inspect", "-m", "m", "--top", "x"}, kBadTop},
      {{"--inspect", "-m", "m", "--top", "5x"}, kBadTop},
      {{"--inspect", "-m", "m", "--top", ""}, kBadTop},
      {{"--inspect", "-m", "m", "--top", "99999999999999999999"}, kBadTop},
      {{"--inspect", "-m", "m", "--names"},
       "Error:Invalid syntax: the --names switch ought to be followed by a filename.\n"},
      {{"--inspect", "-m", "m", "--names", "missing"}, "Error:File not found (missing).\n\n"},
      {{"--inspect", "-m", "m", "--names", "."}, "Error:File not found (.).\n\n"},
  };
  for (const auto& c : cases) {
    // The first number of a model is its count of feature lines. "short" announces 3 and has 1;
    // "bad" has the 2 it announces, but the second stops after three of its five numbers.
    // "missing" is deliberately not created.
    const Outcome run = RunWithFiles(c.args, {{"m", kModel},
                                              {"short", "3 0 0 0.5 0 0\n1 -1 -1 -1 -1\n"},
                                              {"bad", "2 0 0 0.5 0 0\n1 -1 -1 -1 -1\n1 -1 -1\n"}});
    EXPECT_EQ(run.result.exitStatus, 1) << c.err;
    // A names file that cannot be opened must stop the run before the listing starts, even though
    // the model itself is good.
    EXPECT_EQ(run.result.out, "") << c.err;
    EXPECT_EQ(run.result.err, c.err);
  }
}

}  // namespace
}  // namespace redfinch::e2e
