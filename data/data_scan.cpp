#include "data/data_scan.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "data/file_parts.h"
#include "data/input_file.h"
#include "data/line_reader.h"
#include "data/token_walk.h"
#include "output/clock.h"
#include "output/fatal_error.h"
#include "output/tee_log.h"

namespace redfinch {

std::int64_t CountLineFeeds(const char* p, std::size_t size) {
  // Byte counters of 16 lanes are summed into the total before they can wrap.
  std::int64_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
  const __m128i lineFeed = _mm_set1_epi8('\n');
  const auto equal = [&](std::size_t at) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)), lineFeed);
  };
  while (size - i >= 64) {
    const std::size_t stop = i + std::min<std::size_t>((size - i) / 64, 255) * 64;
    __m128i lanes = _mm_setzero_si128();
    for (; i < stop; i += 64) {
      const __m128i sum = _mm_add_epi8(_mm_add_epi8(equal(i), equal(i + 16)),
                                       _mm_add_epi8(equal(i + 32), equal(i + 48)));
      lanes = _mm_sub_epi8(lanes, sum);  // each match is -1
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
  }
#endif
  for (; i < size; ++i) {
    count += p[i] == '\n';
  }
  return count;
}

namespace {

// Raises largest to the indices the scan reads from one line: every token after the first,
// through atoi. Tokens of up to 7 digits are only compared (by their keys, in largestKey); the
// reader's padding lets the word reads run past the line, and the byte after a line ends a run.
void ScanLine(std::string_view line, std::uint64_t& largestKey, std::int32_t& largest) {
  const char* const end = line.data() + line.size();
  token_walk::ForEachTokenAfterLabel<true>(line.data(), end, [&](const char* token) {
    const token_walk::DigitRun run = token_walk::ReadDigitRun(token);
    if (run.IsShort()) [[likely]] {
      largestKey = std::max(largestKey, token_walk::ShortRunKey(run));
    } else if (run.IsFull() && !token_walk::IsDigit(token[8])) {
      largest = std::max(largest, static_cast<std::int32_t>(token_walk::FullRunValue(run)));
    } else {
      largest = std::max(largest, ParseInt(token, token_walk::TokenEnd(token, end)).value);
    }
  });
}

}  // namespace

CScanProgress::CScanProgress(MillisecondClock clock, std::int64_t lineCount, std::size_t parts)
    : clock_(clock), lineCount_(lineCount), progress_(parts) {
  start_ = clock_();
  lastReport_ = start_;
}

void CScanProgress::Check() {
  const std::int64_t now = clock_();
  if ((now - lastReport_) / 1000 <= 5) return;
  std::int64_t done = 0;
  for (const PartProgress& part : progress_)
    done += part.lines.load(std::memory_order_relaxed);
  if (done == 0) return;
  // Numbered from 0, as the scan numbers the line it has just read.
  WriteScanProgress(done - 1, lineCount_, now - start_);
  lastReport_ = now;
}

void WriteScanProgress(std::int64_t line, std::int64_t lineCount, std::int64_t elapsedMs) {
  const std::int64_t total = 3 * lineCount;
  float estimate = static_cast<float>(elapsedMs) / 1000.0f;
  estimate = estimate / static_cast<float>(line);
  estimate = estimate * static_cast<float>(total - line);
  CTeeLog log;
  log.Open().Write("Time ").Write(line).Write("/").Write(total).Write(":").Write(estimate);
  log.Write("s\n").Close();
}

bool FileCanBeOpened(const InputFile& input) {
  return input.info.opens && !input.info.directory;
}

FileLayout LayOutFile(const InputFile& input, std::size_t parts, FilePart within) {
  FileLayout layout;
  layout.parts = SplitFile(input, parts, within);
  const std::size_t count = layout.parts.size();
  // Every part counts its own line feeds; only the file's very last byte decides on one more.
  std::vector<std::int64_t> lineFeeds(count, 0);
  std::vector<char> lastBytes(count, '\n');  // of the parts that have bytes
  std::vector<LineReader> readers = OpenParts(input, layout.parts);
  RunParts(count, [&](std::size_t j) {
    LineReader& reader = readers[j];
    for (std::string_view block = reader.NextBlock(); !block.empty(); block = reader.NextBlock()) {
      lineFeeds[j] += CountLineFeeds(block.data(), block.size());
      lastBytes[j] = block.back();
    }
  });
  std::int64_t lines = 0;
  char lastByte = '\n';
  for (std::size_t j = 0; j < count; ++j) {
    layout.firstLines.push_back(lines);
    lines += lineFeeds[j];
    // Only the last part can end without a line feed; an empty one has kept '\n'.
    if (lineFeeds[j] > 0 || lastBytes[j] != '\n') lastByte = lastBytes[j];
  }
  layout.lineCount = lines + (lastByte != '\n' ? 1 : 0);
  return layout;
}

FileLayout LayOutLines(const InputFile& input) {
  if (!input.info.opens) FatalError(FileNotFound(input.shownName));
  return LayOutFile(input, PartCountFor(input));
}

std::int64_t CountLines(const InputFile& input) {
  return LayOutLines(input).lineCount;
}

std::int64_t ScanDimension(const InputFile& input, std::int64_t lineCount, MillisecondClock clock) {
  if (clock == nullptr) clock = &MonotonicMilliseconds;
  const std::int64_t start = clock();
  std::int64_t lastReport = start;
  LineReader reader(input);
  std::int32_t largest = 0;
  std::uint64_t largestKey = 0;
  std::string_view line;
  for (std::int64_t i = 0; i < lineCount; ++i) {
    if (!reader.Next(line)) break;
    ScanLine(line, largestKey, largest);
    const std::int64_t now = clock();
    if ((now - lastReport) / 1000 > 5) {
      WriteScanProgress(i, lineCount, now - start);
      lastReport = now;
    }
  }
  largest = std::max(largest, token_walk::KeyValue(largestKey));
  return static_cast<std::int64_t>(largest) + 1;
}

namespace {

// What the scan of one part found; on cache lines of its own.
struct alignas(64) PartScan {
  std::uint64_t largestKey = 0;
  std::int32_t largest = 0;
};

}  // namespace

std::int64_t ScanDimension(const InputFile& input, const FileLayout& layout,
                           MillisecondClock clock) {
  if (clock == nullptr) clock = &MonotonicMilliseconds;
  const std::size_t count = layout.parts.size();
  std::vector<PartScan> scans(count);
  CScanProgress progress(clock, layout.lineCount, count);
  std::vector<LineReader> readers = OpenParts(input, layout.parts);
  RunParts(
      count,
      [&](std::size_t j) {
        PartScan& scan = scans[j];
        const std::int64_t lines = layout.lineCount - layout.firstLines[j];
        std::string_view line;
        for (std::int64_t i = 0; i < lines; ++i) {
          if (!readers[j].Next(line)) break;
          ScanLine(line, scan.largestKey, scan.largest);
          progress.LineDone(j, i + 1);
        }
      },
      [&] { progress.Waiting(); });
  std::int32_t largest = 0;
  for (const PartScan& scan : scans)
    largest = std::max({largest, scan.largest, token_walk::KeyValue(scan.largestKey)});
  return static_cast<std::int64_t>(largest) + 1;
}

}  // namespace redfinch
