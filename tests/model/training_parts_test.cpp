// Training over parts of the file counted side by side: for any number of parts, the model must
// be the one of the used lines' counts, and a bad line must stop training with the message of the
// first bad line in the file, whichever part it lies in.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "data/file_parts.h"
#include "data/scratch_dir.h"
#include "model/classifier.h"
#include "reference/reference.h"

namespace redfinch {
namespace {

using testing::ScratchDir;

constexpr std::int64_t kDimension = 40;
constexpr std::size_t kMostTestedParts = 7;

// A seeded random file with the label and indices of every line, to count the used lines from.
struct DataFile {
  std::string text;
  std::vector<std::int32_t> labels;
  std::vector<std::vector<std::int32_t>> indices;
};

DataFile RandomFile(std::uint32_t seed, int lineCount) {
  std::mt19937 random(seed);
  DataFile file;
  for (int n = 0; n < lineCount; ++n) {
    const std::int32_t label = random() % 3 == 0 ? 1 : -1;
    std::string line = label == 1 ? (random() % 2 ? "1" : "+1") : "-1";
    std::vector<std::int32_t> indices;
    // Up to 12 features, repeats included, skewed to low indices so that some counts are large.
    const int features = static_cast<int>(random() % 13);
    for (int k = 0; k < features; ++k) {
      const auto index = static_cast<std::int32_t>(
          random() % 2 ? random() % 5 : random() % static_cast<std::uint32_t>(kDimension));
      indices.push_back(index);
      line += ' ';
      line += std::to_string(index);
      line += random() % 4 ? ":1" : ":0";
      if (random() % 9 == 0) line += random() % 2 ? " " : " 17";  // empty or bare token
    }
    file.text += line + (random() % 5 == 0 ? "\r\n" : "\n");
    file.labels.push_back(label);
    file.indices.push_back(indices);
  }
  return file;
}

// The counts of the lines that TrainOnRange uses, the file's first line numbered read.first.
FeatureCounts CountsOf(const DataFile& file, LineRange read, LineRange skip) {
  FeatureCounts counts;
  counts.positive.assign(kDimension, 0);
  counts.negative.assign(kDimension, 0);
  for (std::size_t p = 0; p < file.labels.size(); ++p) {
    const std::int64_t n = read.first + static_cast<std::int64_t>(p);
    if (n >= read.last) break;
    if (skip.Contains(n)) continue;
    const bool positive = file.labels[p] == 1;
    ++(positive ? counts.positiveLines : counts.negativeLines);
    // A feature counts once per line, however often the line lists it.
    std::vector<std::int32_t> listed = file.indices[p];
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    for (const std::int32_t index : listed)
      ++(positive ? counts.positive : counts.negative)[index];
  }
  return counts;
}

bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void ExpectSameBits(const std::vector<double>& actual, const std::vector<double>& expected,
                    const char* table) {
  ASSERT_EQ(actual.size(), expected.size()) << table;
  for (std::size_t t = 0; t < actual.size(); ++t)
    ASSERT_TRUE(SameBits(actual[t], expected[t])) << table << "[" << t << "]";
}

void ExpectSameModel(const CSparrowhawk& actual, const CSparrowhawk& expected) {
  EXPECT_EQ(actual.dimension, expected.dimension);
  EXPECT_TRUE(SameBits(actual.positivePrior, expected.positivePrior));
  EXPECT_TRUE(SameBits(actual.threshold, expected.threshold));
  EXPECT_EQ(actual.featureMask, expected.featureMask);
  ExpectSameBits(actual.logPresentPos, expected.logPresentPos, "logPresentPos");
  ExpectSameBits(actual.logAbsentPos, expected.logAbsentPos, "logAbsentPos");
  ExpectSameBits(actual.logPresentNeg, expected.logPresentNeg, "logPresentNeg");
  ExpectSameBits(actual.logAbsentNeg, expected.logAbsentNeg, "logAbsentNeg");
  EXPECT_TRUE(SameBits(actual.sumLogAbsentPos, expected.sumLogAbsentPos));
  EXPECT_TRUE(SameBits(actual.sumLogAbsentNeg, expected.sumLogAbsentNeg));
}

TEST(TrainingParts, EveryPartCountGivesTheModelOfTheCounts) {
  const ScratchDir dir;
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    const DataFile data = RandomFile(seed, 150);
    const std::string file = dir.Write("d.txt", data.text);
    // Lines that stop training, after the 150 good ones: only a pass that reads too far meets them.
    const std::string trailed = dir.Write("trailed.txt", data.text + "0 1:1\n7 99:1\n");
    const struct {
      const std::string& file;
      std::int64_t lineCount;
    } cases[] = {
        {file, 150}, {file, 200}, {file, 147}, {file, 90}, {trailed, 150}, {trailed, 141},
    };
    for (const auto& c : cases) {
      const std::int64_t used = std::min<std::int64_t>(c.lineCount, 150);
      CSparrowhawk expected;
      BuildFromCounts(expected, CountsOf(data, {0, used}, {used, used}), c.lineCount);

      CSparrowhawk byDefault;
      byDefault.Train(testing::AsInput(c.file), c.lineCount, kDimension);
      ExpectSameModel(byDefault, expected);
      for (std::size_t parts = 1; parts <= kMostTestedParts; ++parts) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << c.file << ", lines "
                                          << c.lineCount << ", " << parts << " parts");
        ASSERT_EQ(SplitFile(testing::AsInput(c.file), parts).size(), parts);
        CSparrowhawk model;
        model.TrainOnParts(testing::AsInput(c.file), c.lineCount, kDimension, {0, c.lineCount},
                           {c.lineCount, c.lineCount}, parts);
        ExpectSameModel(model, expected);
      }
    }
  }
}

TEST(TrainingParts, ReadAndSkipRangesThatCutThroughParts) {
  // Lines 30..34 are unusable, and so is every line from 110 on: every range below passes them
  // by, so none may stop training.
  const DataFile data = RandomFile(5, 130);
  std::string text;
  std::size_t at = 0;
  for (std::size_t n = 0; n < data.labels.size(); ++n) {
    const std::size_t end = data.text.find('\n', at) + 1;
    const bool bad = (n >= 30 && n < 35) || n >= 110;
    text += bad ? (n % 2 ? "0 1:1\n" : "1 40:1 -3:1\n") : data.text.substr(at, end - at);
    at = end;
  }
  const ScratchDir dir;
  const std::string file = dir.Write("d.txt", text);
  const struct {
    LineRange read;
    LineRange skip;
  } cases[] = {
      {{0, 110}, {28, 41}},  {{0, 110}, {30, 35}},  {{0, 110}, {5, 90}}, {{0, 30}, {30, 30}},
      {{0, 110}, {0, 35}},   {{0, 110}, {29, 200}}, {{0, 45}, {30, 35}}, {{0, 0}, {0, 0}},
      {{10, 120}, {40, 45}},  // line p is numbered 10 + p
  };
  for (const auto& c : cases) {
    // The prior's divisor is not the number of lines used.
    const std::int64_t lineCount = 123;
    CSparrowhawk expected;
    BuildFromCounts(expected, CountsOf(data, c.read, c.skip), lineCount);
    for (std::size_t parts = 1; parts <= kMostTestedParts; ++parts) {
      SCOPED_TRACE(::testing::Message()
                   << "read [" << c.read.first << ", " << c.read.last << "), skip [" << c.skip.first
                   << ", " << c.skip.last << "), " << parts << " parts");
      CSparrowhawk model;
      model.TrainOnParts(testing::AsInput(file), lineCount, kDimension, c.read, c.skip, parts);
      ExpectSameModel(model, expected);
    }
  }
}

// Counts are kept 8 bits wide where the file is small for its dimension and 16 bits otherwise;
// either way a count past 65535, counted in any number of parts, comes out exact.
TEST(TrainingParts, CountsPastSixteenBitsComeOutExactAtEitherWidth) {
  // A feature counts once a line, so the count past 65535 takes as many lines; feature 2 is
  // listed twice on some of them.
  constexpr int kLines = 80000;
  std::string text;
  for (int n = 0; n < kLines; ++n) {
    const bool positive = n % 9 != 4;
    text += positive ? "1 2:1" : "-1 2:1";
    if (n % 5 == 0) text += " 2:1";
    text += n % 3 == 0 ? " 4:1\n" : "\n";
  }
  const ScratchDir dir;
  const std::string file = dir.Write("d.txt", text);
  // 5 features: more than 128 bytes of the file per feature, 16 bits; 10000: fewer, 8 bits.
  for (const std::int64_t dimension : {5, 10000}) {
    FeatureCounts counts;
    counts.positive.assign(static_cast<std::size_t>(dimension), 0);
    counts.negative.assign(static_cast<std::size_t>(dimension), 0);
    for (int n = 0; n < kLines; ++n) {
      const bool positive = n % 9 != 4;
      ++(positive ? counts.positiveLines : counts.negativeLines);
      ++(positive ? counts.positive : counts.negative)[2];
      if (n % 3 == 0) ++(positive ? counts.positive : counts.negative)[4];
    }
    ASSERT_GT(counts.positive[2], 65535);
    CSparrowhawk expected;
    BuildFromCounts(expected, counts, kLines);
    for (std::size_t parts = 1; parts <= kMostTestedParts; ++parts) {
      SCOPED_TRACE(::testing::Message() << dimension << " features, " << parts << " parts");
      CSparrowhawk model;
      model.TrainOnParts(testing::AsInput(file), kLines, dimension, {0, kLines}, {kLines, kLines},
                         parts);
      ExpectSameModel(model, expected);
    }
  }
}

TEST(TrainingParts, TheFirstBadLineInTheFileStopsTraining) {
  const std::string aboveDimension =
      "Found a feature with dimension higher than actual dataset dimension \\(40 vs 99\\)\\.";
  const std::string negativeIndex = "Found a feature with a negative index \\(-4\\)\\.";
  const std::string badLabel = "Class values should be either -1 or 1\\.";
  const struct {
    std::vector<std::pair<std::size_t, std::string>> badLines;  // line number, line
    LineRange skip;
    std::string message;
  } cases[] = {
      {{{20, "-1 3:1 99:1 -4:1"}, {70, "2 1:1"}}, {0, 0}, aboveDimension},
      {{{20, "1 3:1 -4:1 99:1"}, {70, "2 1:1"}}, {0, 0}, negativeIndex},
      {{{6, ""}, {95, "1 -4:1"}}, {0, 0}, badLabel},  // an empty line's label reads as 0
      {{{5, "0 1:1"}, {60, "-1 2:1 99:1"}, {61, "7"}}, {3, 40}, aboveDimension},
      {{{10, "x"}, {98, "1 99:1"}, {99, "1 -4:1"}}, {0, 99}, negativeIndex},
  };
  const DataFile data = RandomFile(9, 100);
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < data.text.size()) {
      const std::size_t end = data.text.find('\n', at) + 1;
      lines.push_back(data.text.substr(at, end - at));
      at = end;
    }
    for (const auto& [n, line] : c.badLines)
      lines[n] = line + "\n";
    std::string text;
    for (const std::string& line : lines)
      text += line;
    const ScratchDir dir;
    const std::string file = dir.Write("d.txt", text);
    for (std::size_t parts = 1; parts <= kMostTestedParts; ++parts) {
      EXPECT_EXIT(
          testing::AsProgram([&] {
            CSparrowhawk model;
            model.TrainOnParts(testing::AsInput(file), 100, kDimension, {0, 100}, c.skip, parts);
          }),
          ::testing::ExitedWithCode(1), "^Error:" + c.message + "\n$")
          << c.badLines.front().second << " in " << parts << " parts";
    }
  }
}

}  // namespace
}  // namespace redfinch
