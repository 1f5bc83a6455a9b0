// Hostile inputs end to end: garbage, huge lines and indices, odd spellings, broken model files
// and unusable output targets. Each run must end with its exact message and exit status, write
// exactly the files it should, and leave every file that was there before as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/fixtures.h"
#include "e2e/harness.h"
#include "e2e/private_mounts.h"

namespace redfinch::e2e {
namespace {

// Planted as test.txt before a run. RunCase later wants this text still at the front of the log,
// so a run that truncates the log instead of appending to it fails.
const char kEarlierLog[] = "earlier run\n";
// Planted where a run could overwrite an output of the user's. A row that lists such a file in
// files but not in written demands that it survives the run.
const char kOldModel[] = "an earlier model\n";
const char kOldScores[] = "an earlier scores file\n";

// These messages are compared with the whole of standard error, so the line feeds count too: the
// out-of-memory text ends with two, the others with one.
const char kBadLabel[] = "Error:Class values should be either -1 or 1.\n";
const char kOutOfMemory[] = "Error:I'm sorry but I think I am out of memory ...\n\n";
const char kBadModel[] = "Error:Couldn't load model file.\n";
const char kModelWrite[] = "Error:Couldn't write model file.\n";
const char kScoresWrite[] = "Error:Couldn't write scores file.\n";
const char kOneClass[] = "Error:Can't calculate the AUC, all samples are of the same class.\n";

// Short names for the shared fixtures. The expected scores and result belong to exactly this model
// and test file, so a change to one of the four needs the others worked out again.
const char* const kModel = kTwoFeatureModel;
const char* const kTest = kTwoLineTest;
const char* const kTestScores = kTwoLineTestScores;
const char* const kPerfect = kPerfectResult;
// The report when both lines of a two-line test get the same score: one of the two labels is
// right, and a tied pair counts half in the AUC.
const char kHalf[] = "Acc: 50% / AUC: 50%\n";

// Builds a model of two features in which feature 0 is fixed with a mask of 0, the first field of
// its line. Only the first line and the line of feature 1 vary, so a row that fails points at the
// field it changed.
std::string ModelWith(const std::string& firstLine, const std::string& featureLine1) {
  return firstLine + "\n0 -0.5 -0.5 -0.5 -0.5\n" + featureLine1 + "\n";
}

// Bytes from a fixed generator over an alphabet without digits or signs, so that no label reads
// as a class and no index reads as anything but 0, whatever the bytes are.
std::string Garbage(std::size_t size) {
  // Separators and characters that occur in spelled numbers, with the line feed three times.
  // Together with the NUL and the 128 high bytes the alphabet has 144 entries, so about one byte
  // in 48 ends a line.
  std::string alphabet = "\n\n\n\r  ::\t\v\f.eEx";
  // Added on its own because a std::string made from a plain literal ends at the first NUL.
  alphabet += '\0';
  // The counter is an int: a char type of eight bits could not pass 0xFF, and the loop would not
  // end.
  for (int c = 0x80; c <= 0xFF; ++c)
    alphabet += static_cast<char>(c);
  std::string bytes;
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < size; ++i) {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so the bytes are the same on every
    // platform and in every run.
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, the lowest one after two steps,
    // so the low eight are dropped before the remainder is taken.
    bytes += alphabet[(state >> 8) % alphabet.size()];
  }
  return bytes;
}

// Counts lines as a reader of lines meets them, a last one without its line feed included: "a\nb"
// gives 1 + 1 = 2, "a\n" gives 1 and an empty text 0.
std::int64_t LineCount(const std::string& text) {
  std::int64_t lines = 0;
  for (const char c : text)
    lines += c == '\n';
  return lines + (!text.empty() && text.back() != '\n');
}

// Requires times to be zero or more: a negative count would turn into a huge size in the reserve
// call.
std::string Repeat(const std::string& text, std::int64_t times) {
  std::string result;
  result.reserve(text.size() * static_cast<std::size_t>(times));
  for (std::int64_t i = 0; i < times; ++i)
    result += text;
  return result;
}

// A string literal with its NUL bytes.
template <std::size_t N>
std::string Bytes(const char (&text)[N]) {
  // N includes the terminator that the compiler adds, hence N - 1. The length has to be passed:
  // without it "\0 1:1\n" would become an empty string, as the constructor would stop at the first
  // NUL.
  return std::string(text, N - 1);
}

// 52,428,800 bytes. The token " 5:1" has four, so a quarter of this many copies, 13,107,200, fill
// a line of that size.
constexpr std::size_t k50MB = 50u << 20;

// One run with all that must hold after it. Rows are initialized by position, so the order of the
// fields matters, and the two with defaults stand last so that most rows can omit them.
struct HostileCase {
  const char* name;
  std::vector<std::string> args;
  // A name that is also in written is expected to be replaced; any other must keep its content.
  std::map<std::string, std::string> files;  // there before the run, besides the earlier log
  int exitStatus;
  // Standard output to the byte, and also what the run must append to the log.
  std::string out;
  // Checked on standard error only; the log must not contain it.
  std::string err;
  std::map<std::string, std::string> written = {};  // files the run leaves with this content
  std::vector<std::string> directories = {};        // made (empty) before the run
};

// Runs a case and checks its outcome, the files it wrote and every file that was there before.
void RunCase(const HostileCase& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  // A row may put a directory where the log belongs. Then no earlier log can be planted, and there
  // is none to compare afterwards.
  const bool logIsDirectory =
      std::find(c.directories.begin(), c.directories.end(), "test.txt") != c.directories.end();
  if (!logIsDirectory) dir.WriteFile("test.txt", kEarlierLog);
  for (const auto& [name, content] : c.files)
    dir.WriteFile(name, content);
  for (const std::string& name : c.directories) {
    // A failure here leaves RunCase only; the loop in the calling test goes on with the next row.
    ASSERT_TRUE(std::filesystem::create_directory(dir.PathOf(name)));
  }
  const RunResult result = e2e::Run(dir, c.args);
  EXPECT_EQ(result.exitStatus, c.exitStatus);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.out, c.out);

  // The names allowed in the directory after the run. Anything else, such as a temporary file of a
  // failed write, is reported. An allowed name that is absent does not show here but in the
  // content checks below.
  std::set<std::string> expected = {"test.txt"};
  for (const auto& [name, content] : c.files)
    expected.insert(name);
  for (const auto& [name, content] : c.written)
    expected.insert(name);
  expected.insert(c.directories.begin(), c.directories.end());
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(expected.count(name)) << "left behind: " << name;
  }
  for (const std::string& name : c.directories) {
    // The listing above does not descend into subdirectories, so a file written inside one is
    // caught here.
    EXPECT_TRUE(std::filesystem::is_empty(dir.PathOf(name))) << name;
  }
  for (const auto& [name, content] : c.written) {
    // ReadFile returns an empty text for a missing file, so existence is checked separately.
    EXPECT_TRUE(dir.Exists(name)) << name;
    EXPECT_EQ(dir.ReadFile(name), content) << name;
  }
  for (const auto& [name, content] : c.files) {
    // Files the run was meant to replace were compared with their new content above; their old
    // content no longer applies.
    if (!c.written.count(name)) {
      EXPECT_EQ(dir.ReadFile(name), content) << name << " damaged";
    }
  }
  if (!logIsDirectory) {
    // The log must have grown by exactly the text of standard output. A run that only reports an
    // error therefore leaves it at the earlier line.
    EXPECT_EQ(dir.ReadFile("test.txt"), kEarlierLog + c.out);
  }
}

TEST(Hostile, DataFiles) {
  // Kept in a variable because the prediction row needs the same bytes twice: as its input and for
  // the number of score lines, one for each input line.
  const std::string garbage = Garbage(std::size_t{64} * 1024);
  // In the one-class row the scores file is replaced although the run fails, as the AUC is refused
  // only after the scores are written. The model of the 50 MB label follows from smoothed shares,
  // (count + 1) / (lines + 2): the single negative line lists feature 0, giving 2/3, and the
  // single positive line does not, giving 1/3, and -0.405465 and -1.09861 are their logarithms.
  // The dimension is the largest index plus one, hence 2147483648 in the size line, which no
  // longer fits a signed 32-bit integer.
  const HostileCase cases[] = {
      {"binary garbage, train",
       {"--train", "-q", "-tr", "g.bin", "-m", "old.model"},
       {{"g.bin", garbage}, {"old.model", kOldModel}},
       1,
       "",
       kBadLabel},
      {"binary garbage, predict: labels 0 and scores 0, then one class",
       {"--predict", "-te", "g.bin", "-m", "m.model", "-o", "old.predict"},
       {{"g.bin", garbage}, {"m.model", kModel}, {"old.predict", kOldScores}},
       1,
       "",
       kOneClass,
       {{"old.predict", Repeat("0 -1 0\n", LineCount(garbage))}}},
      {"a 50 MB label token",
       {"--train", "-q", "-tr", "long.txt", "-m", "out.model"},
       {{"long.txt", "1" + std::string(k50MB, 'a') + "\n-1 0:1\n"}},
       0,
       "",
       "",
       {{"out.model", "1 0 0 0.5 -0.405465 -1.09861\n0 -0.405465 -1.09861 -1.09861 -0.405465\n"}}},
      {"a 50 MB line of features outside the model",
       {"--predict", "-te", "long.txt", "-m", "m.model", "-o", "out.predict"},
       {{"long.txt", "-1" + Repeat(" 5:1", k50MB / 4) + "\n1 0:1\n"}, {"m.model", kModel}},
       0,
       kHalf,
       "",
       {{"out.predict", "-1 -1 0\n1 -1 0\n"}}},
      {"a NUL in place of the label",
       {"--train", "-tr", "d.txt", "-m", "old.model"},
       {{"d.txt", Bytes("\0 1:1\n-1 0:1\n")}, {"old.model", kOldModel}},
       1,
       "",
       kBadLabel},
      {"index 2147483647",
       {"--train", "-tr", "d.txt", "-m", "old.model"},
       {{"d.txt", "1 2147483647:1\n-1 0:1\n"}, {"old.model", kOldModel}},
       1,
       "",
       kOutOfMemory},
      {"an index beyond 32 bits clamps to 2147483647",
       {"--train", "-tr", "d.txt", "-m", "old.model"},
       {{"d.txt", "1 0:1\n-1 99999999999999999999:1\n"}, {"old.model", kOldModel}},
       1,
       "",
       kOutOfMemory},
      {"index 2147483647 in train-test: the size line, then out of memory",
       {"--traintest", "-tr", "d.txt", "-o", "old.predict"},
       {{"d.txt", "1 2147483647:1\n-1 0:1\n"}, {"old.predict", kOldScores}},
       1,
       "Training model (2x2147483648)\n",
       kOutOfMemory},
      {"index 2147483647 in cross-validation",
       {"-q", "-tr", "d.txt"},
       {{"d.txt", "1 2147483647:1\n-1 0:1\n"}},
       1,
       "",
       kOutOfMemory},
      {"huge indices in a test file are absent",
       {"--predict", "-te", "t.txt", "-m", "m.model", "-o", "out.predict"},
       {{"t.txt", "1 2147483647:1 99999999999:1 -2147483649:1\n-1 0:1\n"}, {"m.model", kModel}},
       0,
       kHalf,
       "",
       {{"out.predict", "1 -1 0\n-1 -1 0\n"}}},
      {"a negative index in training",
       {"--train", "-tr", "d.txt", "-m", "old.model"},
       {{"d.txt", "1 0:1\n-1 -5:1\n"}, {"old.model", kOldModel}},
       1,
       "",
       "Error:Found a feature with a negative index (-5).\n"},
      {"a negative index beyond 32 bits clamps",
       {"--train", "-tr", "d.txt"},
       {{"d.txt", "1 0:1\n-1 -99999999999:1\n"}},
       1,
       "",
       "Error:Found a feature with a negative index (-2147483648).\n"},
      {"label -0", {"--train", "-tr", "d.txt"}, {{"d.txt", "1 0:1\n-0 0:1\n"}}, 1, "", kBadLabel},
      {"label +", {"--train", "-tr", "d.txt"}, {{"d.txt", "+ 0:1\n"}}, 1, "", kBadLabel},
      {"label 2", {"--train", "-tr", "d.txt"}, {{"d.txt", "2 0:1\n"}}, 1, "", kBadLabel},
      {"a space before the label",
       {"--train", "-tr", "d.txt"},
       {{"d.txt", "1 0:1\n -1 0:1\n"}},
       1,
       "",
       kBadLabel},
      {"a directory as training file",
       {"--train", "-tr", "sub"},
       {},
       1,
       "",
       "Error:You need to specify a train data file, try --help to see a list of available "
       "commands.\n",
       {},
       {"sub"}},
      {"a directory as test file",
       {"--predict", "-te", "sub", "-m", "m.model"},
       {{"m.model", kModel}},
       1,
       "",
       "Error:You need to specify a test file, try --help to see a list of available commands.\n",
       {},
       {"sub"}},
  };
  for (const HostileCase& c : cases)
    RunCase(c);
}

// Odd spellings read as their plain forms: each pair trains the same model.
TEST(Hostile, OddSpellingsTrainLikeTheirPlainForms) {
  // Besides the spellings, the rows check the dimension. If the 7 behind the NUL counted, the
  // second model would have eight features instead of two and the files would differ.
  const struct {
    std::string hostile;
    std::string plain;
  } pairs[] = {
      // Labels 1abc, +1 and 1.0 read as 1, -1xyz as -1; index 1e9 reads as 1, -0 and + and an
      // empty index as 0; a value never matters.
      {"1abc 1e9:1\n-1 -0:1 +:1\n1.0 :7\n-1xyz 1:5\n+1 0:0\n",
       "1 1:1\n-1 0:1 0:1\n1 0:1\n-1 1:1\n1 0:1\n"},
      // A NUL ends the line for every reader: the 7 after it counts nowhere, not even in the
      // dimension.
      {Bytes("1 0:1\0 7:1\n-1 1:1\n"), "1 0:1\n-1 1:1\n"},
      // CR LF line ends, tokens without a colon, empty tokens and a trailing space.
      {"1 0:1  1:1 x\r\n-1 1:1 \r\n", "1 0:1 1:1\n-1 1:1\n"},
  };
  for (const auto& pair : pairs) {
    // Both runs name their data d.txt in a directory of their own, so the default model name,
    // d.txt.model, and the printed text can be compared directly.
    const Outcome hostile = RunWithFiles({"--train", "-tr", "d.txt"}, {{"d.txt", pair.hostile}});
    const Outcome plain = RunWithFiles({"--train", "-tr", "d.txt"}, {{"d.txt", pair.plain}});
    EXPECT_EQ(hostile.result.exitStatus, 0) << hostile.result.err;
    EXPECT_EQ(hostile.result.err, "");
    EXPECT_EQ(hostile.result.out, plain.result.out);
    // Without this check two runs that wrote no model would pass, since both reads would return an
    // empty text.
    ASSERT_TRUE(plain.dir->Exists("d.txt.model"));
    EXPECT_EQ(hostile.File("d.txt.model"), plain.File("d.txt.model")) << pair.plain;
  }
}

TEST(Hostile, ModelFiles) {
  // Makes a row that predicts the standard test file with the given model, over a scores file that
  // already exists.
  const auto predict = [](const char* name, const std::string& model, int exitStatus,
                          const std::string& out, const std::string& err,
                          const std::string& scores) {
    HostileCase c{name,
                  {"--predict", "-te", "t.txt", "-m", "m.model", "-o", "old.predict"},
                  {{"t.txt", kTest}, {"m.model", model}, {"old.predict", kOldScores}},
                  exitStatus,
                  out,
                  err};
    // Only a successful run may replace the old scores. Otherwise written stays empty, which makes
    // RunCase insist that old.predict is unchanged, and the scores argument is not used.
    if (exitStatus == 0) c.written = {{"old.predict", scores}};
    return c;
  };
  const std::string refused;
  // A std::string, so that rows can cut it with substr. The cuts count from the end and so depend
  // on how the last line is spelled: with an ending of "-0.9" and a line feed, removing four
  // characters leaves the bare minus sign, and removing one takes only the line feed.
  const std::string full = kModel;
  // Spelling decides about special values: nan, -nan, inf and -inf load, while NaN, Infinity, +inf
  // and the overflowing 1e999 are refused. A NaN in feature 0 does not reach the scores because
  // its mask is 0. A prior of 1 gives odds of 1 to 0, whose logarithm is infinite. Where all
  // scores are equal, both lines get the same label and the report is the 50% one.
  const HostileCase cases[] = {
      predict("the model as written", full, 0, kPerfect, "", kTestScores),
      predict("a dimension of two billion in 40 bytes", "2000000000 0 0 0.5 -1 -1\n0 -1 -1 -1 -1\n",
              1, "", kBadModel, refused),
      predict("dimension -1", ModelWith("-1 0 0 0.5 -1 -1", "1 0 0 0 0"), 1, "", kBadModel,
              refused),
      predict("dimension 2147483648", ModelWith("2147483648 0 0 0.5 -1 -1", "1 0 0 0 0"), 1, "",
              kBadModel, refused),
      predict("dimension two", ModelWith("two 0 0 0.5 -1 -1", "1 0 0 0 0"), 1, "", kBadModel,
              refused),
      predict("an empty model file", "", 1, "", kBadModel, refused),
      predict("only the first line", "2 0 0 0.5 -1 -1\n", 1, "", kBadModel, refused),
      predict("five fields on the first line", ModelWith("2 0 0 0.5 -1", "1 0 0 0 0"), 1, "",
              kBadModel, refused),
      predict("cut after three fields of the last line", full.substr(0, full.size() - 10), 1, "",
              kBadModel, refused),
      predict("cut after a minus sign", full.substr(0, full.size() - 4), 1, "", kBadModel, refused),
      predict("a mask of 2", ModelWith("2 0 0 0.5 -1 -1", "2 -0.2 -0.3 -0.1 -0.9"), 1, "",
              kBadModel, refused),
      predict("a field that is not a number", ModelWith("2 0 0 0.5 -1 -1", "1 -0.2 x -0.1 -0.9"), 1,
              "", kBadModel, refused),
      predict("NaN", ModelWith("2 0 0 NaN -1 -1", "1 -0.2 -0.3 -0.1 -0.9"), 1, "", kBadModel,
              refused),
      predict("Infinity", ModelWith("2 0 0 0.5 Infinity -1", "1 -0.2 -0.3 -0.1 -0.9"), 1, "",
              kBadModel, refused),
      predict("+inf", ModelWith("2 0 0 0.5 +inf -1", "1 -0.2 -0.3 -0.1 -0.9"), 1, "", kBadModel,
              refused),
      predict("1e999", ModelWith("2 0 0 0.5 -1 -1", "1 -0.2 -0.3 1e999 -0.9"), 1, "", kBadModel,
              refused),
      predict("cut before the last line feed", full.substr(0, full.size() - 1), 0, kPerfect, "",
              kTestScores),
      predict("CR LF line ends",
              "2 0 0 0.5 -1 -1\r\n0 -0.5 -0.5 -0.5 -0.5\r\n1 -0.2 -0.3 -0.1 -0.9\r\n", 0, kPerfect,
              "", kTestScores),
      predict("extra fields and lines",
              "2 0 0 0.5 -1 -1 7\n0 -0.5 -0.5 -0.5 -0.5 x\n"
              "1 -0.2 -0.3 -0.1 -0.9 8 9\ngarbage\n",
              0, kPerfect, "", kTestScores),
      predict("nan and -nan in a masked-out feature",
              "2 0 0 0.5 -1 -1\n0 nan -nan nan -nan\n1 -0.2 -0.3 -0.1 -0.9\n", 0, kPerfect, "",
              kTestScores),
      predict("inf in the positive sum: every score inf",
              ModelWith("2 0 0 0.5 inf -1", "1 -0.2 -0.3 -0.1 -0.9"), 0, kHalf, "",
              "1 1 inf\n-1 1 inf\n"),
      predict("-inf in the positive sum: every score -inf",
              ModelWith("2 0 0 0.5 -inf -1", "1 -0.2 -0.3 -0.1 -0.9"), 0, kHalf, "",
              "1 -1 -inf\n-1 -1 -inf\n"),
      predict("a prior of 1: every score inf", ModelWith("2 0 0 1 -1 -1", "1 -0.2 -0.3 -0.1 -0.9"),
              0, kHalf, "", "1 1 inf\n-1 1 inf\n"),
  };
  for (const HostileCase& c : cases)
    RunCase(c);
  // Written out in full because the helper above always creates m.model as a regular file, and
  // here the model's name must belong to a directory.
  RunCase({"the model file is a directory",
           {"--predict", "-te", "t.txt", "-m", "sub", "-o", "old.predict"},
           {{"t.txt", kTest}, {"old.predict", kOldScores}},
           1,
           "",
           kBadModel,
           {},
           {"sub"}});
}

// A NaN score prints as the platform spells it; its label is -1.
TEST(Hostile, NanPriorScoresNotANumber) {
  // Not a row for RunCase, which compares a scores file with one exact text, while two spellings
  // are accepted here.
  const Outcome run =
      RunWithFiles({"--predict", "-q", "-te", "t.txt", "-m", "m.model", "-o", "out.predict"},
                   {{"t.txt", kTest}, {"m.model", ModelWith("2 0 0 nan -1 -1", "1 0 0 0 0")}});
  EXPECT_EQ(run.result.exitStatus, 0) << run.result.err;
  EXPECT_EQ(run.result.out, "");
  const std::string scores = run.File("out.predict");
  // Whether a NaN carries a sign, and whether that sign is printed, depends on the processor and
  // the C library. Both lines must still agree with each other.
  EXPECT_TRUE(scores == "1 -1 nan\n-1 -1 nan\n" || scores == "1 -1 -nan\n-1 -1 -nan\n") << scores;
}

TEST(Hostile, OutputTargets) {
  // The two-line test file serves as training data too; these rows are about where output goes,
  // not about what is learned.
  const std::map<std::string, std::string> trainFiles = {{"d.txt", kTest}};
  const std::map<std::string, std::string> predictFiles = {{"t.txt", kTest}, {"m.model", kModel}};
  // The targets fail at different moments: a directory or a path through a missing one cannot be
  // opened for writing, while /dev/full opens normally and fails with "no space left" once data is
  // flushed to it. A program that checks only the opening would miss the second kind. In the last
  // row only the log is unusable, and that must not change the exit status.
  const HostileCase cases[] = {
      {"a directory as the model file",
       {"--train", "-q", "-tr", "d.txt", "-m", "sub"},
       trainFiles,
       1,
       "",
       kModelWrite,
       {},
       {"sub"}},
      {"/dev/full as the model file",
       {"--train", "-q", "-tr", "d.txt", "-m", "/dev/full"},
       trainFiles,
       1,
       "",
       kModelWrite},
      {"a model file in a missing directory",
       {"--train", "-q", "-tr", "d.txt", "-m", "missing/x.model"},
       trainFiles,
       1,
       "",
       kModelWrite},
      {"a directory as the scores file",
       {"--predict", "-te", "t.txt", "-m", "m.model", "-o", "sub"},
       predictFiles,
       1,
       "",
       kScoresWrite,
       {},
       {"sub"}},
      {"/dev/full as the scores file",
       {"--predict", "-te", "t.txt", "-m", "m.model", "-o", "/dev/full"},
       predictFiles,
       1,
       "",
       kScoresWrite},
      {"/dev/full as the scores file of train-test",
       {"--traintest", "-q", "-tr", "d.txt", "-te", "d.txt", "-o", "/dev/full"},
       trainFiles,
       1,
       "",
       kScoresWrite},
      {"a directory in the log's place: messages still on standard output",
       {"--predict", "-te", "t.txt", "-m", "m.model", "-o", "out.predict"},
       predictFiles,
       0,
       kPerfect,
       "",
       {{"out.predict", kTestScores}},
       {"test.txt"}},
  };
  for (const HostileCase& c : cases)
    RunCase(c);
}

// A working directory that nothing can be written to, even by root: a read-only bind mount of
// itself. The log is skipped; the model and the scores go elsewhere and everything else works.
TEST(Hostile, ReadOnlyWorkingDirectory) {
  // Mounting needs privileges that an ordinary user or a container may not have, so the test is
  // skipped rather than failed.
  if (!EnterPrivateMountNamespace()) GTEST_SKIP() << "no mounts allowed here";
  TempDir work;
  TempDir elsewhere;
  // Has to come before the mount, after which nothing can be created in this directory.
  work.WriteFile("d.txt", kTest);
  if (!ScopedMount::ReadOnly(work.path())) GTEST_SKIP() << "no read-only bind mounts here";
  // Declared after work and therefore destroyed before it, so this object is gone by the time
  // TempDir removes the directory.
  const ScopedMount mounted(work.path());
  // Proves that the mount took effect. Root ignores permission bits but not a read-only mount; if
  // this mkdir succeeded, the rest of the test would show nothing.
  ASSERT_NE(::mkdir(work.PathOf("probe").c_str(), 0755), 0);

  const std::string model = elsewhere.PathOf("d.model");
  const RunResult train = e2e::Run(work, {"--train", "-tr", "d.txt", "-m", model});
  EXPECT_EQ(train.exitStatus, 0) << train.err;
  // Exact text, so it also requires that training takes less than a second.
  EXPECT_EQ(train.out, "Training done in 0 seconds.\n");
  EXPECT_EQ(train.err, "");
  EXPECT_TRUE(elsewhere.Exists("d.model"));

  // Reads the data from the read-only directory and the model from the other one, where the scores
  // go as well.
  const RunResult predict = e2e::Run(
      work, {"--predict", "-te", "d.txt", "-m", model, "-o", elsewhere.PathOf("d.predict")});
  EXPECT_EQ(predict.exitStatus, 0) << predict.err;
  // Each feature is listed by one class only, so every line scores alike.
  EXPECT_EQ(predict.out, kHalf);
  EXPECT_EQ(predict.err, "");
  // One score line for each of the two data lines, which shows that the file was written
  // completely and not merely created.
  EXPECT_EQ(LineCount(elsewhere.ReadFile("d.predict")), 2);
  // The log could not be created, and both runs above still had to end with status 0.
  EXPECT_FALSE(work.Exists("test.txt"));
}

}  // namespace
}  // namespace redfinch::e2e
