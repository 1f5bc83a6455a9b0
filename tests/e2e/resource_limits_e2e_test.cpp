// Runs short of descriptors or of threads, on a file large enough to be read in parts. Such a run
// either gives what an unconstrained run gives, byte for byte, or stops with the read error and
// writes no file: a part that could not be opened is never read as an empty one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace redfinch::e2e {
namespace {

// Above two parts of 8 MiB, so that a machine of two or more cores reads it in two parts at least.
constexpr std::size_t kDataBytes = 20'000'000;

// Lines of both classes with a few features each, indices below 3000, the same every time.
std::string MakeData() {
  std::string text;
  text.reserve(kDataBytes + 256);
  std::uint64_t state = 12345;
  const auto next = [&state](std::uint64_t range) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % range;
  };
  while (text.size() < kDataBytes) {
    text += next(2) == 0 ? "-1" : "1";
    for (std::uint64_t k = 2 + next(12); k > 0; --k) {
      text += ' ';
      text += std::to_string(next(3000));
      text += ":1";
    }
    text += '\n';
  }
  return text;
}

// The data files, written once and linked into each run's directory: data.txt, and small.txt, its
// first lines, less than a part.
const TempDir& DataFiles() {
  static const TempDir store;
  static const bool written = [] {
    const std::string data = MakeData();
    store.WriteFile("data.txt", data);
    store.WriteFile("small.txt", data.substr(0, data.find('\n', 1'000'000) + 1));
    return true;
  }();
  static_cast<void>(written);
  return store;
}

struct Mode {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> written;  // the files it writes besides the log
  // What it may stop with when a part of data.txt cannot be opened; none: not run short of them.
  std::vector<std::string> readErrors;
};

const char kReadError[] = "Error:Couldn't read file (data.txt).\n";

// -q where the modes would report times, which differ from run to run.
const Mode kModes[] = {
    {"train",
     {"--train", "-q", "-tr", "data.txt", "-m", "data.model"},
     {"data.model"},
     {kReadError}},
    {"predict",
     {"--predict", "-te", "data.txt", "-m", "given.model", "-o", "data.scores"},
     {"data.scores"},
     {kReadError}},
    {"train-test",
     {"--traintest", "-q", "-tr", "data.txt", "-o", "data.scores"},
     {"data.scores"},
     {kReadError}},
    // The fold evaluator takes a whole-file reader it cannot open for a file that is not there.
    {"cross-validation",
     {"-q", "-tr", "data.txt", "-v", "3"},
     {},
     {kReadError, "Error:File not found ...\n"}},
    // One part, but the fold models are still built beside the AUCs.
    {"cross-validation of one part", {"-q", "-tr", "small.txt", "-v", "3"}, {}, {}},
};

struct RunRecord {
  RunResult result;
  std::map<std::string, std::string> files;  // everything in the directory but the inputs
};

// A run of mode in a fresh directory that holds the data files and, for predict, givenModel.
RunRecord RunMode(const Mode& mode, const std::string& givenModel, const Limits& limits) {
  const TempDir dir;
  for (const char* name : {"data.txt", "small.txt"})
    std::filesystem::create_hard_link(DataFiles().PathOf(name), dir.PathOf(name));
  dir.WriteFile("given.model", givenModel);
  RunRecord run;
  run.result = e2e::Run(dir, mode.args, limits);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name != "data.txt" && name != "small.txt" && name != "given.model") {
      run.files[name] = dir.ReadFile(name);
    }
  }
  return run;
}

// The model the predict runs score with: the one training writes.
const std::string& GivenModel() {
  static const std::string model = RunMode(kModes[0], "", {}).files["data.model"];
  return model;
}

void ExpectSameRun(const RunRecord& run, const RunRecord& expected) {
  EXPECT_EQ(run.result.exitStatus, expected.result.exitStatus);
  EXPECT_EQ(run.result.out, expected.result.out);
  EXPECT_EQ(run.result.err, expected.result.err);
  // File by file: a model's difference is best left unprinted.
  for (const auto& [name, content] : expected.files)
    EXPECT_TRUE(run.files.count(name) != 0 && run.files.at(name) == content) << name;
  for (const auto& [name, content] : run.files)
    EXPECT_EQ(expected.files.count(name), 1u) << name;
}

TEST(ResourceLimits, TooFewDescriptorsGiveTheSameResultsOrTheReadError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' dynamic type check needs descriptors of its own (a pipe)";
#endif
  ASSERT_FALSE(GivenModel().empty());
  constexpr std::uint64_t kMost = 8;  // enough for every mode
  bool someStopped = false;
  for (const Mode& mode : kModes) {
    if (mode.readErrors.empty()) continue;
    SCOPED_TRACE(mode.name);
    const RunRecord expected = RunMode(mode, GivenModel(), {});
    ASSERT_EQ(expected.result.exitStatus, 0) << expected.result.err;
    for (std::uint64_t openFiles = 4; openFiles <= kMost; ++openFiles) {
      SCOPED_TRACE("descriptors " + std::to_string(openFiles));
      const RunRecord run = RunMode(mode, GivenModel(), {.openFiles = openFiles});
      if (run.result.exitStatus == 0 || openFiles == kMost) {
        ExpectSameRun(run, expected);
        continue;
      }
      someStopped = true;
      EXPECT_EQ(run.result.exitStatus, 1);
      EXPECT_THAT(run.result.err, ::testing::AnyOfArray(mode.readErrors));
      for (const std::string& name : mode.written)
        EXPECT_EQ(run.files.count(name), 0u) << name;
    }
  }
  EXPECT_TRUE(someStopped) << "no limit was small enough to matter";
}

TEST(ResourceLimits, NoThreadToStartGivesTheSameResults) {
  if (const std::string why = WhyNoUnprivilegedRun(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(GivenModel().empty());
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const RunRecord expected = RunMode(mode, GivenModel(), {});
    ASSERT_EQ(expected.result.exitStatus, 0) << expected.result.err;
    ExpectSameRun(RunMode(mode, GivenModel(), {.noThreads = true}), expected);
  }
}

}  // namespace
}  // namespace redfinch::e2e
