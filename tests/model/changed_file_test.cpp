// A training file that changes between the passes of a run: the line count of the first pass
// would divide the prior of a model counted on other lines, so the run stops instead.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "data/data_scan.h"
#include "data/input_file.h"
#include "data/scratch_dir.h"
#include "model/classifier.h"
#include "support/compress.h"

namespace redfinch {
namespace {

using testing::ScratchDir;

std::string Lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += i % 2 == 0 ? "1 0:1 2:1\n" : "-1 1:1\n";
  return text;
}

// The file's bytes: the lines as they are, or compressed (a compressed file is watched alike).
std::string Content(int count, bool packed) {
  return packed ? testing::Compress(testing::Packing::kZstd, Lines(count)) : Lines(count);
}

TEST(ChangedFile, LaterPassStopsWithTheReadError) {
  const struct {
    const char* what;
    std::function<void(const ScratchDir&, const std::string&, bool)> change;
  } cases[] = {
      {"cut to half", [](const ScratchDir& dir, const std::string&,
                         bool packed) { dir.Write("d", Content(200, packed)); }},
      {"grown", [](const ScratchDir& dir, const std::string&,
                   bool packed) { dir.Write("d", Content(401, packed)); }},
      {"replaced by a file of the same size",
       [](const ScratchDir& dir, const std::string& path, bool packed) {
         const std::string other = dir.Write("e", Content(400, packed));
         ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    for (const bool packed : {false, true}) {
      const ScratchDir dir;
      const std::string path = dir.Write("d", Content(400, packed));
      const testing::ChildOutput output = testing::RunInChild(dir, [&] {
        const InputFile file = InputFileFor(path, Reading::kInPasses);
        const std::int64_t lineCount = CountLines(file);
        const std::int64_t dimension = ScanDimension(file, lineCount);
        c.change(dir, path, packed);
        CSparrowhawk model;
        static_cast<IClassifier&>(model).Train(file, lineCount, dimension);
      });
      EXPECT_EQ(output.exitStatus, 1) << c.what << (packed ? ", compressed" : "");
      EXPECT_EQ(output.err, "Error:Couldn't read file (" + path + ").\n") << c.what;
    }
  }
}

TEST(ChangedFile, LineCountThatDiffersStops) {
  const ScratchDir dir;
  const std::string path = dir.Write("d", Lines(10));
  const testing::ChildOutput output = testing::RunInChild(dir, [&] {
    InputFile file = InputFileFor(path, Reading::kInPasses);
    KeepLineCount(file, CountLines(file));
    KeepLineCount(file, 9);
  });
  EXPECT_EQ(output.exitStatus, 1);
  EXPECT_EQ(output.err, "Error:Couldn't read file (" + path + ").\n");
}

}  // namespace
}  // namespace redfinch
