#include "data/file_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "data/scratch_dir.h"

namespace redfinch {
namespace {

using testing::ScratchDir;

TEST(ProbeFileTest, TellsWhatIsThere) {
  ScratchDir dir;
  dir.Write("data.txt", "1 3:1\n");
  dir.Write("empty.txt", "");
  dir.Write("data.zst", std::string("\x28\xb5\x2f\xfd", 4) + "rest");
  dir.Write("gz.txt", "\x1f");  // too short for gzip's magic
  std::filesystem::create_directory(dir.Path("folder"));
  ASSERT_EQ(::mkfifo(dir.Path("pipe").c_str(), 0644), 0);
  const struct {
    std::string name;
    FileInfo info;
  } cases[] = {
      {dir.Path("data.txt"), {.opens = true, .regular = true, .size = 6}},
      {dir.Path("empty.txt"), {.opens = true, .regular = true, .size = 0}},
      // A compressed file's size is not that of its text, and it cannot be cut into parts.
      {dir.Path("data.zst"), {.opens = true, .compressed = true}},
      {dir.Path("gz.txt"), {.opens = true, .regular = true, .size = 1}},
      {dir.Path("folder"), {.opens = true, .directory = true}},
      {dir.Path("missing.txt"), {}},
      {"", {}},
      {"/dev/null", {.opens = true}},
      // A pipe no one writes to: the probe must not wait for a writer.
      {dir.Path("pipe"), {.opens = true}},
  };
  for (const auto& c : cases) {
    const FileInfo info = ProbeFile(c.name);
    EXPECT_EQ(info.opens, c.info.opens) << c.name;
    EXPECT_EQ(info.directory, c.info.directory) << c.name;
    EXPECT_EQ(info.regular, c.info.regular) << c.name;
    EXPECT_EQ(info.compressed, c.info.compressed) << c.name;
    if (c.info.regular) {
      EXPECT_EQ(info.size, c.info.size) << c.name;
    }
  }
}

}  // namespace
}  // namespace redfinch
