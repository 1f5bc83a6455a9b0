// How a run puts its model or scores file in place of what the name stood for: through symbolic
// links as the kernel would follow them, keeping the old file's owner, rewriting in place where
// the folder takes no new file, and leaving no temporary behind when it is stopped by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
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

// Root replacing a service's model leaves it the service's; a user who may write the file but
// not give it away still replaces it, and the file is then the user's.
TEST(ReplaceFile, KeepsTheOwnerWherePermitted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  const struct {
    const char* name;
    Limits limits;  // noThreads runs the program as an unprivileged user
    mode_t mode;
    bool ownerKept;
  } cases[] = {{"by root", {}, 0640, true}, {"by a user", {.noThreads = true}, 0646, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (const std::string why = WhyNoUnprivilegedRun(); c.limits.noThreads && !why.empty()) {
      GTEST_SKIP() << why;
    }
    TempDir dir;
    dir.WriteFile("d.txt", kTraining);
    dir.WriteFile("svc.model", kOldModel);
    ASSERT_EQ(::chmod(dir.PathOf("d.txt").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(dir.PathOf("svc.model").c_str(), c.mode), 0);
    ASSERT_EQ(::chown(dir.PathOf("svc.model").c_str(), 4242, 4243), 0);
    const RunResult result =
        e2e::Run(dir, {"--train", "-q", "-tr", "d.txt", "-m", "svc.model"}, c.limits);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_TRUE(IsModel(dir.ReadFile("svc.model")));
    struct stat info {};
    ASSERT_EQ(::stat(dir.PathOf("svc.model").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid == 4242 && info.st_gid == 4243, c.ownerKept)
        << info.st_uid << ":" << info.st_gid;
    EXPECT_EQ(info.st_mode & 07777, c.mode);
  }
}

// A folder that takes no new file: a model there that may be written is rewritten in place, one
// that may not stays as it was.
TEST(ReplaceFile, RewritesInPlaceWhereTheFolderTakesNoNewFile) {
  const struct {
    const char* name;
    mode_t mode;
    bool written;
  } cases[] = {{"writable", 0666, true}, {"read-only", 0444, false}};
  if (const std::string why = WhyNoUnprivilegedRun(); !why.empty()) GTEST_SKIP() << why;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.WriteFile("d.txt", kTraining);
    ASSERT_EQ(::chmod(dir.PathOf("d.txt").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(dir.PathOf("locked").c_str(), 0755), 0);
    dir.WriteFile("locked/m.model", kOldModel);
    ASSERT_EQ(::chmod(dir.PathOf("locked/m.model").c_str(), c.mode), 0);
    ASSERT_EQ(::chmod(dir.PathOf("locked").c_str(), 0555), 0);
    // Root writes in any folder: the run is a user's.
    const RunResult result =
        e2e::Run(dir, {"--train", "-q", "-tr", "d.txt", "-m", "locked/m.model"},
                 {.noThreads = ::geteuid() == 0});
    EXPECT_EQ(result.exitStatus, c.written ? 0 : 1);
    EXPECT_EQ(result.err, c.written ? "" : "Error:Couldn't write model file.\n");
    const std::string model = dir.ReadFile("locked/m.model");
    EXPECT_TRUE(c.written ? IsModel(model) : model == kOldModel) << model;
    EXPECT_EQ(Names(dir.PathOf("locked")), std::set<std::string>{"m.model"});
    ASSERT_EQ(::chmod(dir.PathOf("locked").c_str(), 0755), 0);
  }
}

// Starts the binary in dir and stops it (SIGSTOP) as soon as its temporary appears there. The
// pid of the stopped run, or -1 when the run was over before it could be stopped with the
// temporary still in place (then it has been waited for).
pid_t StartAndStopWhileWriting(const TempDir& dir, std::vector<std::string> args) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE) < 0) return -1;
  std::vector<char*> argv{const_cast<char*>(REDFINCH_BINARY)};
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ::close(watch);
    return -1;
  }
  std::string temporary;
  alignas(inotify_event) char events[4096];
  while (temporary.empty()) {
    const ssize_t n = ::read(watch, events, sizeof events);
    if (n <= 0) break;
    for (char* at = events; at < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && std::strstr(event->name, ".tmp-") != nullptr) temporary = event->name;
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::kill(pid, SIGSTOP);
  ::close(watch);
  int status = 0;
  ::waitpid(pid, &status, WUNTRACED);
  if (WIFSTOPPED(status) && dir.Exists(temporary)) return pid;
  if (WIFSTOPPED(status)) {
    ::kill(pid, SIGCONT);
    ::waitpid(pid, &status, 0);
  }
  return -1;
}

// A run stopped by a signal while it writes leaves the earlier model and nothing else, and ends
// as that signal ends it.
TEST(ReplaceFile, SignalDuringTheWriteRemovesTheTemporary) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir dir;
    // D = 1000000: a model of 40 MB, long enough in the writing to be caught at it.
    dir.WriteFile("d.txt", "1 999999:1\n-1 0:1\n");
    dir.WriteFile("old.model", kOldModel);
    const std::set<std::string> before = Names(dir.path());
    pid_t pid = -1;
    for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) {
      pid = StartAndStopWhileWriting(dir, {"--train", "-q", "-tr", "d.txt", "-m", "old.model"});
      if (pid < 0) dir.WriteFile("old.model", kOldModel);
    }
    ASSERT_GT(pid, 0) << "every run was done before it could be stopped while writing";
    ::kill(pid, signal);
    ::kill(pid, SIGCONT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(Names(dir.path()), before);
    EXPECT_EQ(dir.ReadFile("old.model"), kOldModel);
  }
}

}  // namespace
}  // namespace redfinch::e2e
