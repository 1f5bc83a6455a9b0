// Writes that fail partway: the file system fills up, or the process reaches its file size limit,
// after part of the new model or scores file is out. The run must stop with the write error and
// exit status 1, and leave the earlier file byte for byte, with no temporary file beside it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "e2e/fixtures.h"
#include "e2e/harness.h"
#include "e2e/private_mounts.h"

namespace redfinch::e2e {
namespace {

constexpr std::size_t kRoom = std::size_t{64} * 1024;

// D = 3000: a model file of about 120 KB.
const char kLargeTraining[] = "1 2999:1\n-1 0:1\n";
const char kSmallTraining[] = "1 1:1\n-1 0:1\n";
const char* const kModel = kTwoFeatureModel;
const char kOldScores[] = "1 1 0.7\n-1 -1 0\n";

// 10000 lines: a scores file of 80 KB.
std::string LargeTest() {
  std::string text;
  for (int i = 0; i < 5000; ++i)
    text += "1 1:1\n-1 0:1\n";
  return text;
}

struct WriteCase {
  const char* name;
  std::vector<std::string> args;  // "OUT" stands for the directory that fails
  const char* err;
  const char* target;  // the file in that directory that must survive
};

const WriteCase kCases[] = {
    {"model",
     {"--train", "-q", "-tr", "large.txt", "-m", "OUT/old.model"},
     "Error:Couldn't write model file.\n",
     "old.model"},
    {"scores of predict",
     {"--predict", "-q", "-te", "t.txt", "-m", "m.model", "-o", "OUT/old.predict"},
     "Error:Couldn't write scores file.\n",
     "old.predict"},
    {"scores of train-test",
     {"--traintest", "-q", "-tr", "small.txt", "-te", "t.txt", "-o", "OUT/old.predict"},
     "Error:Couldn't write scores file.\n",
     "old.predict"},
};

void WriteInputs(const TempDir& dir) {
  dir.WriteFile("large.txt", kLargeTraining);
  dir.WriteFile("small.txt", kSmallTraining);
  dir.WriteFile("t.txt", LargeTest());
  dir.WriteFile("m.model", kModel);
}

std::vector<std::string> WithOut(const std::vector<std::string>& args, const std::string& out) {
  std::vector<std::string> result;
  for (const std::string& arg : args) {
    result.push_back(arg.rfind("OUT/", 0) == 0 ? out + arg.substr(3) : arg);
  }
  return result;
}

// Runs every case against outDir, where old.model and old.predict wait, with runFailing doing
// the run under whatever makes the writes fail.
void CheckEveryCase(const TempDir& work, const std::string& outDir,
                    const std::function<RunResult(const std::vector<std::string>&)>& runFailing) {
  const std::string oldModel = std::string(kModel) + "# the earlier model\n";
  std::ofstream(outDir + "/old.model") << oldModel;
  std::ofstream(outDir + "/old.predict") << kOldScores;
  for (const WriteCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const RunResult result = runFailing(WithOut(c.args, outDir));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(Names(outDir), (std::set<std::string>{"old.model", "old.predict"}));
    std::ifstream model(outDir + "/old.model");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(model), {}), oldModel);
    std::ifstream scores(outDir + "/old.predict");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(scores), {}), kOldScores);
  }
  // The same place takes a file that fits: the failures were the writes', not the place's.
  const RunResult fits =
      e2e::Run(work, {"--train", "-q", "-tr", "small.txt", "-m", outDir + "/old.model"});
  EXPECT_EQ(fits.exitStatus, 0) << fits.err;
  std::ifstream model(outDir + "/old.model");
  const std::string written(std::istreambuf_iterator<char>(model), {});
  EXPECT_EQ(written.substr(0, 2), "2 ");
  EXPECT_EQ(Names(outDir), (std::set<std::string>{"old.model", "old.predict"}));
}

TEST(WriteFailure, FullFileSystemKeepsTheEarlierFile) {
  if (!EnterPrivateMountNamespace()) GTEST_SKIP() << "no mounts allowed here";
  TempDir work;
  WriteInputs(work);
  const std::string small = work.PathOf("small");
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  if (!ScopedMount::Tmpfs(small, kRoom)) GTEST_SKIP() << "no tmpfs mounts here";
  const ScopedMount mounted(small);
  CheckEveryCase(work, small,
                 [&](const std::vector<std::string>& args) { return e2e::Run(work, args); });
}

// The file size limit, inherited by the program: writes past it fail with EFBIG (SIGXFSZ is
// ignored, and stays ignored across exec).
TEST(WriteFailure, FileSizeLimitKeepsTheEarlierFile) {
  TempDir work;
  WriteInputs(work);
  const std::string out = work.PathOf("out");
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  CheckEveryCase(work, out, [&](const std::vector<std::string>& args) {
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    limited.rlim_cur = kRoom;
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    RunResult result = e2e::Run(work, args);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    return result;
  });
}

// The same limit as a shell's "ulimit -f" sets it, where the signal it raises would end the run at
// once: the program itself has writes past the limit fail.
TEST(WriteFailure, FileSizeLimitWithItsSignalKeepsTheEarlierFile) {
  TempDir work;
  WriteInputs(work);
  const std::string out = work.PathOf("out");
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  CheckEveryCase(work, out, [&](const std::vector<std::string>& args) {
    return e2e::Run(work, args, {.fileSizeBytes = kRoom});
  });
}

}  // namespace
}  // namespace redfinch::e2e
