#include "data/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "data/decoded_input.h"
#include "data/scratch_dir.h"
#include "output/fatal_error.h"
#include "support/compress.h"
#include "support/packed_formats.h"

namespace redfinch {
namespace {

std::vector<std::string> LinesOf(LineReader& reader) {
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.Next(line))
    lines.emplace_back(line);
  // The end of the file is final: later calls fail too and leave the view alone.
  const std::string_view before = "untouched";
  line = before;
  EXPECT_FALSE(reader.Next(line));
  EXPECT_EQ(line.data(), before.data());
  return lines;
}

struct LineCase {
  const char* name;
  std::string text;
  std::vector<std::string> lines;
};

const std::vector<LineCase>& LineCases() {
  static const std::vector<LineCase> cases = {
      {"two lines", "a\nb", {"a", "b"}},
      {"final line feed starts no line", "a\nb\n", {"a", "b"}},
      {"empty last line", "a\nb\n\n", {"a", "b", ""}},
      {"one line feed", "\n", {""}},
      {"empty file", "", {}},
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"CR LF without text", "\r\n\r\n", {"", ""}},
      {"CR alone stays", "a\rb\nc", {"a\rb", "c"}},
      {"CR at end of file stays", "a\r\nb\r", {"a", "b\r"}},
      {"only CR", "\r", {"\r"}},
      {"two CRs before LF", "a\r\r\n", {"a\r"}},
      {"NUL is an ordinary byte here", std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
      {"longer lines", "1 3:1 17:0.5 4:1\n-1 2:1\n\n1\n", {"1 3:1 17:0.5 4:1", "-1 2:1", "", "1"}},
  };
  return cases;
}

// A line the reader is shown is passed over only when it is the next line and ends in a line
// feed; otherwise nothing is read, and Next hands the line out. Either way the lines come in order.
TEST(LineReaderTest, SkipsTheNextLineOnlyWhenItIsTheOneShown) {
  for (const LineCase& c : LineCases()) {
    for (std::size_t blockSize : {1, 2, 3, 7, 1 << 20}) {
      LineReader reader = LineReader::FromText(c.text, blockSize);
      std::size_t skipped = 0;
      for (std::size_t k = 0; k < c.lines.size(); ++k) {
        const std::string& expected = c.lines[k];
        char shown[64] = {};
        const auto show = [&](const std::string& text) {
          std::fill(std::begin(shown), std::end(shown), '\0');
          text.copy(shown, 62);
          shown[std::min<std::size_t>(text.size(), 62)] = '\n';
          return reader.SkipIfNext(shown, std::min<std::size_t>(text.size(), 62) + 1);
        };
        // Another line, or the line without its last byte, is never taken for it.
        EXPECT_FALSE(show(expected + "x")) << c.name << ", line " << k;
        if (!expected.empty()) {
          EXPECT_FALSE(show(expected.substr(0, expected.size() - 1))) << c.name << ", line " << k;
        }
        if (k % 2 == 0 && show(expected)) {
          ++skipped;
          continue;
        }
        std::string_view line;
        ASSERT_TRUE(reader.Next(line)) << c.name << ", line " << k;
        EXPECT_EQ(line, expected) << c.name << ", line " << k;
      }
      std::string_view line;
      EXPECT_FALSE(reader.Next(line)) << c.name;
      // In one large block, once it is read, every line shown that ends in a plain line feed is
      // passed over (the first is shown before anything is read).
      if (blockSize == 1 << 20 && c.text.find('\r') == std::string::npos && !c.lines.empty() &&
          c.text.back() == '\n') {
        EXPECT_EQ(skipped, (c.lines.size() - 1) / 2) << c.name;
      }
    }
  }
}

TEST(LineReaderTest, SplitsTextIntoLinesAtEveryBlockSize) {
  for (const LineCase& c : LineCases()) {
    for (std::size_t blockSize : {1, 2, 3, 4, 5, 6, 7, 16, 1 << 20}) {
      LineReader reader = LineReader::FromText(c.text, blockSize);
      EXPECT_EQ(LinesOf(reader), c.lines) << c.name << ", block size " << blockSize;
    }
  }
}

TEST(LineReaderTest, ReadsFilesLikeText) {
  testing::ScratchDir dir;
  int file = 0;
  for (const LineCase& c : LineCases()) {
    LineReader reader(
        testing::AsInput(dir.Write("data" + std::to_string(++file) + ".txt", c.text)));
    ASSERT_TRUE(reader.IsOpen());
    EXPECT_EQ(LinesOf(reader), c.lines) << c.name;
  }
}

TEST(LineReaderTest, LineLongerThanTheBlockGrowsTheBuffer) {
  const std::string longLine(10000, 'x');
  const std::string text = "a\n" + longLine + "\r\nb\n" + longLine;
  for (std::size_t blockSize : {1, 7, 64, 4096}) {
    LineReader reader = LineReader::FromText(text, blockSize);
    EXPECT_EQ(LinesOf(reader), (std::vector<std::string>{"a", longLine, "b", longLine}))
        << "block size " << blockSize;
  }
}

TEST(LineReaderTest, CRLFSplitAcrossBlocks) {
  // With a block of 2 the CR ends one block and the LF starts the next.
  LineReader reader = LineReader::FromText("a\r\nbc\r\n", 2);
  EXPECT_EQ(LinesOf(reader), (std::vector<std::string>{"a", "bc"}));
}

// The word-at-a-time parsers read past a line: the padding must be there, and the byte after a
// line must not continue a number, even after a last line without a line feed.
TEST(LineReaderTest, ByteAfterEveryLineIsNotADigit) {
  for (std::size_t blockSize : {1, 3, 1 << 20}) {
    LineReader reader = LineReader::FromText("1 12\n2 34\r\n5 678", blockSize);
    std::string_view line;
    int lines = 0;
    while (reader.Next(line)) {
      ++lines;
      const char after = line.data()[line.size()];
      EXPECT_FALSE(after >= '0' && after <= '9') << "line " << lines;
      // Every padding byte is readable: the sanitizer build checks this copy.
      const std::string padding(line.data() + line.size(), LineReader::kPadding);
    }
    EXPECT_EQ(lines, 3);
  }
}

TEST(LineReaderTest, MissingFileIsNotOpenAndHasNoLines) {
  testing::ScratchDir dir;
  LineReader reader(testing::AsInput(dir.Path("missing.txt")));
  EXPECT_FALSE(reader.IsOpen());
  std::string_view line;
  EXPECT_FALSE(reader.Next(line));
}

TEST(LineReaderTest, ReadErrorStops) {
  testing::ScratchDir dir;
  const std::string name = dir.Path("");
  EXPECT_EXIT(testing::AsProgram([&] {
                LineReader reader(testing::AsInput(name));
                std::string_view line;
                reader.Next(line);
              }),
              ::testing::ExitedWithCode(1), "^Error:Couldn't read file \\(.*\\)\\.\n$");
}

TEST(LineReaderTest, BlocksCoverTheWholeFile) {
  const std::string text = "abc\ndefgh\n\nij";
  LineReader reader = LineReader::FromText(text, 3);
  std::string joined;
  for (std::string_view block = reader.NextBlock(); !block.empty(); block = reader.NextBlock()) {
    joined += block;
  }
  EXPECT_EQ(joined, text);
}

using testing::Packing;
constexpr Packing kPackings[] = {Packing::kGzip, Packing::kZstd, Packing::kBzip2, Packing::kXz};

// Every line case, packed in each format, one stream or two (the second may be empty), read at
// block sizes that put the decoded blocks' ends everywhere in the lines: the lines of the text.
TEST(LineReaderTest, CompressedFilesGiveTheLinesOfTheirText) {
  testing::ScratchDir dir;
  int file = 0;
  for (const LineCase& c : LineCases()) {
    for (const Packing packing : kPackings) {
      const std::string packings[] = {
          testing::Compress(packing, c.text),
          testing::CompressInTwo(packing, c.text, c.text.size() / 2),
          testing::CompressInTwo(packing, c.text, c.text.size()),
      };
      for (const std::string& packed : packings) {
        const std::string name = dir.Write("data" + std::to_string(++file), packed);
        for (std::size_t blockSize : {1, 2, 3, 7, 1 << 20}) {
          LineReader reader(testing::AsInput(name), blockSize);
          ASSERT_TRUE(reader.IsOpen());
          EXPECT_EQ(LinesOf(reader), c.lines)
              << c.name << ", " << testing::EndingOf(packing) << ", block size " << blockSize;
          EXPECT_EQ(reader.FileBytesRead(), static_cast<std::int64_t>(packed.size()));
        }
      }
    }
  }
}

// Long lines across many decoded blocks, and the blocks of the counting passes.
TEST(LineReaderTest, CompressedFilesCrossManyBlocks) {
  testing::ScratchDir dir;
  std::string text;
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    lines.push_back(std::to_string(i) + std::string(static_cast<std::size_t>(i * 37 % 500), 'x'));
    text += lines.back() + (i % 3 == 0 ? "\r\n" : "\n");
  }
  for (const Packing packing : kPackings) {
    const std::string name =
        dir.Write("data", testing::CompressInTwo(packing, text, text.size() / 3));
    for (std::size_t blockSize : {5, 64, 4096}) {
      LineReader reader(testing::AsInput(name), blockSize);
      EXPECT_EQ(LinesOf(reader), lines) << testing::EndingOf(packing) << ", " << blockSize;
      LineReader blocks(testing::AsInput(name), blockSize);
      std::string joined;
      for (std::string_view block = blocks.NextBlock(); !block.empty(); block = blocks.NextBlock())
        joined += block;
      EXPECT_EQ(joined, text) << testing::EndingOf(packing) << ", " << blockSize;
    }
  }
}

// A stream that ends where a decoded block fills, read in raw blocks that end anywhere around the
// next stream's start: the decoders that read ahead must hand back what belongs to the next one.
TEST(LineReaderTest, StreamEndsOnEveryBlockBoundary) {
  testing::ScratchDir dir;
  for (const Packing packing : kPackings) {
    for (std::size_t blockSize = 8; blockSize <= 72; ++blockSize) {
      // The first stream's text is three decoded blocks exactly.
      std::string first;
      std::vector<std::string> lines;
      while (first.size() < 3 * blockSize) {
        // Lines of up to 9 bytes, the last cut to end the text right at its end.
        const std::size_t room = 3 * blockSize - first.size();
        std::string line(std::min<std::size_t>(room - 1, 9), 'x');
        if (!line.empty()) line.front() = static_cast<char>('0' + lines.size() % 10);
        first.append(line).push_back('\n');
        lines.push_back(line);
      }
      const std::string second = "1 2:1\n-1 3:1\n";
      lines.insert(lines.end(), {"1 2:1", "-1 3:1"});
      const std::string name =
          dir.Write("data", testing::Compress(packing, first) + testing::Compress(packing, second));
      LineReader reader(testing::AsInput(name), blockSize);
      EXPECT_EQ(LinesOf(reader), lines) << testing::EndingOf(packing) << ", " << blockSize;
    }
  }
}

// A reader dropped before the end stops its decoder, wherever that is.
TEST(LineReaderTest, CompressedReaderLeftEarlyEnds) {
  testing::ScratchDir dir;
  const std::string text(100000, '\n');
  const std::string name = dir.Write("data", testing::Compress(Packing::kZstd, text));
  for (std::size_t blockSize : {1, 64, 1 << 20}) {
    LineReader reader(testing::AsInput(name), blockSize);
    std::string_view line;
    EXPECT_TRUE(reader.Next(line));
  }
  LineReader unread(testing::AsInput(name));
}

// Only the whole of a compressed file can be read: a part's reader does not open.
TEST(LineReaderTest, PartOfACompressedFileDoesNotOpen) {
  testing::ScratchDir dir;
  const std::string name = dir.Write("data", testing::Compress(Packing::kGzip, "1 2:1\n-1 3:1\n"));
  EXPECT_FALSE(LineReader(testing::AsInput(name), FilePart{4, -1}).IsOpen());
  EXPECT_FALSE(LineReader(testing::AsInput(name), FilePart{0, 8}).IsOpen());
  EXPECT_TRUE(LineReader(testing::AsInput(name), FilePart{0, -1}).IsOpen());
}

TEST(LineReaderTest, DamagedCompressedFileStops) {
  testing::ScratchDir dir;
  const std::string text = "1 2:1\n-1 3:1\n1 4:1\n";
  for (const Packing packing : kPackings) {
    const std::string packed = testing::Compress(packing, text);
    // Seven zero bytes: xz takes padding in fours after a stream, as its format allows.
    const std::string damaged[] = {packed.substr(0, packed.size() - 1), packed + "x",
                                   packed + std::string(7, '\0'), packed.substr(0, 6)};
    for (const std::string& bytes : damaged) {
      const std::string name = dir.Write("damaged", bytes);
      for (std::size_t blockSize : {1, 1 << 20}) {
        EXPECT_EXIT(testing::AsProgram([&] {
                      LineReader reader(testing::AsInput(name), blockSize);
                      std::string_view line;
                      while (reader.Next(line)) {
                      }
                    }),
                    ::testing::ExitedWithCode(1), "^Error:Couldn't read file \\(.*damaged\\)\\.\n$")
            << testing::EndingOf(packing) << ", " << bytes.size() << " bytes";
      }
    }
  }
}

// A stop met on the decoding thread (here by the raw read) is not the end of the stream: Take
// hands on the bytes decoded before it and then throws it, message and all, on the reader's
// thread.
TEST(DecodedInputTest, AStopOnTheDecodingThreadReachesTake) {
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text += std::to_string(i) + " 1:1\n";
  constexpr std::size_t kChunk = 64;  // raw bytes a read gives
  for (const auto& f : testing::kEveryFormat) {
    const std::string packed = testing::Compress(f.packing, text);
    // Reads before the stop: none, or some, which the blocks decoded from them keep.
    for (const std::size_t readsBeforeStop : {std::size_t{0}, packed.size() / kChunk / 2}) {
      std::size_t at = 0;
      std::size_t reads = 0;
      CDecodedInput input(
          f.format, "",
          [&](char* destination, std::size_t capacity) -> std::ptrdiff_t {
            if (reads++ == readsBeforeStop) FatalError("stopped while reading");
            const std::size_t n = std::min({capacity, kChunk, packed.size() - at});
            std::copy_n(packed.data() + at, n, destination);
            at += n;
            return static_cast<std::ptrdiff_t>(n);
          },
          256);
      std::string decoded;
      char block[100];
      try {
        for (std::ptrdiff_t n = input.Take(block, sizeof block); n > 0;
             n = input.Take(block, sizeof block)) {
          decoded.append(block, static_cast<std::size_t>(n));
        }
        ADD_FAILURE() << testing::EndingOf(f.packing) << ": no stop";
      } catch (const StopRequest& stop) {
        EXPECT_EQ(stop.message(), "stopped while reading") << testing::EndingOf(f.packing);
      }
      EXPECT_EQ(text.compare(0, decoded.size(), decoded), 0) << testing::EndingOf(f.packing);
      EXPECT_LT(decoded.size(), text.size()) << testing::EndingOf(f.packing);
    }
  }
}

TEST(LineReaderTest, PlainFileCountsTheBytesTaken) {
  testing::ScratchDir dir;
  const std::string text = "1 2:1\n-1 3:1\n1 4:1";
  LineReader reader(testing::AsInput(dir.Write("plain", text)), 4);
  EXPECT_EQ(reader.FileBytesRead(), 0);
  EXPECT_EQ(LinesOf(reader).size(), 3U);
  EXPECT_EQ(reader.FileBytesRead(), static_cast<std::int64_t>(text.size()));
}

}  // namespace
}  // namespace redfinch
