// A training file that changes between the passes of a run: the line count of the first pass
// would divide the prior of a model counted on other lines, so the run stops instead.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "data/data_scan.h"
#include "data/input_files.h"
#include "data/scratch_dir.h"
#include "model/classifier.h"

namespace redfinch {
namespace {

using testing::ScratchDir;

std::string Lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += i % 2 == 0 ? "1 0:1 2:1\n" : "-1 1:1\n";
  return text;
}

TEST(ChangedFile, LaterPassStopsWithTheReadError) {
  const struct {
    const char* what;
    std::function<void(const ScratchDir&, const std::string&)> change;
  } cases[] = {
      {"cut to half",
       [](const ScratchDir& dir, const std::string&) { dir.Write("d", Lines(200)); }},
      {"grown", [](const ScratchDir& dir, const std::string&) { dir.Write("d", Lines(401)); }},
      {"replaced by a file of the same size",
       [](const ScratchDir& dir, const std::string& path) {
         const std::string other = dir.Write("e", Lines(400));
         ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    const ScratchDir dir;
    const std::string path = dir.Write("d", Lines(400));
    const testing::ChildOutput output = testing::RunInChild(dir, [&] {
      const std::string file = FileToRead(path);
      const std::int64_t lineCount = CountLines(file);
      const std::int64_t dimension = ScanDimension(file, lineCount);
      c.change(dir, path);
      CSparrowhawk model;
      static_cast<IClassifier&>(model).Train(file, lineCount, dimension);
    });
    EXPECT_EQ(output.exitStatus, 1) << c.what;
    EXPECT_EQ(output.err, "Error:Couldn't read file (" + path + ").\n") << c.what;
  }
}

TEST(ChangedFile, LineCountThatDiffersStops) {
  const ScratchDir dir;
  const std::string path = dir.Write("d", Lines(10));
  const testing::ChildOutput output = testing::RunInChild(dir, [&] {
    const std::string file = FileToRead(path);
    CheckKeptLineCount(file, CountLines(file));
    CheckKeptLineCount(file, 9);
  });
  EXPECT_EQ(output.exitStatus, 1);
  EXPECT_EQ(output.err, "Error:Couldn't read file (" + path + ").\n");
}

}  // namespace
}  // namespace redfinch
