// How a run puts its model or scores file in place of what the name stood for: through symbolic
// links as the kernel would follow them, keeping the old file's owner, rewriting in place where
// the folder takes no new file, and leaving no temporary behind when it is stopped by a signal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace redfinch::e2e {
namespace {

const char kTraining[] = "1 1:1\n-1 0:1\n";
const char kOldModel[] = "an earlier model\n";

std::set<std::string> Names(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string LinkOf(const TempDir& dir, const std::string& name) {
  std::error_code error;
  return std::filesystem::read_symlink(dir.PathOf(name), error).string();
}

bool IsModel(const std::string& text) {
  return text.rfind("2 ", 0) == 0;
}

TEST(ReplaceFile, FollowsSymbolicLinksAsTheKernelWould) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> plant;
    bool written;       // else the run stops with the write error
    const char* model;  // where the model must be; the link itself must stay a link
  };
  const auto link = [](const TempDir& dir, const char* to, const char* name) {
    ASSERT_EQ(::symlink(to, dir.PathOf(name).c_str()), 0);
  };
  const Case cases[] = {
      {"to a model",
       [&](const TempDir& dir) {
         dir.WriteFile("models/v6.model", kOldModel);
         link(dir, "models/v6.model", "cur.model");
       },
       true, "models/v6.model"},
      {"to a model not made yet",
       [&](const TempDir& dir) { link(dir, "models/v7.model", "cur.model"); }, true,
       "models/v7.model"},
      {"in a loop",
       [&](const TempDir& dir) {
         link(dir, "other.model", "cur.model");
         link(dir, "cur.model", "other.model");
       },
       false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.WriteFile("d.txt", kTraining);
    ASSERT_EQ(::mkdir(dir.PathOf("models").c_str(), 0755), 0);
    c.plant(dir);
    const std::string linkedTo = LinkOf(dir, "cur.model");
    const std::set<std::string> before = Names(dir.path());
    const RunResult result = e2e::Run(dir, {"--train", "-q", "-tr", "d.txt", "-m", "cur.model"});
    EXPECT_EQ(result.exitStatus, c.written ? 0 : 1);
    EXPECT_EQ(result.err, c.written ? "" : "Error:Couldn't write model file.\n");
    EXPECT_EQ(LinkOf(dir, "cur.model"), linkedTo);
    EXPECT_EQ(Names(dir.path()), before);
    if (c.written) {
      EXPECT_TRUE(IsModel(dir.ReadFile(c.model)));
    }
  }
}

// With protected_symlinks on, a link in a sticky world-writable folder that neither the one
// following it nor the folder's owner made is not followed: it could send root's write anywhere.
TEST(ReplaceFile, RefusesALinkPlantedInAStickyFolder) {
  std::ifstream sysctl("/proc/sys/fs/protected_symlinks");
  int protectedSymlinks = 0;
  sysctl >> protectedSymlinks;
  if (protectedSymlinks == 0) GTEST_SKIP() << "protected_symlinks is off here";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
  TempDir dir;
  dir.WriteFile("d.txt", kTraining);
  dir.WriteFile("victim", kOldModel);
  ASSERT_EQ(::mkdir(dir.PathOf("shared").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.PathOf("shared").c_str(), 01777), 0);
  ASSERT_EQ(::symlink(dir.PathOf("victim").c_str(), dir.PathOf("shared/x.model").c_str()), 0);
  ASSERT_EQ(::lchown(dir.PathOf("shared/x.model").c_str(), 54321, 54321), 0);
  const RunResult result = e2e::Run(dir, {"--train", "-q", "-tr", "d.txt", "-m", "shared/x.model"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Error:Couldn't write model file.\n");
  EXPECT_EQ(dir.ReadFile("victim"), kOldModel);
  EXPECT_EQ(Names(dir.PathOf("shared")), std::set<std::string>{"x.model"});
}

}  // namespace
}  // namespace redfinch::e2e
