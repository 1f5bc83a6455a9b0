// The model file: its exact text, reading it back, the files the reader refuses, and writes that
// fail.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "data/scratch_dir.h"
#include "model/classifier.h"
#include "model/model_file.h"
#include "model/weights.h"
#include "output/number_format.h"
#include "reference/reference.h"
#include "support/compress.h"
#include "support/same_weights.h"

namespace redfinch {
namespace {

using testing::ScratchDir;

const char kBadModel[] = "^Error:Couldn't load model file\\.\n$";

// The counts of the hand-worked training file: three class-1 lines, two class -1 lines.
CSparrowhawk HandModel() {
  FeatureCounts counts;
  counts.positive = {2, 0, 2, 1, 1};
  counts.negative = {1, 2, 0, 0, 1};
  counts.positiveLines = 3;
  counts.negativeLines = 2;
  CSparrowhawk model;
  BuildFromCounts(model, counts, 5);
  return model;
}

const char kHandModelText[] =
    "5 0 0 0.6 -3.07738 -3.34795\n"
    "1 -0.916291 -0.693147 -0.510826 -0.693147\n"
    "0 -0.223144 -1.38629 -1.60944 -0.287682\n"
    "0 -0.916291 -0.287682 -0.510826 -1.38629\n"
    "0 -0.510826 -0.287682 -0.916291 -1.38629\n"
    "1 -0.510826 -0.693147 -0.916291 -0.693147\n";

std::string Saved(const CSparrowhawk& model) {
  const ScratchDir dir;
  model.SaveModel(dir.Path("m.model"));
  return dir.Read("m.model");
}

CSparrowhawk Loaded(const std::string& text) {
  const ScratchDir dir;
  CSparrowhawk model;
  model.LoadModel(dir.Write("m.model", text));
  return model;
}

using testing::SameBits;

// What ReadModelFile makes of a model file, and what it must make: the weights of the model
// LoadModel reads from the same file.
void ReadWeights(const std::string& path, CWeights& weights, std::size_t parts = 0) {
  ReadModelFile(weights, testing::AsInput(path), parts);
}
void WeightsOfLoadedModel(const std::string& path, CWeights& weights) {
  CSparrowhawk model;
  model.LoadModel(path);
  weights.Build(model);
}

// Equal where scoring can tell (the shared check), and the scores of a few lines.
void ExpectSameWeights(const CWeights& actual, const CWeights& expected) {
  testing::ExpectSameWeights(actual, expected);
  std::mt19937 random(1);
  for (int line = 0; line < 20; ++line) {
    std::vector<std::int32_t> indices(random() % 30);
    for (std::int32_t& index : indices)
      index = static_cast<std::int32_t>(random() % (expected.size() + 2));
    std::int32_t label = 0;
    std::int32_t expectedLabel = 0;
    double score = 0.0;
    double expectedScore = 0.0;
    actual.Predict(indices.data(), indices.size(), label, score);
    expected.Predict(indices.data(), indices.size(), expectedLabel, expectedScore);
    ASSERT_TRUE(SameBits(score, expectedScore) || (std::isnan(score) && std::isnan(expectedScore)));
    ASSERT_EQ(label, expectedLabel);
  }
}

// The file at path read both ways.
void ExpectReadAsTheLoadedModel(const std::string& path, std::size_t parts = 0) {
  CWeights read;
  CWeights expected;
  ReadWeights(path, read, parts);
  WeightsOfLoadedModel(path, expected);
  ExpectSameWeights(read, expected);
}

// A model file of d features, one in every `share` of them taking no part (or, for a negative
// share, taking part), their logs from a few values or all different (those of the features that
// take no part then all alike, as in a wide model).
std::string ModelText(std::mt19937_64& random, std::size_t d, bool fewValues, int share = 3) {
  std::string text = std::to_string(d) + " 0 0 0.25 -1.5 -2.5\n";
  const double values[] = {-0.5, -1.25, -3.0, -0.0, 0.125};
  for (std::size_t t = 0; t < d; ++t) {
    const bool takesPart = share > 0 ? random() % share != 0 : random() % -share == 0;
    text += takesPart ? "1" : "0";
    if (!takesPart && share < 0) {
      text += " -1e-05 -2e-05 -11 -12\n";
      continue;
    }
    for (int k = 0; k < 4; ++k) {
      text += ' ';
      text += fewValues ? FormatDouble(values[random() % std::size(values)])
                        : FormatDouble(-std::ldexp(static_cast<double>(random() >> 11), -52));
    }
    text += '\n';
  }
  return text;
}

// Within the six significant digits the file keeps.
void ExpectClose(double written, double read) {
  if (!std::isfinite(written)) {
    EXPECT_TRUE(SameBits(written, read) || (std::isnan(written) && std::isnan(read)));
  } else {
    EXPECT_NEAR(read, written, 5e-6 * std::fabs(written)) << written;
  }
}

TEST(ModelFile, ExactTextOfASmallModel) {
  EXPECT_EQ(Saved(HandModel()), kHandModelText);
}

TEST(ModelFile, ReadsBackWhatWasWritten) {
  const CSparrowhawk original = HandModel();
  CSparrowhawk loaded = Loaded(Saved(original));
  EXPECT_EQ(loaded.dimension, 5);
  EXPECT_EQ(loaded.featureMask, original.featureMask);
  EXPECT_EQ(loaded.threshold, 0.0);
  EXPECT_EQ(loaded.reserved1, 0.0);
  EXPECT_EQ(loaded.reserved2, 0.0);
  ExpectClose(original.positivePrior, loaded.positivePrior);
  ExpectClose(original.sumLogAbsentPos, loaded.sumLogAbsentPos);
  ExpectClose(original.sumLogAbsentNeg, loaded.sumLogAbsentNeg);
  for (int t = 0; t < 5; ++t) {
    ExpectClose(original.logPresentPos[t], loaded.logPresentPos[t]);
    ExpectClose(original.logAbsentPos[t], loaded.logAbsentPos[t]);
    ExpectClose(original.logPresentNeg[t], loaded.logPresentNeg[t]);
    ExpectClose(original.logAbsentNeg[t], loaded.logAbsentNeg[t]);
  }
  // The loaded model writes the same text again.
  EXPECT_EQ(Saved(loaded), kHandModelText);
}

// Thousands of distinct values, repeats, and every special one: each field must be the text the
// number formatter gives for its value, and read back as strtod reads that text.
TEST(ModelFile, ManyDistinctValuesWriteAndReadExactly) {
  std::mt19937_64 random(3);
  const std::vector<double> specials = {0.0,
                                        -0.0,
                                        1.0,
                                        -0.693147180559945,
                                        1e-300,
                                        -123456789.0,
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::quiet_NaN(),
                                        -std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::denorm_min(),
                                        std::numeric_limits<double>::max()};
  const auto value = [&](int t) {
    if (t % 7 == 0) return specials[random() % specials.size()];
    if (t % 3 == 0) return -std::log(static_cast<double>(random() % 50 + 2));  // repeats
    return std::ldexp(static_cast<double>(random() % 2000000) - 1e6,
                      static_cast<int>(random() % 80) - 60);
  };
  CSparrowhawk model;
  model.dimension = 20000;
  model.positivePrior = 0.25;
  model.sumLogAbsentPos = -1.5;
  model.sumLogAbsentNeg = -2.5;
  std::string expected = "20000 0 0 0.25 -1.5 -2.5\n";
  for (int t = 0; t < model.dimension; ++t) {
    model.featureMask.push_back(random() % 2 == 1);
    model.logAbsentPos.push_back(value(t));
    model.logAbsentNeg.push_back(value(t));
    model.logPresentPos.push_back(value(t));
    model.logPresentNeg.push_back(value(t));
    expected += model.featureMask.back() ? "1" : "0";
    for (const double v : {model.logAbsentPos.back(), model.logAbsentNeg.back(),
                           model.logPresentPos.back(), model.logPresentNeg.back()}) {
      expected += ' ' + FormatDouble(v);
    }
    expected += '\n';
  }
  const std::string text = Saved(model);
  ASSERT_EQ(text, expected);

  const CSparrowhawk loaded = Loaded(text);
  ASSERT_EQ(loaded.dimension, model.dimension);
  EXPECT_EQ(loaded.featureMask, model.featureMask);
  for (int t = 0; t < model.dimension; ++t) {
    const std::vector<double>* tables[] = {&loaded.logAbsentPos, &loaded.logAbsentNeg,
                                           &loaded.logPresentPos, &loaded.logPresentNeg};
    const std::vector<double>* originals[] = {&model.logAbsentPos, &model.logAbsentNeg,
                                              &model.logPresentPos, &model.logPresentNeg};
    for (int k = 0; k < 4; ++k) {
      const double expectedValue = std::strtod(FormatDouble((*originals[k])[t]).c_str(), nullptr);
      const double read = (*tables[k])[t];
      ASSERT_TRUE(SameBits(read, expectedValue) || (std::isnan(read) && std::isnan(expectedValue)))
          << t << " " << k << " " << read << " " << expectedValue;
    }
  }
}

// Weights built from counts write the file of the model they copy to, in either layout: the
// lines of a compact model are copied from the first of their kind, those of a packed one
// formatted one by one.
TEST(ModelFile, WeightsWriteTheFileOfTheirModel) {
  std::mt19937_64 random(17);
  const auto randomCounts = [&](std::size_t d, std::int64_t most) {
    FeatureCounts counts;
    counts.positiveLines = 3 * most;
    counts.negativeLines = 2 * most + 1;
    for (std::size_t t = 0; t < d; ++t) {
      counts.positive.push_back(static_cast<std::int64_t>(random() % (most + 1)));
      counts.negative.push_back(random() % 3 == 0 ? 0 : static_cast<std::int64_t>(random() % 7));
    }
    return counts;
  };
  FeatureCounts hand;
  hand.positive = {2, 0, 2, 1, 1};
  hand.negative = {1, 2, 0, 0, 1};
  hand.positiveLines = 3;
  hand.negativeLines = 2;
  const struct {
    const char* what;
    FeatureCounts counts;
    bool compact;
  } cases[] = {
      {"the hand-worked counts", hand, true},
      {"no features", FeatureCounts{{}, {}, 4, 5}, true},
      {"few distinct counts", randomCounts(20000, 40), true},
      {"more distinct counts than ids", randomCounts(2 * CWeights::kMostPairs, 1000000), false},
  };
  for (const auto& c : cases) {
    const std::size_t d = c.counts.positive.size();
    const std::int64_t lineCount = c.counts.positiveLines + c.counts.negativeLines + 3;
    CSparrowhawk model;
    BuildFromCounts(model, c.counts, lineCount);
    CWeights weights;
    weights.Build(d, c.counts.positiveLines, c.counts.negativeLines, lineCount, [&] {
      return [&](std::size_t t) {
        return t < d ? std::pair{c.counts.positive[t], c.counts.negative[t]}
                     : std::pair<std::int64_t, std::int64_t>{0, 0};
      };
    });
    ASSERT_EQ(weights.IsCompact(), c.compact) << c.what;
    const ScratchDir dir;
    WriteModelFile(weights, dir.Path("w.model"));
    EXPECT_TRUE(dir.Read("w.model") == Saved(model)) << c.what;
  }
}

// Weights read from a model file are those of the model LoadModel reads from it, in either
// layout; through a pipe too, whose dimension gets room only as its lines come.
TEST(ModelFile, WeightsReadAsTheLoadedModel) {
  std::mt19937_64 random(19);
  const ScratchDir dir;
  const std::string texts[] = {
      kHandModelText,
      "0 0 0 0.5 0 0\n",
      "2 0 0 0.5 -1 -2 7 x\n0 -0.5 -0.25 -1 -2 junk\n1 -0.2 -0.3 -0.1 -0.9 8 9\ngarbage\n\n",
      "2 0 0 0.5 -1 -2\r\n0 -0.5 -0.25 -1 -2\r\n1 -0.2 -0.3 -0.1 -0.9",
      "2 0 0 0.5 -1 -2\n1 -0.500000000000 -0.2500000000000 -1.00000000000000 -2.00000000000000\n"
      "1 -0.5 -0.25 -1 -2" +
          std::string(1, '\0') + " junk\n",
      "1 nan -nan inf -inf 0\n1 inf -inf nan -nan\n",
      "3 0 0 0.5 -1 -2\n1 -1 -2 -3 -4\n1 -1 -2 -3 -4\n1 -1 -2 -3 -5\n",
      ModelText(random, 20000, true),
      ModelText(random, 100000, false),    // packed, and longer than the first room a pipe gets
      ModelText(random, 80000, true, -9),  // few take part: thinned
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    const std::string path = dir.Write("m.model", text);
    ExpectReadAsTheLoadedModel(path);

    const std::string pipe = dir.Path("m.pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(pipe, std::ios::binary) << text; });
    CWeights piped;
    ReadWeights(pipe, piped);
    writer.join();
    std::filesystem::remove(pipe);
    CWeights expected;
    WeightsOfLoadedModel(path, expected);
    ExpectSameWeights(piped, expected);
  }
}

// A file read in parts, a thread each, gives the weights of one reader: the parts' pairs take
// the ids one reader would give them, and the layout changes where it would (in a part that runs
// out of ids of its own, the file is read again by one reader).
TEST(ModelFileParts, ReadAsByOneReader) {
  std::mt19937_64 random(23);
  std::string mixed = ModelText(random, 30000, true);
  mixed = "90000" + mixed.substr(mixed.find(' '));
  const std::string distinct = ModelText(random, 60000, false);
  mixed += distinct.substr(distinct.find('\n') + 1);
  const ScratchDir dir;
  const std::string texts[] = {
      kHandModelText,
      "0 0 0 0.5 0 0\n",
      "3 0 0 0.5 -1 -2\n1 -1 -2 -3 -4\n1 -1 -2 -3 -4\r\n1 -1 -2 -3 -5 x\n0 junk\n0 1 2\n",
      ModelText(random, 20000, true),
      mixed,                                 // packed from feature 30000 on
      ModelText(random, 100000, false),      // in two parts, the second runs out of ids of its own
      ModelText(random, 50000, true, -9),    // few take part: thinned
      ModelText(random, 300000, false, -8),  // few take part, but packed
  };
  for (const std::string& text : texts) {
    const std::string path = dir.Write("m.model", text);
    for (const std::size_t parts : {2u, 3u, 8u}) {
      SCOPED_TRACE(text.substr(0, 40) + ", " + std::to_string(parts) + " parts");
      ExpectReadAsTheLoadedModel(path, parts);
    }
  }
}

// A file replaced by another model of the same dimension, or written to, after its first line
// is read and before its parts are: the parts would give the features of the other model under
// the first line of this one.
TEST(ModelFileParts, AFileChangedWhileReadStopsTheLoad) {
  const struct {
    const char* what;
    std::function<void(const ScratchDir&, const std::string&)> change;
  } cases[] = {
      {"replaced",
       [](const ScratchDir& dir, const std::string& path) {
         std::mt19937_64 random(5);
         const std::string other = dir.Write("other.model", ModelText(random, 20000, false));
         ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
       }},
      {"grown",
       [](const ScratchDir&, const std::string& path) {
         std::ofstream(path, std::ios::app) << "0 1 1 1 1\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ScratchDir dir;
    std::mt19937_64 random(4);
    const std::string path = dir.Write("m.model", ModelText(random, 20000, false));
    CWeights weights;
    EXPECT_EXIT(testing::AsProgram([&] {
                  ReadModelFile(weights, testing::AsInput(path), 2, [&] { c.change(dir, path); });
                }),
                ::testing::ExitedWithCode(1), kBadModel);
  }
}

// A visit hands over every feature, in index order, as the loader reads it: to the bit, however
// often its line repeats.
TEST(ModelFile, VisitSeesEveryFeatureAsLoaded) {
  std::mt19937_64 random(7);
  const struct {
    std::size_t d;
    bool fewValues;
    int share;
  } cases[] = {{0, true, 3}, {1, false, 3}, {1000, true, 3}, {1000, false, 3}, {5000, true, -50}};
  for (const auto& c : cases) {
    const ScratchDir dir;
    const std::string path = dir.Write("m.model", ModelText(random, c.d, c.fewValues, c.share));
    CSparrowhawk loaded;
    loaded.LoadModel(path);
    std::size_t visited = 0;
    const std::int32_t dimension = VisitModelFile(
        testing::AsInput(path), [&](std::int32_t feature, bool takesPart, const FeatureLogs& logs) {
          const auto t = static_cast<std::size_t>(feature);
          ASSERT_EQ(t, visited++);
          EXPECT_EQ(takesPart, static_cast<bool>(loaded.featureMask[t]));
          EXPECT_TRUE(SameBits(logs.absentPos, loaded.logAbsentPos[t]));
          EXPECT_TRUE(SameBits(logs.absentNeg, loaded.logAbsentNeg[t]));
          EXPECT_TRUE(SameBits(logs.presentPos, loaded.logPresentPos[t]));
          EXPECT_TRUE(SameBits(logs.presentNeg, loaded.logPresentNeg[t]));
        });
    EXPECT_EQ(dimension, loaded.dimension) << c.d;
    EXPECT_EQ(visited, c.d);
  }
}

TEST(ModelFile, ZeroDimensionIsTheFirstLineAlone) {
  FeatureCounts counts;
  counts.positiveLines = 1;
  counts.negativeLines = 1;
  CSparrowhawk model;
  BuildFromCounts(model, counts, 2);
  EXPECT_EQ(Saved(model), "0 0 0 0.5 0 0\n");
  const CSparrowhawk loaded = Loaded("0 0 0 0.5 0 0\n");
  EXPECT_EQ(loaded.dimension, 0);
  EXPECT_TRUE(loaded.featureMask.empty());
  EXPECT_TRUE(loaded.logPresentPos.empty());
  EXPECT_TRUE(loaded.logAbsentNeg.empty());
}

TEST(ModelFile, ExtraFieldsLinesAndLineEndsChangeNothing) {
  const std::string plain = "2 0 0 0.5 -1 -2\n0 -0.5 -0.25 -1 -2\n1 -0.2 -0.3 -0.1 -0.9\n";
  const std::string variants[] = {
      "2 0 0 0.5 -1 -2 7 x\n0 -0.5 -0.25 -1 -2 junk\n1 -0.2 -0.3 -0.1 -0.9 8 9\ngarbage\n\n",
      "2 0 0 0.5 -1 -2\r\n0 -0.5 -0.25 -1 -2\r\n1 -0.2 -0.3 -0.1 -0.9",
      "2 7 -3e5 0.5 -1 -2\n0 -0.5 -0.25 -1 -2\n1 -0.2 -0.3 -0.1 -0.9\n",  // reserved fields
  };
  const CSparrowhawk expected = Loaded(plain);
  EXPECT_EQ(expected.logPresentNeg, (std::vector<double>{-2, -0.9}));
  for (const std::string& text : variants) {
    const CSparrowhawk loaded = Loaded(text);
    EXPECT_EQ(loaded.dimension, 2) << text;
    EXPECT_EQ(loaded.featureMask, expected.featureMask) << text;
    EXPECT_EQ(loaded.logAbsentPos, expected.logAbsentPos) << text;
    EXPECT_EQ(loaded.logAbsentNeg, expected.logAbsentNeg) << text;
    EXPECT_EQ(loaded.logPresentPos, expected.logPresentPos) << text;
    EXPECT_EQ(loaded.logPresentNeg, expected.logPresentNeg) << text;
    EXPECT_EQ(loaded.sumLogAbsentNeg, -2.0) << text;
  }
}

// Feature lines are cut from their first 64 bytes when the fields end there; longer fields, long
// numbers and NULs read as anywhere else.
TEST(ModelFile, FieldsPastTheFirst64BytesAndNuls) {
  const std::string zeros(60, '0');
  const struct {
    std::string line;
    double absentPos, absentNeg, presentPos, presentNeg;
  } cases[] = {
      {"1 -0.5 -0.25 -1 -2", -0.5, -0.25, -1, -2},
      {"1 -0." + zeros + "5 -0.25 -1 -2", -5e-61, -0.25, -1, -2},
      {"1 -0.5 -0.25 -1 -2." + zeros, -0.5, -0.25, -1, -2},
      {"1 -0.5 -0.25 -1 -2 " + zeros, -0.5, -0.25, -1, -2},
      {"1 -0.5 -0.25 -1 -2" + std::string(1, '\0') + " junk", -0.5, -0.25, -1, -2},
      {"1 -0.5 -0.25 -1 -2." + zeros + std::string(1, '\0') + "5", -0.5, -0.25, -1, -2},
      {"1 -0.500000000000 -0.2500000000000 -1.00000000000000 -2.000000000000000", -0.5, -0.25, -1,
       -2},
      {"1 -1.23456789012345 -1.234567890123456 -1.2345678901234567 -2", -1.23456789012345,
       -1.234567890123456, -1.2345678901234567, -2},
  };
  for (const auto& c : cases) {
    // The case line and another after it, so that the reader's lookahead holds more text.
    const CSparrowhawk loaded = Loaded("2 0 0 0.5 -1 -2\n" + c.line + "\n0 -3 -4 -5 -6\n");
    ASSERT_EQ(loaded.dimension, 2) << c.line;
    EXPECT_TRUE(loaded.featureMask[0]) << c.line;
    EXPECT_TRUE(SameBits(loaded.logAbsentPos[0], c.absentPos)) << c.line;
    EXPECT_TRUE(SameBits(loaded.logAbsentNeg[0], c.absentNeg)) << c.line;
    EXPECT_TRUE(SameBits(loaded.logPresentPos[0], c.presentPos)) << c.line;
    EXPECT_TRUE(SameBits(loaded.logPresentNeg[0], c.presentNeg)) << c.line;
    EXPECT_EQ(loaded.logPresentNeg[1], -6.0) << c.line;
  }
  const std::string first = "1 0 0 0.5 -1 -2\n";
  for (const std::string& bad :
       {"1 -0.5 -0.25" + std::string(1, '\0') + " -1 -2\n", "1 -0.5 -0.25 -1 " + zeros + "x\n",
        std::string("1 -0.5 -0.25 -1\n")}) {
    EXPECT_EXIT(testing::AsProgram([&] { Loaded(first + bad); }), ::testing::ExitedWithCode(1),
                kBadModel)
        << bad;
  }
}

TEST(ModelFile, NotANumberAndInfinityAreNumbers) {
  const CSparrowhawk loaded = Loaded("1 nan -nan inf -inf 0\n1 inf -inf nan -nan\n");
  EXPECT_TRUE(std::isnan(loaded.reserved1));
  EXPECT_EQ(loaded.positivePrior, INFINITY);
  EXPECT_EQ(loaded.sumLogAbsentPos, -INFINITY);
  EXPECT_EQ(loaded.logAbsentPos[0], INFINITY);
  EXPECT_EQ(loaded.logAbsentNeg[0], -INFINITY);
  EXPECT_TRUE(std::isnan(loaded.logPresentPos[0]));
  EXPECT_TRUE(std::isnan(loaded.logPresentNeg[0]));
}

TEST(ModelFile, RefusesMalformedFiles) {
  const std::string line = "1 -0.2 -0.3 -0.1 -0.9\n";
  const std::string first = "2 0 0 0.5 -1 -1\n";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"five fields on the first line", "2 0 0 0.5 -1\n" + line + line},
      {"negative dimension", "-1 0 0 0.5 -1 -1\n" + line},
      {"dimension not an integer", "2.0 0 0 0.5 -1 -1\n" + line + line},
      {"dimension beyond 32 bits", "2147483648 0 0 0.5 -1 -1\n" + line + line},
      {"two billion features in a tiny file", "2000000000 0 0 0.5 -1 -1\n" + line},
      {"a feature line missing", first + line},
      {"four fields on a feature line", first + line + "1 -0.2 -0.3 -0.1\n"},
      {"a field that is not a number", first + line + "1 -0.2 abc -0.1 -0.9\n"},
      {"a number with a tail", first + line + "1 -0.2 -0.3x -0.1 -0.9\n"},
      {"a prior with a tail", "2 0 0 0.5% -1 -1\n" + line + line},
      {"an empty field", first + line + "1 -0.2  -0.3 -0.1 -0.9\n"},
      {"a mask of 2", first + line + "2 -0.2 -0.3 -0.1 -0.9\n"},
      {"a mask of 01", first + line + "01 -0.2 -0.3 -0.1 -0.9\n"},
      {"an empty mask", first + line + " -0.2 -0.3 -0.1 -0.9\n"},
      {"an overflowing number", first + line + "1 -0.2 -0.3 1e999 -0.9\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(testing::AsProgram([&] { Loaded(c.text); }), ::testing::ExitedWithCode(1),
                kBadModel)
        << c.what;
    // Read into weights, the same files are refused the same way.
    const ScratchDir dir;
    const std::string path = dir.Write("m.model", c.text);
    for (const std::size_t parts : {1u, 2u, 3u}) {
      CWeights weights;
      EXPECT_EXIT(testing::AsProgram([&] { ReadWeights(path, weights, parts); }),
                  ::testing::ExitedWithCode(1), kBadModel)
          << c.what << ", " << parts << " parts";
    }
    // And visited.
    EXPECT_EXIT(testing::AsProgram([&] {
                  VisitModelFile(testing::AsInput(path),
                                 [](std::int32_t, bool, const FeatureLogs&) {});
                }),
                ::testing::ExitedWithCode(1), kBadModel)
        << c.what << ", visited";
  }
  const ScratchDir dir;
  CSparrowhawk model;
  EXPECT_EXIT(testing::AsProgram([&] { model.LoadModel(dir.Path("missing.model")); }),
              ::testing::ExitedWithCode(1), kBadModel);
  EXPECT_EXIT(testing::AsProgram([&] { model.LoadModel(dir.Path("")); }),
              ::testing::ExitedWithCode(1), kBadModel);
  CWeights weights;
  EXPECT_EXIT(testing::AsProgram([&] { ReadWeights(dir.Path("missing.model"), weights); }),
              ::testing::ExitedWithCode(1), kBadModel);
  EXPECT_EXIT(testing::AsProgram([&] { ReadWeights(dir.Path(""), weights); }),
              ::testing::ExitedWithCode(1), kBadModel);
  // A pipe that ends before the lines its first line announces.
  const std::string pipe = dir.Path("m.pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EXIT(testing::AsProgram([&] {
                std::thread writer(
                    [&] { std::ofstream(pipe) << "100000000 0 0 0.5 -1 -1\n0 -1 -1 -1 -1\n"; });
                writer.detach();
                ReadWeights(pipe, weights);
              }),
              ::testing::ExitedWithCode(1), kBadModel);
}

TEST(ModelFile, UnwritableTargetsStop) {
  const ScratchDir dir;
  const char kCannotWrite[] = "^Error:Couldn't write model file\\.\n$";
  EXPECT_EXIT(testing::AsProgram([&] { HandModel().SaveModel(dir.Path("")); }),
              ::testing::ExitedWithCode(1), kCannotWrite);
  EXPECT_EXIT(testing::AsProgram([&] { HandModel().SaveModel(dir.Path("no/such/dir/m.model")); }),
              ::testing::ExitedWithCode(1), kCannotWrite);
  EXPECT_EXIT(testing::AsProgram([&] { HandModel().SaveModel("/dev/full"); }),
              ::testing::ExitedWithCode(1), kCannotWrite);
}

// Weights are written behind, on a thread of their own: a write that fails there stops the run on
// the caller's thread with the writer's message, and a file in the target's place stays as it was.
TEST(ModelFile, AWriteFailingBehindStops) {
  constexpr std::size_t kFeatures = 5000;  // a file of more than 100 KB
  CWeights weights;
  weights.Build(kFeatures, 2, 2, 4, [] {
    return [](std::size_t) { return std::pair<std::int64_t, std::int64_t>{1, 1}; };
  });
  const ScratchDir dir;
  const std::string earlier = dir.Write("m.model", kHandModelText);
  const struct {
    const char* what;
    std::string target;
    rlim_t sizeLimit;  // 0: none
  } cases[] = {{"a full device", "/dev/full", 0}, {"past the file size limit", earlier, 4096}};
  for (const auto& c : cases) {
    EXPECT_EXIT(testing::AsProgram([&] {
                  if (c.sizeLimit > 0) {
                    std::signal(SIGXFSZ, SIG_IGN);
                    const rlimit limit{c.sizeLimit, c.sizeLimit};
                    ::setrlimit(RLIMIT_FSIZE, &limit);
                  }
                  WriteModelFile(weights, c.target);
                }),
                ::testing::ExitedWithCode(1), "^Error:Couldn't write model file\\.\n$")
        << c.what;
  }
  EXPECT_EQ(dir.Read("m.model"), kHandModelText);
}

// Weights of d features whose counts are drawn from most + 1 values: few distinct lines for a
// small most (compact), all kinds for a large one (packed).
CWeights RandomWeights(std::size_t d, std::int64_t most, unsigned seed) {
  std::mt19937_64 random(seed);
  std::vector<std::pair<std::int64_t, std::int64_t>> counts(d);
  for (auto& [positive, negative] : counts) {
    positive = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(most + 1));
    negative = static_cast<std::int64_t>(random() % 7);
  }
  CWeights weights;
  weights.Build(d, 3 * most, 2 * most + 1, 5 * most + 4,
                [&] { return [&](std::size_t t) { return counts[t]; }; });
  return weights;
}

using testing::Packing;
constexpr Packing kPackings[] = {Packing::kGzip, Packing::kZstd, Packing::kBzip2, Packing::kXz};

// A name that ends in a format's ending gets the plain file's text as one stream of that format,
// and reading it back gives the weights the plain file gives, in either layout.
TEST(CompressedModelFile, HoldsThePlainTextAndReadsAsIt) {
  const struct {
    const char* what;
    CWeights weights;
    bool compact;
  } cases[] = {
      {"compact", RandomWeights(40000, 40, 29), true},
      {"packed", RandomWeights(2 * CWeights::kMostPairs, 1000000, 31), false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.weights.IsCompact(), c.compact) << c.what;
    const ScratchDir dir;
    WriteModelFile(c.weights, dir.Path("w.model"));
    const std::string plain = dir.Read("w.model");
    CWeights expected;
    ReadWeights(dir.Path("w.model"), expected);
    for (const Packing packing : kPackings) {
      const std::string name = std::string("w.model") + testing::EndingOf(packing);
      SCOPED_TRACE(std::string(c.what) + ", " + name);
      WriteModelFile(c.weights, dir.Path(name));
      EXPECT_TRUE(testing::Decompress(packing, dir.Read(name)) == plain);
      CWeights read;
      ReadWeights(dir.Path(name), read);
      ExpectSameWeights(read, expected);
    }
  }
}

// A compressed model is encoded on the thread that writes behind, and what reaches the file is
// the stream: a write that fails there stops the run with the writer's message and leaves the
// earlier file, and a file size limit that the text would pass but the stream does not lets the
// model through.
TEST(CompressedModelFile, WritesBehindStopLikePlainOnes) {
  // More than a MiB encoded, so that the first write comes from the thread behind.
  const CWeights weights = RandomWeights(5 * CWeights::kMostPairs, 1000000, 37);
  const ScratchDir dir;
  WriteModelFile(weights, dir.Path("probe.model"));
  WriteModelFile(weights, dir.Path("probe.model.zst"));
  const std::string plain = dir.Read("probe.model");
  const std::size_t encoded = dir.Read("probe.model.zst").size();
  ASSERT_GT(encoded, std::size_t{1} << 20);
  ASSERT_LT(encoded + 65536, plain.size());
  const std::string full = dir.Path("full.model.gz");
  ASSERT_EQ(::symlink("/dev/full", full.c_str()), 0);
  const struct {
    const char* what;
    std::string target;
    rlim_t sizeLimit;  // 0: none
    bool written;
  } cases[] = {
      {"a full device", full, 0, false},
      {"past the file size limit", dir.Path("m.model.zst"), 4096, false},
      {"within the limit once encoded", dir.Path("m.model.zst"), encoded + 65536, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("m.model.zst", kHandModelText);
    const auto write = [&] {
      if (c.sizeLimit > 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{c.sizeLimit, c.sizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      WriteModelFile(weights, c.target);
    };
    if (c.written) {
      EXPECT_EXIT(
          {
            testing::AsProgram(write);
            std::exit(0);
          },
          ::testing::ExitedWithCode(0), "^$");
      EXPECT_TRUE(testing::Decompress(Packing::kZstd, dir.Read("m.model.zst")) == plain);
    } else {
      EXPECT_EXIT(testing::AsProgram(write), ::testing::ExitedWithCode(1),
                  "^Error:Couldn't write model file\\.\n$");
      EXPECT_EQ(dir.Read("m.model.zst"), kHandModelText);
    }
  }
}

// The file size limit makes the write fail partway.
void SaveUnderFileSizeLimit(const CSparrowhawk& model, const std::string& path, rlim_t bytes) {
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{bytes, bytes};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  model.SaveModel(path);
}

TEST(ModelFile, FailedWriteLeavesTheEarlierModel) {
  const ScratchDir dir;
  const std::string path = dir.Write("m.model", kHandModelText);
  CSparrowhawk big;
  BuildFromCounts(
      big,
      FeatureCounts{std::vector<std::int64_t>(5000, 1), std::vector<std::int64_t>(5000, 1), 2, 2},
      4);
  EXPECT_EXIT(testing::AsProgram([&] { SaveUnderFileSizeLimit(big, path, 4096); }),
              ::testing::ExitedWithCode(1), "^Error:Couldn't write model file\\.\n$");
  EXPECT_EQ(dir.Read("m.model"), kHandModelText);
}

}  // namespace
}  // namespace redfinch
