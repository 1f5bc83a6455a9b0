#include "data/file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "data/scratch_dir.h"

namespace redfinch {
namespace {

using testing::ScratchDir;

// Counts entries of any kind directly in the folder, so a temporary file left beside the target
// shows up as one too many.
std::size_t FilesIn(const ScratchDir& dir) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path(""))) {
    ++count;
  }
  return count;
}

// What the writer's durability calls were asked to do, in order.
std::vector<std::string> durabilityLog;

bool IsFolder(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
}

// Logs the size at the moment of the sync, which shows whether all buffered text had reached the
// file by then, and still performs the real sync.
int RecordingFsync(int fd) {
  struct stat info {};
  ::fstat(fd, &info);
  durabilityLog.push_back(S_ISDIR(info.st_mode) ? "sync folder"
                                                : "sync file of " + std::to_string(info.st_size));
  return ::fsync(fd);
}

int RecordingRename(const char* from, const char* to) {
  durabilityLog.push_back("rename");
  return ::rename(from, to);
}

// Fails for the file alone; a folder's sync goes through, so the test knows which step stopped the
// commit.
int FailingFileSync(int fd) {
  if (IsFolder(fd)) return ::fsync(fd);
  errno = EIO;
  return -1;
}

int FailingFolderSync(int fd) {
  if (!IsFolder(fd)) return ::fsync(fd);
  errno = EIO;
  return -1;
}

TEST(FileWriterTest, SyncsTheFileBeforeTheRenameAndTheFolderAfter) {
  ScratchDir dir;
  const std::string name = dir.Write("model.txt", "old");
  durabilityLog.clear();
  const DurabilityCalls real = SetDurabilityCalls({RecordingFsync, RecordingRename});
  {
    FileWriter writer(name, "Couldn't write model file.");
    writer.Write("new model");
    writer.Commit();
  }
  SetDurabilityCalls(real);
  // "new model" is 9 bytes, so a sync made before the buffer was flushed would log a smaller
  // number.
  EXPECT_EQ(durabilityLog, (std::vector<std::string>{"sync file of 9", "rename", "sync folder"}));
  EXPECT_EQ(dir.Read("model.txt"), "new model");
}

// Blocks written straight from where they lie, on another thread, come after what was buffered
// and before what follows; a file of many megabytes has the disk start on it as it goes, and is
// still synced whole before the rename.
TEST(FileWriterTest, BlocksComeInOrderWithTheBufferedText) {
  ScratchDir dir;
  const std::string name = dir.Path("model.txt");
  const std::string block(std::size_t{20} << 20, 'b');
  durabilityLog.clear();
  const DurabilityCalls real = SetDurabilityCalls({RecordingFsync, RecordingRename});
  {
    FileWriter writer(name, "Couldn't write model file.");
    writer.Write("head ");
    // Joining before the next Write keeps the writer in use by one thread at a time and fixes the
    // order of the text.
    std::thread([&] { writer.WriteBlock(block); }).join();
    writer.Write(" tail");
    writer.WriteBlock("");
    writer.Commit();
  }
  SetDurabilityCalls(real);
  // "head " and " tail" add 5 bytes each; the empty block adds none.
  const std::string size = std::to_string(block.size() + 10);
  EXPECT_EQ(durabilityLog,
            (std::vector<std::string>{"sync file of " + size, "rename", "sync folder"}));
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print 20 MiB of text.
  EXPECT_TRUE(dir.Read("model.txt") == "head " + block + " tail");
}

TEST(FileWriterTest, FailedSyncIsAWriteFailure) {
  struct Case {
    const char* name;
    int (*fsync)(int);
    const char* left;  // what the target holds after the failure
  };
  // The file's sync comes before the rename, so its failure leaves "old"; the folder's comes
  // after, when the name already holds "new".
  for (const Case& c :
       {Case{"file", FailingFileSync, "old"}, Case{"folder", FailingFolderSync, "new"}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string name = dir.Write("model.txt", "old");
    EXPECT_EXIT(testing::AsProgram([&] {
                  // Set only in the child process, so nothing has to be restored here.
                  SetDurabilityCalls({c.fsync, ::rename});
                  FileWriter writer(name, "Couldn't write model file.");
                  writer.Write("new");
                  writer.Commit();
                }),
                ::testing::ExitedWithCode(1), "^Error:Couldn't write model file\\.\n$");
    EXPECT_EQ(dir.Read("model.txt"), c.left);
    EXPECT_EQ(FilesIn(dir), 1u);
  }
}

TEST(FileWriterTest, ReplacesTheFileOnlyAtCommit) {
  ScratchDir dir;
  const std::string name = dir.Write("model.txt", "old");
  {
    FileWriter writer(name, "Couldn't write model file.");
    writer.Write("new ");
    // Larger than the writer's buffer, so some of it is on disk before the commit.
    writer.Write(std::string(3 << 20, 'x'));
    // Reserve hands out room to fill in place, and Advance then adds those 3 bytes to the output.
    char* room = writer.Reserve(3);
    room[0] = 'e', room[1] = 'n', room[2] = 'd';
    writer.Advance(3);
    EXPECT_EQ(dir.Read("model.txt"), "old");
    writer.Commit();
  }
  EXPECT_EQ(dir.Read("model.txt"), "new " + std::string(3 << 20, 'x') + "end");
  EXPECT_EQ(FilesIn(dir), 1u);
}

TEST(FileWriterTest, AbandonedWriteLeavesTheOldFile) {
  ScratchDir dir;
  const std::string name = dir.Write("scores.txt", "old");
  {
    FileWriter writer(name, "Couldn't write scores file.");
    writer.Write("partial");
  }
  EXPECT_EQ(dir.Read("scores.txt"), "old");
  EXPECT_EQ(FilesIn(dir), 1u);
}

TEST(FileWriterTest, KeepsTheModeOfTheFileItReplaces) {
  ScratchDir dir;
  const std::string name = dir.Write("model.txt", "old");
  ASSERT_EQ(::chmod(name.c_str(), 0604), 0);
  FileWriter writer(name, "Couldn't write model file.");
  writer.Write("new");
  writer.Commit();
  struct stat info {};
  ASSERT_EQ(::stat(name.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(info.st_mode & 07777, 0604u);
}

TEST(FileWriterTest, UnwritablePlaceStopsWithTheCallersMessage) {
  ScratchDir dir;
  const std::string inMissingFolder = dir.Path("missing/model.txt");
  EXPECT_EXIT(
      testing::AsProgram([&] { FileWriter(inMissingFolder, "Couldn't write model file."); }),
      ::testing::ExitedWithCode(1), "^Error:Couldn't write model file\\.\n$");
  // The empty name gives the scratch folder itself, a target that exists but can't be replaced by
  // a file.
  const std::string folder = dir.Path("");
  EXPECT_EXIT(testing::AsProgram([&] {
                FileWriter writer(folder, "Couldn't write scores file.");
                writer.Commit();
              }),
              ::testing::ExitedWithCode(1), "^Error:Couldn't write scores file\\.\n$");
  EXPECT_EQ(FilesIn(dir), 0u);
}

TEST(FileWriterTest, WritesStraightToADevice) {
  FileWriter writer("/dev/null", "Couldn't write scores file.");
  writer.Write("anything");
  writer.Commit();
  // Renaming a finished file over the target would have left a regular file here.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

// As /dev/stdout does when the output goes to a pipe: the link names no file a walk could reach.
TEST(FileWriterTest, WritesThroughALinkToAPipe) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    FileWriter writer("/proc/self/fd/" + std::to_string(ends[1]), "Couldn't write scores file.");
    writer.Write("scores");
    writer.Commit();
  }
  ::close(ends[1]);
  // Zero-filled, so the 6 bytes read end in a NUL for the string comparison.
  char text[16] = {};
  EXPECT_EQ(::read(ends[0], text, sizeof text), 6);
  EXPECT_STREQ(text, "scores");
  ::close(ends[0]);
}

}  // namespace
}  // namespace redfinch
