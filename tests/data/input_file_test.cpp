/*
 * Checks how InputFileFor prepares an input for each kind of reading: whether the bytes are copied
 * to a spool, whether an identity is kept to notice changes, and which name is shown. A table of
 * regular, compressed, piped, missing and directory inputs covers the choices. A second test
 * alters a spool between its creation and its counting and expects the program to stop. Pipes
 * stand in for streams, and TMPDIR steers the spools into a scratch folder that is removed
 * afterwards.
 */
#include "data/input_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "data/data_scan.h"
#include "data/scratch_dir.h"
#include "support/compress.h"

namespace redfinch {
namespace {

using testing::ScratchDir;

// A pipe that holds text, its writer closed, named by its read end: a stream a look reads once.
class FilledPipe {
 public:
  explicit FilledPipe(const std::string& text) {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
    // Nothing reads the pipe yet, so text must fit in the pipe's buffer or this write would block
    // forever.
    if (::write(fds_[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("write failed");
    }
    ::close(fds_[1]);
  }
  ~FilledPipe() { ::close(fds_[0]); }
  FilledPipe(const FilledPipe&) = delete;
  FilledPipe& operator=(const FilledPipe&) = delete;

  // The name works only while this object lives, since it refers to the open descriptor.
  std::string Name() const { return "/dev/fd/" + std::to_string(fds_[0]); }

 private:
  int fds_[2] = {-1, -1};
};

// Spools go to the scratch folder while it lives.
class SpoolsIn {
 public:
  // Build the ScratchDir first: it picks its own place from the temporary directory in force
  // before this change.
  explicit SpoolsIn(const ScratchDir& dir) { ::setenv("TMPDIR", dir.Path("").c_str(), 1); }
  ~SpoolsIn() { ::unsetenv("TMPDIR"); }
  SpoolsIn(const SpoolsIn&) = delete;
  SpoolsIn& operator=(const SpoolsIn&) = delete;
};

const char kText[] = "1 0:1\n-1 1:1\n1 2:1\n";

TEST(InputFileTest, SpoolsStreamsAndWatchesFilesAsTheReadingAsks) {
  const ScratchDir dir;
  const SpoolsIn spools(dir);
  const std::string plain = dir.Write("d.txt", kText);
  const std::string packed = dir.Write("d.zst", testing::Compress(testing::Packing::kZstd, kText));
  std::filesystem::create_directory(dir.Path("folder"));
  // One pipe for each row, because a reading that spools drains its pipe.
  const FilledPipe pipes[3] = {FilledPipe(kText), FilledPipe(kText), FilledPipe(kText)};
  const struct {
    const char* what;
    std::string name;
    Reading reading;
    bool spooled;
    bool watched;
  } cases[] = {
      {"a regular file in passes", plain, Reading::kInPasses, false, true},
      {"a regular file once", plain, Reading::kOnce, false, true},
      {"a regular file as found", plain, Reading::kAsFound, false, false},
      {"a compressed file in passes", packed, Reading::kInPasses, false, true},
      {"a compressed file as found", packed, Reading::kAsFound, false, false},
      {"a pipe in passes", pipes[0].Name(), Reading::kInPasses, true, true},
      {"a pipe once", pipes[1].Name(), Reading::kOnce, false, false},
      {"a pipe as found", pipes[2].Name(), Reading::kAsFound, false, false},
      {"a missing file", dir.Path("missing.txt"), Reading::kInPasses, false, false},
      {"a directory", dir.Path("folder"), Reading::kInPasses, false, false},
  };
  for (const auto& c : cases) {
    const InputFile input = InputFileFor(c.name, c.reading);
    EXPECT_EQ(input.shownName, c.name) << c.what;
    EXPECT_EQ(input.path != c.name, c.spooled) << c.what;
    EXPECT_EQ(input.identity.has_value(), c.watched) << c.what;
    // No lines have been counted yet, so CountLines below has to read the spool itself.
    EXPECT_FALSE(input.lineCount.has_value()) << c.what;
    // A spool holds every byte of the stream, and is a file the passes can cut into parts.
    if (c.spooled) {
      EXPECT_TRUE(input.info.regular) << c.what;
      EXPECT_EQ(CountLines(input), 3) << c.what;
    }
  }
}

// The spool is watched as a regular file is, and the messages give the stream's name.
TEST(InputFileTest, ChangedSpoolStopsWithTheStreamsName) {
  const ScratchDir dir;
  const SpoolsIn spools(dir);
  const FilledPipe pipe(kText);
  const testing::ChildOutput output = testing::RunInChild(dir, [&] {
    const InputFile input = InputFileFor(pipe.Name(), Reading::kInPasses);
    // The temporary stream closes at the end of this statement, so the spool has grown from 19 to
    // 26 bytes before CountLines opens it.
    std::ofstream(input.path, std::ios::app) << "-1 0:1\n";
    CountLines(input);
  });
  EXPECT_EQ(output.exitStatus, 1);
  EXPECT_EQ(output.err, "Error:Couldn't read file (" + pipe.Name() + ").\n");
}

}  // namespace
}  // namespace redfinch
