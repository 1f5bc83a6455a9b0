#include "data/file_parts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "data/data_scan.h"
#include "data/scratch_dir.h"

namespace redfinch {
namespace {

using testing::ChildOutput;
using testing::RunInChild;
using testing::ScratchDir;

// Every part's lines, read through its own reader, with the number the runner gave its first.
struct PartLines {
  std::int64_t firstLine = -1;
  std::vector<std::string> lines;
};

std::vector<PartLines> ReadParts(const std::string& file, const std::vector<FilePart>& parts) {
  std::vector<PartLines> read(parts.size());
  RunNumberedParts(testing::AsInput(file), parts, [&](std::size_t j, std::int64_t firstLine) {
    read[j].firstLine = firstLine;
    LineReader reader(testing::AsInput(file), parts[j],
                      3);  // tiny blocks: lines cross them inside a part
    std::string_view line;
    while (reader.Next(line))
      read[j].lines.emplace_back(line);
  });
  return read;
}

std::vector<std::string> WholeFileLines(const std::string& file) {
  LineReader reader(testing::AsInput(file));
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.Next(line))
    lines.emplace_back(line);
  return lines;
}

TEST(FilePartsTest, PartsHoldEveryLineOnceInOrderWithTheirNumbers) {
  const std::vector<std::string> texts = {
      "1 3:1\n-1 4:1\n1 5:1\n-1 6:1\n1 7:1\n-1 8:1\n",
      "1 3:1\n-1 4:1\n1 5:1\n-1 6:1\n1 7:1",               // no line feed at the end
      "1 3:1\r\n-1 4:1\r\n\r\n1 5:1\r\n",                  // CR LF and an empty line
      "\n\n\n\n\n\n\n\n\n\n",                              // only empty lines
      "1 1:1 2:1 3:1 4:1 5:1 6:1 7:1 8:1 9:1 10:1\n-1\n",  // one line longer than most parts
      "one line, no line feed",
      "x\n",
  };
  ScratchDir dir;
  for (const std::string& text : texts) {
    const std::string file = dir.Write("data.txt", text);
    const std::vector<std::string> expected = WholeFileLines(file);
    for (std::size_t count = 1; count <= text.size() + 2; ++count) {
      const std::vector<FilePart> parts = SplitFile(testing::AsInput(file), count);
      ASSERT_FALSE(parts.empty());
      EXPECT_LE(parts.size(), count);
      EXPECT_EQ(parts.front().begin, 0);
      EXPECT_EQ(parts.back().end, -1);
      std::vector<std::string> joined;
      for (const PartLines& part : ReadParts(file, parts)) {
        EXPECT_EQ(part.firstLine, static_cast<std::int64_t>(joined.size()))
            << text << " in " << count << " parts";
        joined.insert(joined.end(), part.lines.begin(), part.lines.end());
      }
      EXPECT_EQ(joined, expected) << text << " in " << count << " parts";
    }
  }
}

// A run of a file cut at line starts is cut again inside its bytes alone: its parts cover it in
// order, start at line starts, and its layout numbers its own lines from 0.
TEST(FilePartsTest, ARunIsCutInsideItsOwnBytes) {
  ScratchDir dir;
  const std::string text = "1 3:1\n-1 4:1\n1 5:1 6:1 7:1\n\n-1 6:1\r\n1 7:1\n-1 8:1\n1 9:1";
  const std::string file = dir.Write("data.txt", text);
  const std::vector<std::string> all = WholeFileLines(file);
  for (std::size_t runs = 1; runs <= 5; ++runs) {
    std::vector<std::string> joined;
    for (const FilePart& run : SplitFile(testing::AsInput(file), runs)) {
      for (std::size_t count = 1; count <= 6; ++count) {
        const std::vector<FilePart> parts = SplitFile(testing::AsInput(file), count, run);
        EXPECT_EQ(parts.front().begin, run.begin);
        EXPECT_EQ(parts.back().end, run.end);
        for (std::size_t j = 1; j < parts.size(); ++j) {
          EXPECT_EQ(parts[j].begin, parts[j - 1].end);
          EXPECT_EQ(text[static_cast<std::size_t>(parts[j].begin) - 1], '\n');
        }
        const FileLayout layout = LayOutFile(testing::AsInput(file), count, run);
        ASSERT_EQ(layout.parts.size(), parts.size());
        for (std::size_t j = 0; j < parts.size(); ++j) {
          EXPECT_EQ(layout.parts[j].begin, parts[j].begin);
          EXPECT_EQ(layout.parts[j].end, parts[j].end);
        }
        EXPECT_EQ(layout.firstLines.front(), 0);
        std::vector<std::string> lines;
        for (const PartLines& part : ReadParts(file, parts)) {
          EXPECT_EQ(part.firstLine, static_cast<std::int64_t>(lines.size()));
          lines.insert(lines.end(), part.lines.begin(), part.lines.end());
        }
        EXPECT_EQ(layout.lineCount, static_cast<std::int64_t>(lines.size()));
        if (count == 1) joined.insert(joined.end(), lines.begin(), lines.end());
      }
    }
    EXPECT_EQ(joined, all) << runs << " runs";
  }
}

TEST(FilePartsTest, EmptyFilesAndPipesAreOnePart) {
  ScratchDir dir;
  const std::string empty = dir.Write("empty.txt", "");
  for (const std::string& file : {empty, std::string("/dev/null"), dir.Path("missing.txt")}) {
    EXPECT_EQ(SplitFile(testing::AsInput(file), 4).size(), 1u) << file;
    EXPECT_EQ(PartCountFor(testing::AsInput(file), 1), 1u) << file;
  }
}

TEST(FilePartsTest, SmallFilesAreNotSplitByDefault) {
  ScratchDir dir;
  const std::string file = dir.Write("data.txt", "1 3:1\n-1 4:1\n");
  EXPECT_EQ(PartCountFor(testing::AsInput(file)), 1u);
  EXPECT_GE(PartCountFor(testing::AsInput(file), 1), 1u);
  EXPECT_LE(PartCountFor(testing::AsInput(file), 1), kMostParts);
}

TEST(FilePartsTest, RunPartsRunsEveryPartAndRethrowsTheFirstFailure) {
  std::atomic<int> ran{0};
  try {
    RunParts(4, [&](std::size_t j) {
      ++ran;
      if (j >= 2) throw std::runtime_error("part " + std::to_string(j));
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "part 2");
  }
  EXPECT_EQ(ran.load(), 4);
}

TEST(FilePartsTest, AFailedPartDoesNotLeaveTheNextOnesWaiting) {
  ScratchDir dir;
  const std::string file = dir.Write("data.txt", "a\nb\nc\nd\ne\nf\n");
  const std::vector<FilePart> parts = SplitFile(testing::AsInput(file), 3);
  ASSERT_EQ(parts.size(), 3u);
  std::atomic<int> ran{0};
  EXPECT_THROW(RunNumberedParts(testing::AsInput(file), parts,
                                [&](std::size_t j, std::int64_t) {
                                  ++ran;
                                  if (j == 0) throw std::runtime_error("stop");
                                }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 3);
}

TEST(FilePartsTest, WhileWaitingRunsOnTheCallingThreadWhileThePartsWork) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> ownPartDone{false};
  std::atomic<int> calls{0};
  std::atomic<int> callsOutOfPlace{0};
  RunParts(
      3,
      [&](std::size_t j) {
        if (j == 0) ownPartDone = true;
        if (j != 2) return;
        // Done only once the caller has waited twice, or after long enough to fail the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (calls < 2 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      [&] {
        if (std::this_thread::get_id() != caller || !ownPartDone) ++callsOutOfPlace;
        ++calls;
      });
  EXPECT_GE(calls.load(), 2);
  EXPECT_EQ(callsOutOfPlace.load(), 0);
  // Nothing runs beside a single part, so there is nothing to wait for.
  int alone = 0;
  RunParts(
      1, [](std::size_t) {}, [&] { ++alone; });
  EXPECT_EQ(alone, 0);
}

// A part whose reader cannot be had stops the pass after every part is done, with the name of the
// file of the lowest such part; it is never read as an empty part.
// Readers that hand their buffer on read each part as a fresh reader would: what the part before
// left in the buffer, read whole or only begun, never leaks into the next, and a buffer grown for
// a long line goes on serving. A kept reader holds no descriptor, and a file that cannot be
// opened throws as OpenPart does.
TEST(FilePartsTest, PartReadersReadEachPartAsAFreshReaderWould) {
  ScratchDir dir;
  const std::string text =
      "1 3:1\n-1 4:1\n1 " + std::string(40, '7') + ":1\n-1 6:1\n\n1 7:1 8:1\n-1 9:1";
  const std::string file = dir.Write("data.txt", text);
  const std::vector<FilePart> parts = SplitFile(testing::AsInput(file), 8);
  ASSERT_GE(parts.size(), 4u);
  const auto freshLines = [&](FilePart part, std::size_t most) {
    LineReader reader(testing::AsInput(file), part, 3);
    std::vector<std::string> lines;
    std::string_view line;
    while (lines.size() < most && reader.Next(line))
      lines.emplace_back(line);
    return lines;
  };
  const FilePart whole{0, -1};
  // (part, lines to read before moving on), one place after another.
  const std::vector<std::pair<FilePart, std::size_t>> visits = {
      {parts[2], 1}, {parts[0], 99},     {parts[3], 0}, {parts[1], 99}, {parts[2], 99},
      {whole, 2},    {parts.back(), 99}, {whole, 99},   {parts[0], 1},  {FilePart{3, 3}, 99},
  };
  // The lowest free descriptor, the one the next open takes.
  const int lowestFree = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ::close(lowestFree);
  PartReaders readers(testing::AsInput(file), 3);
  readers.MakePlaces(2);
  for (std::size_t place = 0; place < 2; ++place) {
    for (const auto& [part, most] : visits) {
      LineReader reader = readers.Open(place, part);
      std::vector<std::string> lines;
      std::string_view line;
      while (lines.size() < most && reader.Next(line))
        lines.emplace_back(line);
      EXPECT_EQ(lines, freshLines(part, most))
          << "place " << place << ", bytes " << part.begin << " to " << part.end;
      readers.Keep(place, std::move(reader));
    }
  }
  const int probe = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(probe, lowestFree);
  ::close(probe);
  PartReaders missing(testing::AsInput(dir.Path("gone.txt")));
  missing.MakePlaces(1);
  EXPECT_THROW(missing.Open(0, parts[0]), UnreadablePart);
}

TEST(FilePartsTest, APartThatCannotBeOpenedStopsThePass) {
  ScratchDir dir;
  const std::string file = dir.Write("data.txt", "a\nb\nc\nd\ne\nf\n");
  const std::vector<FilePart> parts = SplitFile(testing::AsInput(file), 3);
  ASSERT_EQ(parts.size(), 3u);
  const std::string gone = dir.Path("gone.txt");
  const struct {
    const char* name;
    std::function<void()> pass;
    std::string unreadable;
  } cases[] = {
      {"the lowest of several",
       [&] {
         RunParts(4, [&](std::size_t j) {
           OpenPart(
               testing::AsInput(j % 2 == 0 ? file : dir.Path("gone" + std::to_string(j) + ".txt")),
               parts[0]);
         });
       },
       dir.Path("gone1.txt")},
      // Its first line's number would come out wrong.
      {"the part before a numbered one",
       [&] { RunNumberedParts(testing::AsInput(gone), parts, [](std::size_t, std::int64_t) {}); },
       gone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunInChild(dir, c.pass),
              (ChildOutput{1, "", "Error:Couldn't read file (" + c.unreadable + ").\n"}))
        << c.name;
  }
}

}  // namespace
}  // namespace redfinch
