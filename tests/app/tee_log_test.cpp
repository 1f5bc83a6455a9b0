// CTeeLog and FatalError write to the process's standard streams and to "test.txt" in the working
// directory, so each case runs in a forked child with its streams sent to files and a fresh
// temporary directory as its working directory.
#include "output/tee_log.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>

#include "data/file_parts.h"
#include "data/scratch_dir.h"
#include "output/fatal_error.h"
#include "output/settings.h"

namespace redfinch {
namespace {

namespace fs = std::filesystem;

struct ChildRun {
  int exitStatus = -1;
  std::string out;
  std::string err;
  std::string log;  // test.txt, empty when missing
  bool logExists = false;
};

// Runs body in a child whose working directory is a fresh directory prepared by setup; the child
// exits with 0 when body returns.
ChildRun RunInChild(const std::function<void()>& body,
                    const std::function<void(const fs::path&)>& setup = {}) {
  const testing::ScratchDir dir;
  const fs::path work = dir.Path("");
  if (setup) setup(work);
  const testing::ChildOutput output = testing::RunInChild(dir, body);
  ChildRun run;
  run.exitStatus = output.exitStatus;
  run.out = output.out;
  run.err = output.err;
  run.logExists = fs::exists(work / kLogFileName);
  if (fs::is_regular_file(work / kLogFileName)) run.log = dir.Read(kLogFileName);
  return run;
}

TEST(TeeLog, WritesEveryKindOfValueToStdoutAndLogAlike) {
  const ChildRun run = RunInChild([] {
    CTeeLog log;
    log.Open().Write("text ").Write(std::string("string ")).Write('c').Write(' ');
    log.Write(std::int32_t{-7}).Write(' ').Write(std::int32_t{INT_MIN}).Write(' ');
    log.Write(std::int64_t{1234567890123}).Write(' ').Write(0.5f).Write(' ').Write(0.9123456);
    log.Write(' ').Write(12.0).Write(' ').Write(1e-5).Write(' ').Write(1234567.0).Write("\n");
    log.Close();
  });
  const char* expected =
      "text string c -7 -2147483648 1234567890123 0.5 0.912346 12 1e-05 1.23457e+06\n";
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.log, expected);
  EXPECT_EQ(run.err, "");
}

TEST(TeeLog, GroupsAppendToWhatIsThere) {
  const ChildRun run = RunInChild(
      [] {
        CTeeLog().Open().Write("first\n").Close();
        CTeeLog log;
        log.Open().Write("second").Close();
        log.Open().Write(" third\n").Close();
      },
      [](const fs::path& dir) { std::ofstream(dir / kLogFileName) << "earlier run\n"; });
  EXPECT_EQ(run.out, "first\nsecond third\n");
  EXPECT_EQ(run.log, "earlier run\nfirst\nsecond third\n");
}

TEST(TeeLog, UnwritableLogChangesNothingOnStdout) {
  // A directory in the log's place cannot be opened for appending, even by root.
  const ChildRun run =
      RunInChild([] { CTeeLog().Open().Write("still here ").Write(3).Close(); },
                 [](const fs::path& dir) { fs::create_directory(dir / "test.txt"); });
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, "still here 3");
  EXPECT_EQ(run.err, "");
}

TEST(TeeLog, LogIsCompleteBeforeAFatalError) {
  const ChildRun run = RunInChild([] {
    CTeeLog().Open().Write("done ").Write(1.5).Write("\n").Close();
    FatalError("stopped");
  });
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "done 1.5\n");
  EXPECT_EQ(run.log, "done 1.5\n");
  EXPECT_EQ(run.err, "Error:stopped\n");
}

TEST(FatalError, WritesOnlyToStderrAndExitsWithOne) {
  const struct {
    const char* message;
    const char* err;
  } cases[] = {
      {"", "Error:\n"},
      {"Class values should be either -1 or 1.", "Error:Class values should be either -1 or 1.\n"},
      {"I'm sorry but I think I am out of memory ...\n",
       "Error:I'm sorry but I think I am out of memory ...\n\n"}};
  for (const auto& c : cases) {
    const ChildRun run = RunInChild([&] { FatalError(c.message); });
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(run.logExists);
  }
}

TEST(FatalError, KeepsWhatStdoutBuffered) {
  // Output that was not flushed yet must survive the exit.
  const ChildRun run = RunInChild([] {
    std::fputs("pending", stdout);
    FatalError("x");
  });
  EXPECT_EQ(run.out, "pending");
  EXPECT_EQ(run.err, "Error:x\n");
}

// The entry point's catch: a stop thrown anywhere in the run, on a part's thread too, is printed
// once by the process that reports, and the run ends with status 1; what the process does not
// report it still ends with.
TEST(ExitStatusOf, PrintsTheStopOnceAndEndsWithOne) {
  const struct {
    const char* what;
    bool reporting;
    std::function<void()> work;
    int status;
    const char* err;
  } cases[] = {
      {"a run that returns", true, [] { CTeeLog().Open().Write("done\n").Close(); }, 0, ""},
      {"a stop", true, [] { FatalError("stopped"); }, 1, "Error:stopped\n"},
      {"no memory", true, [] { throw std::bad_alloc(); }, 1,
       "Error:I'm sorry but I think I am out of memory ...\n\n"},
      {"a stop on a part's thread", true,
       [] {
         RunParts(3, [](std::size_t j) {
           if (j > 0) FatalError("part " + std::to_string(j));
         });
       },
       1, "Error:part 1\n"},
      {"a stop where another process reports", false, [] { FatalError("stopped"); }, 1, ""},
  };
  for (const auto& c : cases) {
    const ChildRun run = RunInChild([&] {
      Settings settings;
      settings.reporting = c.reporting;
      SetSettings(settings);
      std::exit(ExitStatusOf(c.work));
    });
    EXPECT_EQ(run.exitStatus, c.status) << c.what;
    EXPECT_EQ(run.err, c.err) << c.what;
  }
}

}  // namespace
}  // namespace redfinch
