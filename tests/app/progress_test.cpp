// The progress bar: its text, and how it shares the console with the tee log and FatalError. The
// drawing cases run in a forked child whose standard error is its standard output, so that the
// order of the bar and the other text is seen as a terminal would show it.
#include "output/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "data/line_reader.h"
#include "data/scratch_dir.h"
#include "output/fatal_error.h"
#include "output/settings.h"
#include "output/tee_log.h"

namespace redfinch {
namespace {

TEST(ProgressText, ShowsThePassItsShareRateAndTimes) {
  const struct {
    const char* name;
    std::int64_t done;
    std::int64_t total;
    std::int64_t elapsedMs;
    int width;
    const char* expected;
  } cases[] = {
      {"scanning", 42000000, 100000000, 2000, 80,
       "scanning  42% [###########................]  21.0 MB/s  0:02 elapsed  0:02 left"},
      // Nothing read yet: no time left can be told.
      {"training", 0, 100, 0, 62, "training   0% [..........]  0.0 MB/s  0:00 elapsed  -:-- left"},
      // A pass that reads more than it expected stays at 100%.
      {"fold 3 of 10", 300, 200, 1000, 70,
       "fold 3 of 10 100% [##############]  0.0 MB/s  0:01 elapsed  0:00 left"},
      // A pipe: the bytes read instead of a share.
      {"scoring", 12500000, 0, 2000, 80, "scoring  12.5 MB  6.2 MB/s  0:02 elapsed"},
      {"scoring", 1000000, 0, 3723000, 80, "scoring  1.0 MB  0.0 MB/s  1:02:03 elapsed"},
      // Too narrow for a bar, then for everything: cut to the width less one column.
      {"scanning", 50, 100, 10000, 50, "scanning  50%  0.0 MB/s  0:10 elapsed  0:10 left"},
      {"scanning", 50, 100, 10000, 20, "scanning  50%  0.0 "},
      {"scanning", 50, 100, 10000, 1, ""},
      {"scanning", 50, 100, 10000, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressText(c.name, c.done, c.total, c.elapsedMs, c.width), c.expected)
        << c.name << " " << c.width;
  }
}

TEST(ProgressText, NeverFillsTheLastColumn) {
  for (int width = 2; width <= 200; ++width) {
    const std::string text = ProgressText("counting lines", 123456789, 987654321, 65432, width);
    EXPECT_LE(text.size(), static_cast<std::size_t>(width - 1)) << width;
  }
}

constexpr const char* kErase = "\r\033[K";

// Waits (at most 10 s) until standard output, a file, holds text.
bool WaitForOutput(const std::string& outputPath, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(outputPath, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (written.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The path of the child's standard output, which its standard error now goes to as well.
std::string MergeStandardError() {
  ::dup2(STDOUT_FILENO, STDERR_FILENO);
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", STDOUT_FILENO);
  char path[4096] = {};
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

TEST(ProgressBar, CountsTheReadersBytesAndGivesWayToOtherOutput) {
  const testing::ScratchDir dir;
  const std::string data = dir.Write("data.txt", std::string(300000, 'x') + "\n");
  const testing::ChildOutput run = testing::RunInChild(dir, [&] {
    const std::string output = MergeStandardError();
    SetSettings({.progressBar = true});
    {
      const CProgressPass pass("reading", 300001, 0);
      LineReader reader(testing::AsInput(data));
      std::string_view line;
      while (reader.Next(line)) {
      }
      // Bytes read by a helper of the pass do not count.
      LineReader helper(testing::AsInput(data));
      helper.LeaveOutOfProgress();
      while (!helper.NextBlock().empty()) {
      }
      if (!WaitForOutput(output, "reading 100%")) std::_Exit(3);
      CTeeLog().Open().Write("a line\n").Close();
    }
    CTeeLog().Open().Write("after the pass\n").Close();
  });
  EXPECT_EQ(run.exitStatus, 0);
  const std::string& out = run.out;
  EXPECT_EQ(out.rfind("\rreading ", 0), 0u) << out;
  EXPECT_NE(out.find("\rreading 100% ["), std::string::npos) << out;
  // The bar is erased right before the line, and once more when the pass ends if it was drawn
  // again; nothing of it is left before the text after the pass.
  const std::size_t line = out.find("a line\n");
  ASSERT_NE(line, std::string::npos) << out;
  EXPECT_EQ(out.substr(line - 4, 4), kErase);
  const std::string end = out.substr(line + 7);
  EXPECT_TRUE(end == "after the pass\n" ||
              end.find(std::string(kErase) + "after the pass\n") != std::string::npos)
      << end;
}

TEST(ProgressBar, FatalErrorErasesItAndStopsItsThread) {
  const testing::ScratchDir dir;
  const testing::ChildOutput run = testing::RunInChild(dir, [] {
    const std::string output = MergeStandardError();
    SetSettings({.progressBar = true});
    const CProgressPass pass("scanning", 0, 0);
    if (!WaitForOutput(output, "scanning  0.0 MB")) std::_Exit(3);
    FatalError("stopped");
  });
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out.rfind("\rscanning  0.0 MB", 0), 0u) << run.out;
  const std::string end = std::string(kErase) + "Error:stopped\n";
  ASSERT_GE(run.out.size(), end.size());
  EXPECT_EQ(run.out.substr(run.out.size() - end.size()), end) << run.out;
}

TEST(ProgressBar, DrawsNothingWhenOff) {
  const testing::ScratchDir dir;
  const testing::ChildOutput run = testing::RunInChild(dir, [] {
    MergeStandardError();
    SetSettings({.progressBar = false});
    const CProgressPass pass("scanning", 100, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CTeeLog().Open().Write("text\n").Close();
  });
  EXPECT_EQ(run.out, "text\n");
}

}  // namespace
}  // namespace redfinch
