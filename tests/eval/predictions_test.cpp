/*
 * Checks the prediction record (its counts, accuracy and score file) and the functions that score
 * a range of lines or a whole data file. Hand-written cases fix the exact results first, with a
 * recording classifier showing which features reach Predict. After them, seeded random models and
 * data files are scored twice, once through PredictRange or PredictFile and once line by line
 * through PlainPredictions, and ExpectSameRecord compares the two records down to the bits of the
 * scores. Tests that touch files keep a ScratchDir for their whole body, since its destructor
 * deletes everything they wrote.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data/scratch_dir.h"
#include "eval/predictions.h"

namespace redfinch {
namespace {

// A directory of its own for one test, removed with its files afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = ::testing::TempDir() + "redfinch-eval-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer; path_ is copied only afterwards, when pattern holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    // With an error code, remove_all reports a failed deletion through it instead of throwing; an
    // exception leaving a destructor would end the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string PathOf(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed to code that reads it. Binary mode keeps "\r\n" in test data
    // as written.
    std::ofstream(PathOf(name), std::ios::binary) << content;
    return PathOf(name);
  }
  std::string Read(const std::string& name) const {
    std::ostringstream content;
    // A file that cannot be opened adds nothing to content, so a missing file and an empty one
    // both come back as "". A test that must tell them apart has to check existence itself.
    content << std::ifstream(PathOf(name), std::ios::binary).rdbuf();
    return content.str();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Remembers the feature indices of every instance handed to Predict, and scores an instance by
// the sum of its indices minus 10.
class RecordingClassifier : public IClassifier {
 public:
  void Train(const InputFile&, std::int64_t, std::int64_t) override {}
  double Score(const SparseInstance& instance) const override {
    double sum = -10.0;
    for (const SparseFeature& feature : instance)
      sum += feature.index;
    return sum;
  }
  std::int32_t PredictLabel(const SparseInstance& instance) const override {
    // The comparison is strict: indices summing to exactly 10 score 0 and get label -1.
    return Score(instance) > 0 ? 1 : -1;
  }
  void Predict(const SparseInstance& instance, std::int32_t& label, double& score) const override {
    std::vector<std::int32_t> indices;
    for (const SparseFeature& feature : instance)
      indices.push_back(feature.index);
    // One entry per call, in call order, and an empty one for an instance without features, so
    // seen shows both which lines were scored and in what order.
    seen.push_back(indices);
    score = Score(instance);
    label = PredictLabel(instance);
  }

  // Mutable because Predict is const. Entries pile up over the object's life, so each test case
  // takes a fresh classifier.
  mutable std::vector<std::vector<std::int32_t>> seen;
};

TEST(CPredictions, ConfusionCountsAndAccuracy) {
  const struct {
    std::vector<std::int32_t> trueLabels;
    std::vector<std::int32_t> predicted;
    // The expected counts stand in the order tp, tn, fn, fp. In the second case 2 and INT32_MAX
    // are the true positives, 0 and -3 the true negatives, 5 is the false negative and INT32_MIN
    // the false positive, giving 2, 2, 1, 1.
    std::int64_t tp, tn, fn, fp;
  } cases[] = {
      {{1, 1, -1, -1}, {1, -1, -1, 1}, 1, 1, 1, 1},
      // 0 and every negative label are negative, every label above 0 positive.
      {{0, 2, 5, -3, INT32_MIN, INT32_MAX}, {-1, 1, -1, -1, 1, 1}, 2, 2, 1, 1},
      // A predicted 0 is neither a positive nor a negative prediction: it is always wrong.
      {{1, -1, 0}, {0, 0, 0}, 0, 0, 1, 2},
      {{1, 1, 1}, {1, 1, 1}, 3, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // The constructor takes the predicted labels before the true ones. Swapping them would
    // exchange false negatives and false positives. The scores are a constant filler of matching
    // length, as the counts come from the labels.
    const CPredictions record(std::vector<double>(c.trueLabels.size(), 0.5), c.predicted,
                              c.trueLabels);
    EXPECT_EQ(record.truePositives, c.tp);
    EXPECT_EQ(record.trueNegatives, c.tn);
    EXPECT_EQ(record.falseNegatives, c.fn);
    EXPECT_EQ(record.falsePositives, c.fp);
    EXPECT_EQ(record.count, static_cast<std::int64_t>(c.trueLabels.size()));
    // Every element must land in exactly one of the four cells, also one with a predicted 0.
    EXPECT_EQ(
        record.truePositives + record.trueNegatives + record.falseNegatives + record.falsePositives,
        record.count);
    EXPECT_EQ(record.accuracy,
              static_cast<double>(c.tp + c.tn) / static_cast<double>(record.count));
  }
}

TEST(CPredictions, EmptyRecordHasNoAccuracy) {
  const CPredictions record({}, {}, {});
  EXPECT_EQ(record.count, 0);
  // With no elements the accuracy is NaN, which compares unequal even to itself, so only isnan can
  // check it.
  EXPECT_TRUE(std::isnan(record.accuracy));
}

TEST(WriteScores, OneLinePerElementInRecordOrder) {
  const ScratchDir dir;
  const double inf = std::numeric_limits<double>::infinity();
  // Each output line holds the true label, the predicted label and the score, although the
  // constructor takes them in the reverse order. Scores appear with six significant digits, so
  // -12.3456789 becomes -12.3457 and 1234567 becomes 1.23457e+06, and the sign of -0.0 survives.
  const CPredictions record(
      {-12.3456789, -2.5, 3, -0.09531018, 1e-5, 1234567, 0.0001, 100000, inf, -inf, 0.0, -0.0},
      {-1, -1, 1, -1, 1, 1, 1, 1, 1, -1, -1, -1}, {0, 2, -1, 1, 1, -7, 1, 1, 1, -1, 1, -1});
  record.WriteScores(dir.PathOf("scores"));
  EXPECT_EQ(dir.Read("scores"),
            "0 -1 -12.3457\n"
            "2 -1 -2.5\n"
            "-1 1 3\n"
            "1 -1 -0.0953102\n"
            "1 1 1e-05\n"
            "-7 1 1.23457e+06\n"
            "1 1 0.0001\n"
            "1 1 100000\n"
            "1 1 inf\n"
            "-1 -1 -inf\n"
            "1 -1 0\n"
            "-1 -1 -0\n");
}

TEST(WriteScores, ReplacesAnExistingFile) {
  const ScratchDir dir;
  // The old content is far longer than the new line, so a write that did not truncate would leave
  // a tail of x characters behind.
  dir.Write("scores", std::string(5000, 'x') + "\n");
  CPredictions({0.25}, {1}, {1}).WriteScores(dir.PathOf("scores"));
  EXPECT_EQ(dir.Read("scores"), "1 1 0.25\n");
  CPredictions({}, {}, {}).WriteScores(dir.PathOf("scores"));
  // Read gives "" for a missing file too, so existence is checked first: an empty record must
  // still produce a file.
  EXPECT_TRUE(std::filesystem::exists(dir.PathOf("scores")));
  EXPECT_EQ(dir.Read("scores"), "");
}

TEST(WriteScores, AFileOfManyBlocksComesOutWhole) {
  const ScratchDir dir;
  // The scores run from -150000 to 149999, so none needs more than the six digits that are printed
  // and std::to_string of the integer gives the same text.
  const std::int64_t n = 300000;
  std::vector<double> scores;
  std::vector<std::int32_t> labels;
  std::vector<std::int32_t> predicted;
  std::string expected;
  const std::int64_t middle = n / 2;
  for (std::int64_t j = 0; j < n; ++j) {
    // Whole numbers of up to six digits print as they are.
    scores.push_back(static_cast<double>(j - middle));
    // Periods of 3 and 2 make the label pairs repeat only every six lines, while the score differs
    // on each line, so a lost, doubled or displaced block changes the text.
    labels.push_back(j % 3 == 0 ? 1 : -1);
    predicted.push_back(j % 2 == 0 ? 1 : -1);
    expected += std::to_string(labels.back()) + " " + std::to_string(predicted.back()) + " " +
                std::to_string(j - n / 2) + "\n";
  }
  CPredictions(scores, predicted, labels).WriteScores(dir.PathOf("scores"));
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of several megabytes.
  EXPECT_TRUE(dir.Read("scores") == expected);
}

using WriteScoresDeathTest = ::testing::Test;

TEST_F(WriteScoresDeathTest, UnwritableTargetStops) {
  const ScratchDir dir;
  const CPredictions record({1.5}, {1}, {1});
  // The first target is a directory and the second lies in a directory that does not exist, so
  // opening either for writing fails whatever the user's permissions.
  for (const std::string& target : {dir.path(), dir.PathOf("missing/scores")}) {
    EXPECT_EXIT(testing::AsProgram([&] { record.WriteScores(target); }),
                ::testing::ExitedWithCode(1), "^Error:Couldn't write scores file\\.\n$");
  }
}

// Line 1 lies before every tested range and would not parse into anything sensible.
const char kDataFile[] =
    "1 1:1 2:1\n"
    "junk never parsed\n"
    "-1 3:1 x 5:2 :7 8:\n"
    "0\n"
    "2 4:1\n"
    "abc 6:1\n"
    "-1 9:1\r\n"
    "1 10:1 11";

TEST(PredictRange, ScoresExactlyTheLinesOfTheRange) {
  const ScratchDir dir;
  const std::string file = dir.Write("data", kDataFile);
  using Indices = std::vector<std::int32_t>;
  const struct {
    LineRange range;
    std::vector<std::int32_t> labels;
    std::vector<Indices> instances;
  } cases[] = {
      {{2, 5}, {-1, 0, 2}, {{3, 5, 0, 8}, {}, {4}}},
      {{5, 8}, {0, -1, 1}, {{6}, {9}, {10}}},
      {{0, 1}, {1}, {{1, 2}}},
      {{3, 3}, {}, {}},
      {{0, 0}, {}, {}},
      {{6, 4}, {}, {}},  // first past last: nothing
  };
  for (const auto& c : cases) {
    RecordingClassifier classifier;
    const std::unique_ptr<CPredictions> record =
        PredictRange(classifier, testing::AsInput(file), c.range);
    const std::string where = std::to_string(c.range.first) + ".." + std::to_string(c.range.last);
    EXPECT_EQ(record->trueLabels, c.labels) << where;
    EXPECT_EQ(classifier.seen, c.instances) << where;
    // Stops the test on a wrong count, because the loop below indexes scores and predictedLabels
    // by the expected number of instances.
    ASSERT_EQ(record->count, static_cast<std::int64_t>(c.labels.size())) << where;
    for (std::size_t j = 0; j < c.instances.size(); ++j) {
      // Works the classifier's rule out again from the expected indices: {3, 5, 0, 8} sums to 16,
      // scores 6 and gets 1, while {10} scores 0 and gets -1.
      double expected = -10.0;
      for (const std::int32_t index : c.instances[j])
        expected += index;
      EXPECT_EQ(record->scores[j], expected) << where;
      EXPECT_EQ(record->predictedLabels[j], expected > 0 ? 1 : -1) << where;
    }
  }
}

TEST(PredictRange, EmptyRangesOfAnEmptyFileReadNothing) {
  const ScratchDir dir;
  const std::string file = dir.Write("empty", "");
  // Neither range asks for a line, so the end of the file is no error here, unlike a range that
  // reaches past the last line.
  for (const LineRange range : {LineRange{0, 0}, LineRange{1, 0}}) {
    RecordingClassifier classifier;
    EXPECT_EQ(PredictRange(classifier, testing::AsInput(file), range)->count, 0);
    EXPECT_TRUE(classifier.seen.empty());
  }
}

// Plain == would not do for these models: it calls 0.0 and -0.0 equal and a NaN different from
// itself.
bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// A model of d features with logs from a few values (training's kind) or all different, NaNs,
// infinities and signed zeros anywhere, the prior and threshold included.
CSparrowhawk RandomModel(std::mt19937_64& random, std::size_t d, bool fewValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double specials[] = {0.0, -0.0, inf, -inf, nan, -nan, 1e-300};
  // About one draw in 40 is a special value. Otherwise the few-values kind picks one of 30
  // multiples of -1/7, from 0 down to -29/7, and the other kind scales a 53-bit integer by 2^-50,
  // giving values above -8 and up to 0 that hardly ever repeat.
  const auto draw = [&] {
    if (random() % 40 == 0) return specials[random() % std::size(specials)];
    if (fewValues) return -static_cast<double>(random() % 30) / 7.0;
    return -std::ldexp(static_cast<double>(random() >> 11), -50);
  };
  CSparrowhawk model;
  model.dimension = static_cast<std::int32_t>(d);
  const double priors[] = {0.3, 0.0, 1.0, -0.0, nan, 2.0};
  model.positivePrior = priors[random() % std::size(priors)];
  const double thresholds[] = {0.0, 0.0, -0.0, 2.5, -40.0, nan, inf, -inf};
  model.threshold = thresholds[random() % std::size(thresholds)];
  for (std::size_t t = 0; t < d; ++t) {
    model.featureMask.push_back(random() % 5 != 0);
    model.logPresentPos.push_back(draw());
    model.logAbsentPos.push_back(draw());
    model.logPresentNeg.push_back(draw());
    model.logAbsentNeg.push_back(draw());
  }
  // The sums are drawn apart from the logs rather than added up from them, so scoring has to use
  // the stored sums and cannot recompute them.
  model.sumLogAbsentPos = random() % 8 == 0 ? draw() : -3.0 * static_cast<double>(d);
  model.sumLogAbsentNeg = random() % 8 == 0 ? draw() : -2.0 * static_cast<double>(d);
  return model;
}

// Data lines as a file may hold them: labels that are not classes, indices outside the model on
// both sides and past 32 bits, repeated ones, tokens without ':', double spaces, carriage
// returns, empty lines, and lines longer than a 64-byte chunk.
std::string RandomDataFile(std::mt19937_64& random, std::size_t d, int lines) {
  const char* const labels[] = {"1", "-1", "-1", "1", "0", "2", "abc", "", "+1", "-2147483649"};
  const char* const odd[] = {
      "x", "", ":5", "7:", "-3:1", "3a:1", "99999999999:1", "-2147483648:1", "00000000012:1"};
  std::string text;
  for (int line = 0; line < lines; ++line) {
    text += labels[random() % std::size(labels)];
    // Lines get up to 11 tokens, or up to 59 when the inner draw picks the longer kind.
    for (int f = static_cast<int>(random() % (random() % 4 == 0 ? 60 : 12)); f > 0; --f) {
      text += ' ';
      if (random() % 15 == 0) {
        text += odd[random() % std::size(odd)];
      } else {
        // Gives indices from -2 to d + 1, so two on each side of the valid 0 to d - 1 turn up;
        // with d = 4 that is -2 to 5.
        text += std::to_string(static_cast<std::int64_t>(random() % (d + 4)) - 2) + ":1";
      }
    }
    text += random() % 10 == 0 ? "\r\n" : "\n";
  }
  return text;
}

// The scores, predicted labels and true labels of the straightforward way: each line parsed into
// a SparseInstance and handed to CSparrowhawk::Predict.
CPredictions PlainPredictions(const CSparrowhawk& model, const std::string& file, LineRange range) {
  std::vector<double> scores;
  std::vector<std::int32_t> predicted;
  std::vector<std::int32_t> labels;
  LineReader reader(testing::AsInput(file));
  std::string_view line;
  SparseInstance instance;
  // The count goes up for skipped lines too, which are read but not parsed. A file that ends early
  // simply gives a shorter record here, so callers keep the range within the file.
  for (std::int64_t n = 0; n < range.last && reader.Next(line); ++n) {
    if (n < range.first) continue;
    labels.push_back(ParseDataLine(line, instance));
    std::int32_t label = 0;
    double score = 0.0;
    model.Predict(instance, label, score);
    predicted.push_back(label);
    scores.push_back(score);
  }
  return CPredictions(std::move(scores), std::move(predicted), std::move(labels));
}

void ExpectSameRecord(const CPredictions& record, const CPredictions& expected,
                      const std::string& where) {
  EXPECT_EQ(record.trueLabels, expected.trueLabels) << where;
  EXPECT_EQ(record.predictedLabels, expected.predictedLabels) << where;
  // A failed ASSERT leaves only this helper, which keeps the loop inside both vectors; the calling
  // test goes on to its next comparison.
  ASSERT_EQ(record.scores.size(), expected.scores.size()) << where;
  for (std::size_t j = 0; j < record.scores.size(); ++j) {
    ASSERT_TRUE(SameBits(record.scores[j], expected.scores[j]))
        << where << " line " << j << ": " << record.scores[j] << " vs " << expected.scores[j];
  }
}

// PredictRange and PredictFile score a CSparrowhawk their own way: it must come to the bits of
// the plain way, on every kind of line and model, in both table layouts.
TEST(PredictRange, ModelScoringMatchesThePlainWayBitForBit) {
  std::mt19937_64 random(42);
  const ScratchDir dir;
  for (int round = 0; round < 40; ++round) {
    // Round 0's model has too many distinct logs for the compact layout.
    const std::size_t d = round == 0 ? 70000 : 1 + random() % 500;
    const CSparrowhawk model = RandomModel(random, d, round % 3 != 0);
    // Rounds 1, 11, 21 and 31 get 3000 lines and the others 1 to 200, so some files may have fewer
    // lines than the seven parts asked for below.
    const int lines = round % 10 == 1 ? 3000 : 1 + static_cast<int>(random() % 200);
    const std::string file = dir.Write("data", RandomDataFile(random, d, lines));
    const std::string where = "round " + std::to_string(round);

    ExpectSameRecord(*PredictRange(model, testing::AsInput(file), {0, lines}),
                     PlainPredictions(model, file, {0, lines}), where);
    // The number of parts must not show in the result: the lines have to come out in file order
    // with the same bits.
    for (const std::size_t parts : {1, 2, 3, 7}) {
      ExpectSameRecord(*PredictFile(CLineScorer(model), testing::AsInput(file), parts),
                       PlainPredictions(model, file, {0, lines}),
                       where + " whole file in " + std::to_string(parts) + " parts");
    }
    // first is at most lines - 1 and last lies between first and lines, both included. With 10
    // lines and first = 7, last is 7 to 10, so empty ranges and ranges up to the end both occur.
    const auto first = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(lines));
    const auto last =
        first + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(lines - first + 1));
    ExpectSameRecord(*PredictRange(model, testing::AsInput(file), {first, last}),
                     PlainPredictions(model, file, {first, last}), where + " part");
  }
}

// A model read back from its file, with the numbers a file may spell.
TEST(PredictRange, LoadedModelScoresMatchThePlainWay) {
  const ScratchDir dir;
  const std::string modelFile = dir.Write("model",
                                          "4 0 0 0.25 -nan inf\n"
                                          "1 -0 -inf 0 -0.5\n"
                                          "1 nan -1e-300 -2 inf\n"
                                          "0 1 2 3 4\n"
                                          "1 -1.5 -0.25 -3 -0.75\n");
  CSparrowhawk model;
  model.LoadModel(modelFile);
  std::mt19937_64 random(5);
  // Built for four features to match the model's four rows, so the indices run from -2 to 5 and
  // some fall outside the model.
  const std::string file = dir.Write("data", RandomDataFile(random, 4, 300));
  ExpectSameRecord(*PredictRange(model, testing::AsInput(file), {0, 300}),
                   PlainPredictions(model, file, {0, 300}), "loaded");
  ExpectSameRecord(*PredictFile(CLineScorer(model), testing::AsInput(file)),
                   PlainPredictions(model, file, {0, 300}), "loaded, whole file");
}

using PredictRangeDeathTest = ::testing::Test;

TEST_F(PredictRangeDeathTest, FileShorterThanTheRangeStops) {
  const ScratchDir dir;
  const std::string file = dir.Write("data", kDataFile);
  RecordingClassifier classifier;
  EXPECT_EXIT(testing::AsProgram([&] {
                PredictRange(classifier, testing::AsInput(file), {7, 9});
              }),
              ::testing::ExitedWithCode(1), "^Error:Couldn't read file \\(" + file + "\\)\\.\n$");
}

}  // namespace
}  // namespace redfinch
