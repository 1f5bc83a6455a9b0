#include "data/sparse_line.h"
#include "data/line_reader.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace redfinch {
namespace {

using namespace std::string_literals;

std::vector<std::string> Split(std::string_view text, char delimiter) {
  std::vector<std::string_view> pieces{"stale"};
  SplitText(text, delimiter, pieces);
  return {pieces.begin(), pieces.end()};
}

TEST(SplitTextTest, KeepsEveryEmptyPiece) {
  struct Case {
    std::string text;
    char delimiter;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", ' ', {""}},
      {":", ':', {"", ""}},
      {"1 2:1 ", ' ', {"1", "2:1", ""}},
      {" 1", ' ', {"", "1"}},
      {"1  2", ' ', {"1", "", "2"}},
      {"1\t2 3", ' ', {"1\t2", "3"}},
      {"3:1:7", ':', {"3", "1", "7"}},
      {"1 2\0 3"s, ' ', {"1", "2"}},
      {"\0 1 2"s, ' ', {""}},
      {"1\r", ' ', {"1\r"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Split(c.text, c.delimiter), c.pieces) << '"' << c.text << '"';
  }
}

struct Feature {
  std::int32_t index;
  double value;
  bool operator==(const Feature&) const = default;
};

std::vector<Feature> Features(std::string_view line) {
  std::vector<std::string_view> tokens;
  SplitText(line, ' ', tokens);
  SparseInstance instance;
  ParseFeatures(tokens, instance);
  std::vector<Feature> features;
  for (const SparseFeature& f : instance)
    features.push_back({f.index, f.value});
  return features;
}

TEST(ParseFeaturesTest, ReadsTokensWithAColon) {
  struct Case {
    std::string line;
    std::vector<Feature> features;
  };
  const Case cases[] = {
      {"1", {}},
      {"", {}},
      {"1 3:1 17:0.5 4:1", {{3, 1}, {17, 0.5}, {4, 1}}},
      {"1 3:1 17:0.5 4:1 ", {{3, 1}, {17, 0.5}, {4, 1}}},
      {"1  3:1   4:1", {{3, 1}, {4, 1}}},
      {"1 3:1:7", {{3, 1}}},
      {"1 3:0", {{3, 0}}},
      {"1 5 6:1", {{6, 1}}},
      {"1\t3:1", {}},
      {"1 3:1\t4:1", {{3, 1}}},
      {"1 0:1 -4:2", {{0, 1}, {-4, 2}}},
      {"1 3:1 3:1", {{3, 1}, {3, 1}}},
      {"1 :1", {{0, 1}}},
      {"1 abc:1 7x:2", {{0, 1}, {7, 2}}},
      {"1 3:", {{3, 0}}},
      {"1 3:0.5xyz", {{3, 0.5}}},
      {"1 99999999999:1", {{INT_MAX, 1}}},
      {"1 3:1\0 4:1"s, {{3, 1}}},
      {"1 3\0:1"s, {}},
      {"1 4:1\r", {{4, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Features(c.line), c.features) << '"' << c.line << '"';
  }
}

TEST(ParseFeaturesTest, LabelTokenIsNeverRead) {
  std::vector<std::string_view> tokens{"3:1"};
  SparseInstance instance;
  ParseFeatures(tokens, instance);
  EXPECT_TRUE(instance.empty());
}

TEST(ParseFeaturesTest, AppendsToWhatTheInstanceHeld) {
  std::vector<std::string_view> tokens{"1", "2:1"};
  SparseInstance instance{{9, 9.0}};
  ParseFeatures(tokens, instance);
  ASSERT_EQ(instance.size(), 2u);
  EXPECT_EQ(instance[1].index, 2);
}

// What a line means, read the long way: SplitTokens, TextToInt of the label, ParseFeatures.
struct Reading {
  std::int32_t label = 0;
  std::vector<std::int32_t> indices;
  std::int32_t largest = 0;  // the dimension scan's largest atoi of a token after the label
  bool operator==(const Reading&) const = default;
};

Reading ReferenceReading(std::string_view line) {
  Reading reading;
  std::vector<std::string_view> tokens;
  SplitTokens(line, tokens);
  reading.label = TextToInt(tokens[0]);
  SparseInstance instance;
  ParseFeatures(tokens, instance);
  for (const SparseFeature& f : instance)
    reading.indices.push_back(f.index);
  for (std::size_t t = 1; t < tokens.size(); ++t) {
    reading.largest = std::max(reading.largest, TextToInt(tokens[t]));
  }
  return reading;
}

// The fast readings, on a copy of the line in a buffer of exactly its size, so that the
// sanitizer build catches any read past the line.
Reading FastReading(std::string_view line) {
  const std::unique_ptr<char[]> copy(new char[line.size() + 1]);
  std::copy(line.begin(), line.end(), copy.get());
  const std::string_view exact(copy.get(), line.size());
  Reading fast;
  fast.label = ParseDataLine(exact, [&](std::int32_t index) { fast.indices.push_back(index); });

  Reading scanned;
  scanned.label = ParseAndScanDataLine(
      exact, scanned.largest, [&](std::int32_t index) { scanned.indices.push_back(index); });
  EXPECT_EQ(scanned.label, fast.label);
  EXPECT_EQ(scanned.indices, fast.indices);
  fast.largest = scanned.largest;

  SparseInstance instance{{7, 7.0}};
  EXPECT_EQ(ParseDataLine(exact, instance), fast.label);
  EXPECT_EQ(instance.size(), fast.indices.size());

  // The padded readings, as the passes read a line from the reader, which pads it; as the last
  // line of a file and as one followed by more.
  if (line.find('\n') == std::string_view::npos) {
    for (const std::string& text : {std::string(line), std::string(line) + "\n1 5:1\n"}) {
      LineReader reader = LineReader::FromText(text);
      std::string_view read;
      if (!reader.Next(read) || read != line) continue;  // an empty text, or a CR taken off
      Reading padded;
      padded.label =
          ParseDataLine<true>(read, [&](std::int32_t index) { padded.indices.push_back(index); });
      Reading paddedScan;
      paddedScan.label = ParseAndScanDataLine<true>(
          read, paddedScan.largest,
          [&](std::int32_t index) { paddedScan.indices.push_back(index); });
      padded.largest = paddedScan.largest;
      EXPECT_EQ(padded, fast);
      EXPECT_EQ(paddedScan.indices, fast.indices);
    }
  }
  return fast;
}

TEST(ParseDataLineTest, Examples) {
  struct Case {
    std::string line;
    Reading reading;
  };
  const Case cases[] = {
      {"1 3:1 17:0.5 4:1", {1, {3, 17, 4}, 17}},
      {"-1", {-1, {}, 0}},
      {"", {0, {}, 0}},
      {"1\t3:1", {1, {3}, 3}},
      {"1\t3:1\t17:1", {1, {3, 17}, 17}},
      {"-1\t\t5:1 \t6:1\t", {-1, {5, 6}, 6}},
      {"\t1\t5:1", {0, {5}, 5}},
      {"1\t12\t5:1", {1, {5}, 12}},
      {"1 qid:3 5:1", {1, {5}, 5}},
      {"1\tqid:12\t5:1\tqid:7", {1, {5}, 5}},
      {"1 qid:3", {1, {}, 0}},
      {"1 qidx:3 xqid:4 qid 5:1", {1, {0, 0, 5}, 5}},
      {"+1 12 5:1", {1, {5}, 12}},
      {" 1 5:1", {0, {5}, 5}},
      {"1 -7:1 0:1", {1, {-7, 0}, 0}},
      {"1 :1", {1, {0}, 0}},
      {"1\0 5:1"s, {1, {}, 0}},
      {"1 5:1\0 9:1"s, {1, {5}, 5}},
      {"1 12345678:1 1234567:1", {1, {12345678, 1234567}, 12345678}},
      {"1 23456789 34567890:1 123456789:1", {1, {34567890, 123456789}, 123456789}},
      {"1 2147483648:1 -2147483649:1", {1, {INT_MAX, INT_MIN}, INT_MAX}},
      {"1 007:1 +8:1 \t9:1", {1, {7, 8, 9}, 9}},
      {"1 5:1 \r", {1, {5}, 5}},
      {"1 6\r", {1, {}, 6}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FastReading(c.line), c.reading) << '"' << c.line << '"';
    EXPECT_EQ(ReferenceReading(c.line), c.reading) << '"' << c.line << '"';
  }
}

// Lines built from pieces that hit every branch of the fast readers: digit runs around 7 and 8
// digits and past the 32-bit range, signs, white space that is not a separator, colons, NULs,
// runs of spaces, and lengths that cross the 64-byte chunks the walk classifies.
std::string NastyLine(std::mt19937_64& random) {
  static const char* const kPieces[] = {
      " ", " ", " ", "  ", ":", ":", ":1", ":0.5", "-", "+", "\t", "\r", "\v", "x", ".", "e5",
  };
  std::uniform_int_distribution<int> pieceCount(0, 60);
  std::uniform_int_distribution<int> choice(0, 99);
  std::string line;
  const int count = pieceCount(random);
  for (int i = 0; i < count; ++i) {
    const int c = choice(random);
    if (c < 45) {
      // A number of 1 to 12 digits, mostly the lengths the data has.
      const int digits =
          c < 35 ? 1 + static_cast<int>(random() % 7) : 1 + static_cast<int>(random() % 12);
      for (int d = 0; d < digits; ++d)
        line.push_back(static_cast<char>('0' + random() % 10));
    } else if (c < 47) {
      line.push_back('\0');
    } else {
      line += kPieces[random() % std::size(kPieces)];
    }
  }
  return line;
}

TEST(ParseDataLineTest, AgreesWithTheTokenPathOnGeneratedLines) {
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 20000; ++i) {
    const std::string line = NastyLine(random);
    ASSERT_EQ(FastReading(line), ReferenceReading(line)) << "line " << i;
  }
}

// Realistic lines, long enough for many chunks, with a bad token dropped in here and there.
TEST(ParseDataLineTest, AgreesWithTheTokenPathOnLongLines) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 2000; ++i) {
    std::string line = random() % 2 ? "1" : "-1";
    const int tokens = static_cast<int>(random() % 200);
    for (int t = 0; t < tokens; ++t) {
      line += ' ';
      if (random() % 50 == 0) {
        line += NastyLine(random).substr(0, 5);
      } else {
        line += std::to_string(random() % (random() % 3 == 0 ? 100000000u : 1000000u)) + ":1";
      }
    }
    ASSERT_EQ(FastReading(line), ReferenceReading(line)) << "line " << i;
  }
}

}  // namespace
}  // namespace redfinch
