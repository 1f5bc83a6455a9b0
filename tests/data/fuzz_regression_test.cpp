// Faults the fuzz targets under tests/fuzz found, each pinned by the smallest input that showed
// it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "data/data_scan.h"
#include "data/input_file.h"
#include "data/line_reader.h"

namespace redfinch {
namespace {

std::int64_t NoTime() {
  return 0;
}

// One-byte blocks: the buffer must still grow, or a line ends at its first byte.
TEST(FuzzRegression, OneByteBlocksReadWholeLines) {
  LineReader reader = LineReader::FromText("ab\r\ncd", 1);
  std::vector<std::string> lines;
  for (std::string_view line; reader.Next(line);)
    lines.emplace_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cd"}));
}

// An index of exactly eight digits went the way of the short ones and read as garbage.
TEST(FuzzRegression, EightDigitIndexScansAsItsValue) {
  std::string path = ::testing::TempDir() + "redfinch-scan-XXXXXX";
  const int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  const std::string data = "1 1: 2:1\n-1 3: 34444444:1\n1 0:1\n";
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
  EXPECT_EQ(ScanDimension(InputFileFor(path, Reading::kAsFound), 3, &NoTime), 34444445);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace redfinch
