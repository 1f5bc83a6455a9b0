#include "data/data_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "app/output/clock.h"
#include "app/output/fatal_error.h"
#include "app/output/tee_log.h"
#include "data/sparse_line.h"

namespace redfinch {

bool FileCanBeOpened(const std::string& fileName) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const bool readable = ::fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode);
  ::close(fd);
  return readable;
}

std::int64_t CountLines(const std::string& fileName) {
  LineReader reader(fileName);
  if (!reader.IsOpen()) FatalError("File not found (" + fileName + ").\n");
  std::int64_t lineFeeds = 0;
  char lastByte = '\n';
  for (std::string_view block = reader.NextBlock(); !block.empty(); block = reader.NextBlock()) {
    lineFeeds += std::count(block.begin(), block.end(), '\n');
    lastByte = block.back();
  }
  return lineFeeds + (lastByte != '\n' ? 1 : 0);
}

namespace {

// The largest index the scan reads from one line: every token after the first, through atoi.
std::int32_t LargestIndexOfLine(std::string_view line, std::int32_t largest) {
  line = UpToNul(line);
  const char* p = static_cast<const char*>(std::memchr(line.data(), ' ', line.size()));
  if (p == nullptr) return largest;
  const char* const end = line.data() + line.size();
  while (p != end) {
    ++p;
    const char* tokenEnd =
        static_cast<const char*>(std::memchr(p, ' ', static_cast<std::size_t>(end - p)));
    if (tokenEnd == nullptr) tokenEnd = end;
    // atoi stops at the ':' by itself, so the whole token can be handed over.
    largest = std::max(largest, ParseInt(p, tokenEnd).value);
    p = tokenEnd;
  }
  return largest;
}

void WriteProgress(std::int64_t line, std::int64_t lineCount, std::int64_t elapsedMs) {
  const std::int64_t total = 3 * lineCount;
  float estimate = static_cast<float>(elapsedMs) / 1000.0f;
  estimate = estimate / static_cast<float>(line);
  estimate = estimate * static_cast<float>(total - line);
  CTeeLog log;
  log.Open().Write("Time ").Write(line).Write("/").Write(total).Write(":").Write(estimate);
  log.Write("s\n").Close();
}

}  // namespace

std::int64_t ScanDimension(const std::string& fileName, std::int64_t lineCount,
                           MillisecondClock clock) {
  if (clock == nullptr) clock = &MonotonicMilliseconds;
  const std::int64_t start = clock();
  std::int64_t lastReport = start;
  LineReader reader(fileName);
  std::int32_t largest = 0;
  std::string_view line;
  for (std::int64_t i = 0; i < lineCount; ++i) {
    if (!reader.Next(line)) break;
    largest = LargestIndexOfLine(line, largest);
    const std::int64_t now = clock();
    if ((now - lastReport) / 1000 > 5) {
      WriteProgress(i, lineCount, now - start);
      lastReport = now;
    }
  }
  return static_cast<std::int64_t>(largest) + 1;
}

}  // namespace redfinch
