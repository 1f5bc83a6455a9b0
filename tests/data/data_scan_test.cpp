#include "data/data_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "data/scratch_dir.h"
#include "data/sparse_line.h"

namespace redfinch {
namespace {

using namespace std::string_literals;
using testing::ChildOutput;
using testing::RunInChild;
using testing::ScratchDir;

TEST(FileCanBeOpenedTest, OnlyReadableFiles) {
  ScratchDir dir;
  EXPECT_TRUE(FileCanBeOpened(testing::AsInput(dir.Write("data.txt", "1 3:1\n"))));
  EXPECT_TRUE(FileCanBeOpened(testing::AsInput(dir.Write("empty.txt", ""))));
  EXPECT_FALSE(FileCanBeOpened(testing::AsInput(dir.Path("missing.txt"))));
  EXPECT_FALSE(FileCanBeOpened(testing::AsInput(dir.Path(""))));
  EXPECT_FALSE(FileCanBeOpened(testing::AsInput("")));
}

TEST(CountLinesTest, CountsLinesAsTheReaderDeliversThem) {
  struct Case {
    std::string text;
    std::int64_t lines;
  };
  const Case cases[] = {
      {"a\nb", 2},       {"a\nb\n", 2}, {"a\nb\n\n", 3}, {"\n", 1},   {"", 0},        {"a", 1},
      {"a\r\nb\r\n", 2}, {"\r", 1},     {"\n\n\n", 3},   {"a\rb", 1}, {"a\0\nb"s, 2},
  };
  ScratchDir dir;
  int file = 0;
  for (const Case& c : cases) {
    const std::string name = dir.Write("data" + std::to_string(++file) + ".txt", c.text);
    EXPECT_EQ(CountLines(testing::AsInput(name)), c.lines) << '"' << c.text << '"';
  }
  // Large enough for several blocks, the vector loop's counters to wrap, and (on a machine with
  // more than one core) parts counted by threads of their own.
  std::string big;
  for (int i = 0; i < 2000000; ++i)
    big += i % 7 == 0 ? "\n" : "1 2:1 33:1\n";
  const auto lineFeeds = std::count(big.begin(), big.end(), '\n');
  EXPECT_EQ(CountLines(testing::AsInput(dir.Write("big.txt", big))), lineFeeds);
  big += "last";
  EXPECT_EQ(CountLines(testing::AsInput(dir.Write("big.txt", big))), lineFeeds + 1);
}

TEST(CountLinesTest, MissingFileStops) {
  ScratchDir dir;
  const std::string name = dir.Path("missing.txt");
  EXPECT_EXIT(testing::AsProgram([&] { CountLines(testing::AsInput(name)); }),
              ::testing::ExitedWithCode(1), "^Error:File not found \\(" + name + "\\)\\.\n\n$");
}

TEST(CountLinesTest, DirectoryCannotBeRead) {
  ScratchDir dir;
  const std::string name = dir.Path("folder");
  std::filesystem::create_directory(name);
  EXPECT_EXIT(testing::AsProgram([&] { CountLines(testing::AsInput(name)); }),
              ::testing::ExitedWithCode(1), "^Error:Couldn't read file \\(" + name + "\\)\\.\n$");
}

// The scans below print nothing unless the clock says so; this one never moves.
std::int64_t StoppedClock() {
  return 1000;
}

std::int64_t Scan(const std::string& text, std::int64_t lineCount = -1) {
  ScratchDir dir;
  const std::string name = dir.Write("data.txt", text);
  if (lineCount < 0) lineCount = CountLines(testing::AsInput(name));
  return ScanDimension(testing::AsInput(name), lineCount, &StoppedClock);
}

TEST(ScanDimensionTest, OneMoreThanTheLargestIndex) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t dimension;
  };
  const Case cases[] = {
      {"largest 7", "1 3:1 7:1\n-1 2:1\n", 8},
      {"only index 0", "1 0:1\n", 1},
      {"negative indices only", "1 -3:1 -9:1\n", 1},
      {"label-only lines", "1\n-1\n", 1},
      {"empty file", "", 1},
      {"empty and blank lines", "\n   \n1 4:1 \n\n", 5},
      {"token without ':' counts", "1 12\n", 13},
      {"line starting with a space scans its label", " 1\n", 2},
      {"... and a label -1 changes nothing", " -1 0:1\n", 1},
      {"the label itself is never scanned", "9\n1 \n", 1},
      {"a tab separates tokens as a space does", "9\t8:1\n1\t\t3:1\t\n", 9},
      {"white space before an index is skipped", "1 \t6:1\n", 7},
      {"signs", "1 +4:1 -5:1\n", 5},
      {"leading zeros", "1 0000000000009:1\n", 10},
      {"seven and eight digits", "1 1234567:1 12345678:1\n", 12345679},
      {"eight digits without ':' and at the line's end", "1 23456789 5:1\n1 34567890", 34567891},
      {"nine digits", "1 12345678:1 123456789:1\n", 123456790},
      {"value text is not read", "1 3:999\n", 4},
      {"NUL ends the line", "1 3:1\0 9:1\n1 2:1\n"s, 4},
      {"NUL in the label", "1\0 9:1\n"s, 1},
      {"CR LF lines", "1 3:1\r\n1 5\r\n", 6},
      {"last line without line feed", "1 2:1\n1 45", 46},
      {"last line ends in CR", "1 45\r", 46},
      {"overflow clamps", "1 99999999999:1\n", std::int64_t{INT_MAX} + 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Scan(c.text), c.dimension) << c.name;
}

TEST(ScanDimensionTest, ReadsOnlyTheFirstLines) {
  EXPECT_EQ(Scan("1 3:1\n1 9:1\n", 1), 4);
  EXPECT_EQ(Scan("1 3:1\n1 9:1\n", 0), 1);
  // More lines than the file has: those that are there.
  EXPECT_EQ(Scan("1 3:1\n1 9:1\n", 50), 10);
}

TEST(ScanDimensionTest, MissingFileScansNothing) {
  ScratchDir dir;
  EXPECT_EQ(ScanDimension(testing::AsInput(dir.Path("missing.txt")), 5, &StoppedClock), 1);
}

// Every line of a generated file, scanned alone, against SplitTokens and TextToInt of its tokens
// (the way atoi reads them); lines end in LF, CR LF or nothing.
TEST(ScanDimensionTest, AgreesWithTheTokenPathOnGeneratedLines) {
  std::mt19937_64 random(99);
  const char* const pieces[] = {" ", " ", " ", ":", ":1", "-", "+", "\t", "\r", "x"};
  ScratchDir dir;
  for (int i = 0; i < 1500; ++i) {
    std::string line = random() % 4 == 0 ? " " : "1";
    const int count = static_cast<int>(random() % 70);
    for (int p = 0; p < count; ++p) {
      if (random() % 2 == 0) {
        const int digits = 1 + static_cast<int>(random() % (random() % 4 == 0 ? 11 : 7));
        for (int d = 0; d < digits; ++d)
          line.push_back(static_cast<char>('0' + random() % 10));
      } else if (random() % 40 == 0) {
        line.push_back('\0');
      } else {
        line += pieces[random() % std::size(pieces)];
      }
    }
    std::vector<std::string_view> tokens;
    SplitTokens(line, tokens);
    std::int32_t largest = 0;
    for (std::size_t t = 1; t < tokens.size(); ++t)
      largest = std::max(largest, TextToInt(tokens[t]));

    const std::string ending = random() % 3 == 0 ? "" : random() % 2 == 0 ? "\n" : "\r\n";
    // A new file each time: rewriting one file makes the file system flush it at every close.
    const std::string name = dir.Write("line" + std::to_string(i) + ".txt", line + ending);
    ASSERT_EQ(ScanDimension(testing::AsInput(name), 1, &StoppedClock), std::int64_t{largest} + 1)
        << "line " << i << ": \"" << line << '"';
  }
}

// A file cut into parts, each scanned by a thread of its own, has the dimension of one scan over
// it, and the progress lines of one (for the lines of all parts, in the same form).
TEST(ScanDimensionTest, PartsGiveTheDimensionAndProgressOfOneScan) {
  std::mt19937 random(5);
  ScratchDir dir;
  for (int round = 0; round < 30; ++round) {
    std::string text;
    const int lines = static_cast<int>(random() % 60);
    for (int n = 0; n < lines; ++n) {
      text += random() % 2 ? "1" : "-1";
      for (int k = static_cast<int>(random() % 6); k > 0; --k) {
        const std::uint32_t digits = 1 + random() % 9;
        text += ' ' + std::to_string(random() % (digits >= 9 ? 999999999u : 1u << (2 * digits)));
        text += random() % 8 ? ":1" : "";
      }
      text += random() % 5 ? "\n" : "\r\n";
    }
    if (random() % 3 == 0) text += "1 77";  // no line feed at the end
    const std::string name = dir.Write("data.txt", text);
    const std::int64_t lineCount = CountLines(testing::AsInput(name));
    const std::int64_t expected = ScanDimension(testing::AsInput(name), lineCount, &StoppedClock);
    for (std::size_t parts = 1; parts <= 5; ++parts) {
      const FileLayout layout = LayOutFile(testing::AsInput(name), parts);
      ASSERT_EQ(layout.lineCount, lineCount);
      ASSERT_EQ(ScanDimension(testing::AsInput(name), layout, &StoppedClock), expected)
          << text << parts;
    }
  }

  static std::int64_t ticks = 0;
  // Each reading 2.5 s after the one before: a progress line every third line of part 0.
  const MillisecondClock clock = [] { return ticks += 2500; };
  std::string text;
  for (int n = 0; n < 40; ++n)
    text += "1 " + std::to_string(n) + ":1\n";
  const std::string name = dir.Write("data.txt", text);
  const ChildOutput run = RunInChild(dir, [&] {
    ticks = 0;
    std::printf("[%lld]",
                static_cast<long long>(ScanDimension(
                    testing::AsInput(name), LayOutFile(testing::AsInput(name), 3), clock)));
  });
  EXPECT_THAT(run.out, ::testing::MatchesRegex("(Time [0-9]+/120:[-0-9.e+a-z]+s\n)+\\[40\\]"));
}

// A clock driven by the test: the scan reads it once at its start and once after each line.
std::vector<std::int64_t> clockReadings;
std::size_t clockCalls = 0;
std::int64_t ScriptedClock() {
  const std::size_t call = clockCalls++;
  return call < clockReadings.size() ? clockReadings[call] : clockReadings.back();
}

struct ProgressRun {
  std::int64_t dimension;
  std::size_t clockCalls;
  ChildOutput output;
  std::string log;
};

// Scans a file of lineCount lines with the clock reading readings[0] at the start and
// readings[1 + i] after line i, in a child whose output and log are captured.
ProgressRun ScanWithClock(int lineCount, std::vector<std::int64_t> readings) {
  ScratchDir dir;
  std::string text;
  for (int i = 0; i < lineCount; ++i)
    text += "1 " + std::to_string(i) + ":1\n";
  const std::string name = dir.Write("data.txt", text);
  ProgressRun run{};
  run.output = RunInChild(dir, [&] {
    clockReadings = std::move(readings);
    clockCalls = 0;
    const std::int64_t dimension = ScanDimension(testing::AsInput(name), lineCount, &ScriptedClock);
    std::printf("[%lld %zu]", static_cast<long long>(dimension), clockCalls);
  });
  run.log = dir.Read("test.txt");
  return run;
}

TEST(ScanDimensionTest, ProgressLineAfterMoreThanFiveSeconds) {
  // 7 s have passed when line 10 of 100 is scanned: 7 / 10 * (300 - 10) = 203 s to go.
  std::vector<std::int64_t> readings(101, 0);
  std::fill(readings.begin() + 11, readings.end(), 7000);
  const ProgressRun run = ScanWithClock(100, readings);
  EXPECT_EQ(run.output.exitStatus, 0);
  EXPECT_EQ(run.output.out, "Time 10/300:203s\n[100 101]");
  EXPECT_EQ(run.log, "Time 10/300:203s\n");
  EXPECT_EQ(run.output.err, "");
}

TEST(ScanDimensionTest, ProgressNeedsSixWholeSeconds) {
  // 5999 ms is 5 whole seconds: nothing. 6000 ms since the start: a line (for line 2, 6 / 2 *
  // 13 s to go). The next one counts from that reading: 5999 ms later is quiet, 6500 reports
  // (12.5 / 4 * 11 s to go).
  const ProgressRun run = ScanWithClock(5, {1000, 1000, 6999, 7000, 12999, 13500});
  EXPECT_EQ(run.output.out, "Time 2/15:39s\nTime 4/15:34.375s\n[5 6]");
  EXPECT_EQ(run.log, "Time 2/15:39s\nTime 4/15:34.375s\n");
}

TEST(ScanDimensionTest, NoLinesNoOutput) {
  const ProgressRun run = ScanWithClock(0, {0, 100000});
  EXPECT_EQ(run.output.out, "[1 1]");
  EXPECT_EQ(run.log, "");
}

}  // namespace
}  // namespace redfinch
