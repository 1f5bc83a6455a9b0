/*
 * Runs the binary with the help and banner switches and compares its standard output, byte for
 * byte, with the texts that Expected loads. Two further tests start no run: they load the same
 * texts, split them with Lines and hold them to fixed line counts and lengths. A change to an
 * expected text therefore has to keep the layout as well as match the program.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace redfinch::e2e {
namespace {

// A screen switch wins over the mode it is given with: --train names no training file here, yet
// the run exits 0. With -i before --help the banner is printed.
TEST(Screens, HelpAndBannerAreExactAndTouchNothing) {
  const struct {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {{{"--help"}, "help.txt"},
               {{"-h"}, "help.txt"},
               {{"--traintest", "-q", "-h", "-v", "0"}, "help.txt"},
               {{"-i"}, "banner.txt"},
               {{"--train", "-i", "--help"}, "banner.txt"}};
  for (const auto& c : cases) {
    const Outcome run = RunWithFiles(c.args);
    EXPECT_EQ(run.result.exitStatus, 0);
    EXPECT_EQ(run.result.out, Expected(c.expected));
    EXPECT_EQ(run.result.err, "");
    EXPECT_FALSE(run.dir->Exists("test.txt"));
  }
}

// The lines of text without their line feeds; every line must end with one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Empty lines are kept: "a\n\nb\n" gives "a", "" and "b".
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // start stands just past the last line feed, so it equals the size only when nothing follows it;
  // an unterminated tail is reported and left out of the result.
  EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
  return lines;
}

// Guards the expected files themselves: the screens have a fixed layout whatever their wording.
TEST(Screens, BannerHasItsFixedLayout) {
  const std::vector<std::string> lines = Lines(Expected("banner.txt"));
  const std::size_t lengths[] = {38, 38, 38, 38, 0,  63, 63, 63, 63, 61,
                                 54, 0,  60, 61, 61, 61, 61, 61, 61};
  // Fatal, because the loop indexes lengths by line and the checks below use fixed line numbers.
  ASSERT_EQ(lines.size(), std::size(lengths));
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].size(), lengths[i]) << i;
  EXPECT_EQ(lines[1], "   /  \\`.    R E D   F I N C H        ");
  EXPECT_EQ(lines[8], std::string(63, ' '));
  EXPECT_EQ(lines[9].front(), '"');
  EXPECT_NE(lines[10].find("   \t\t\t\t"), std::string::npos);
  EXPECT_EQ(lines[12], "Questions, comments and suggestions should be directed to:  ");
  for (std::size_t i = 13; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(0, 2), "\t ") << i;
  EXPECT_EQ(lines.back().substr(2, 1), "<");
}

TEST(Screens, HelpHasItsFixedLayout) {
  const std::vector<std::string> lines = Lines(Expected("help.txt"));
  // Line lengths without the line feed; the usage line is followed by an empty line.
  const std::size_t lengths[] = {38, 0,  55, 38, 66, 55, 58, 21, 65, 57, 45, 25, 56,
                                 63, 52, 65, 30, 66, 74, 73, 62, 56, 52, 54, 61, 61};
  ASSERT_EQ(lines.size(), std::size(lengths));
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].size(), lengths[i]) << i;
  EXPECT_EQ(lines[0], "Usage: redfinch.exe --<mode> <options>");
}

}  // namespace
}  // namespace redfinch::e2e
