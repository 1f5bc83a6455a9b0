/*
 * Checks the record of temporary files from both ends: forked-off runs show which files survive a
 * process's end, and the test process itself fills the record to its limit. Registering yields a
 * slot number, or -1 when refused, and that slot is what unregistering takes.
 */
#include "data/temporary_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "data/scratch_dir.h"

namespace redfinch {
namespace {

using testing::ScratchDir;

// A path on the record goes when the process is stopped by a signal or exits; one taken off the
// record stays.
TEST(TemporaryFilesTest, RemovesWhatIsOnTheRecordWhenTheProcessEnds) {
  const struct {
    const char* name;
    void (*end)();
    // A run ended by a signal is expected to report 128 plus the signal's number, so SIGTERM (15)
    // gives 143, while exit(3) gives 3.
    int status;
  } cases[] = {
      {"SIGTERM", [] { ::raise(SIGTERM); }, 128 + SIGTERM},
      {"SIGHUP", [] { ::raise(SIGHUP); }, 128 + SIGHUP},
      {"exit", [] { std::exit(3); }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string spool = dir.Write("spool", "x");
    const std::string kept = dir.Write("kept", "x");
    const testing::ChildOutput output = testing::RunCaptured(dir.Path(""), [&] {
      RegisterTemporaryFile(spool.c_str());
      UnregisterTemporaryFile(RegisterTemporaryFile(kept.c_str()));
      c.end();
    });
    EXPECT_EQ(output.exitStatus, c.status);
    EXPECT_FALSE(std::filesystem::exists(spool));
    EXPECT_TRUE(std::filesystem::exists(kept));
  }
}

TEST(TemporaryFilesTest, AFullRecordTurnsPathsAway) {
  const std::string path = "/nonexistent/spool";
  int slots[kMaxTemporaryFiles];
  for (int& slot : slots) {
    slot = RegisterTemporaryFile(path.c_str());
    EXPECT_GE(slot, 0);
  }
  EXPECT_EQ(RegisterTemporaryFile(path.c_str()), -1);
  EXPECT_EQ(RegisterTemporaryFile(std::string(PATH_MAX, 'x').c_str()), -1);
  // Freeing every slot lets the next registration succeed and leaves none of these paths on this
  // process's record.
  for (const int slot : slots)
    UnregisterTemporaryFile(slot);
  const int again = RegisterTemporaryFile(path.c_str());
  EXPECT_GE(again, 0);
  UnregisterTemporaryFile(again);
}

}  // namespace
}  // namespace redfinch
