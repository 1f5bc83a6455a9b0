// The train mode end to end: the model file it writes, what it reports, and how it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace redfinch::e2e {
namespace {

// The bare token 9 is not a feature for training, but the dimension scan counts it: D = 10.
// Feature 2, listed twice on line 0, counts once.
const char kData[] =
    "1 0:1 2:0 2:1\n"
    "-1 0:1 1:1 9\n"
    "1 3:1  4:1\n"
    "-1 1:1 4:1\n"
    "1 0:1\n";

const char kModel[] =
    "10 0 0 0.6 -3.78763 -4.78636\n"
    "1 -0.916291 -0.693147 -0.510826 -0.693147\n"
    "0 -0.223144 -1.38629 -1.60944 -0.287682\n"
    "0 -0.510826 -0.287682 -0.916291 -1.38629\n"
    "0 -0.510826 -0.287682 -0.916291 -1.38629\n"
    "1 -0.510826 -0.693147 -0.916291 -0.693147\n"
    "0 -0.223144 -0.287682 -1.60944 -1.38629\n"
    "0 -0.223144 -0.287682 -1.60944 -1.38629\n"
    "0 -0.223144 -0.287682 -1.60944 -1.38629\n"
    "0 -0.223144 -0.287682 -1.60944 -1.38629\n"
    "0 -0.223144 -0.287682 -1.60944 -1.38629\n";

const char kDone[] = "Training done in 0 seconds.\n";

TEST(TrainMode, WritesTheModelAndReportsTheTime) {
  const struct {
    std::vector<std::string> args;
    const char* modelName;
    const char* out;
  } cases[] = {
      {{"--train", "-tr", "d.txt"}, "d.txt.model", kDone},
      {{"-tr", "d.txt", "--train", "-m", "my.model"}, "my.model", kDone},
      // Quiet: the same model, and nothing on the console or in the log.
      {{"--train", "-q", "-tr", "d.txt"}, "d.txt.model", ""},
      // An earlier file of that name is replaced.
      {{"--train", "-tr", "d.txt", "-m", "old.model"}, "old.model", kDone},
  };
  for (const auto& c : cases) {
    const Outcome run =
        RunWithFiles(c.args, {{"d.txt", kData}, {"old.model", "an earlier model\n"}});
    EXPECT_EQ(run.result.exitStatus, 0) << c.args[1];
    EXPECT_EQ(run.result.out, c.out);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.Log(), c.out);
    EXPECT_EQ(run.File(c.modelName), kModel);
  }
}

// A model of no lines would have the prior 0 / 0: the modes that train stop before they write
// anything, in train mode for an empty file, in train-test for an empty training part (the first
// two thirds of a file of one line hold none).
TEST(TrainMode, NoLinesToTrainOnStopsBeforeWriting) {
  const struct {
    std::vector<std::string> args;
    const char* data;
  } cases[] = {
      {{"--train", "-tr", "d.txt"}, ""},
      {{"--train", "-q", "-tr", "d.txt", "-m", "m"}, ""},
      {{"--traintest", "-tr", "d.txt", "-m", "m"}, ""},
      {{"--traintest", "-tr", "d.txt", "-o", "s"}, "1 0:1\n"},
      {{"--traintest", "-q", "-tr", "d.txt", "-te", "t.txt", "-m", "m", "-o", "s"}, ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.args[0] + " on \"" + c.data + "\"";
    TempDir dir;
    dir.WriteFile("d.txt", c.data);
    dir.WriteFile("t.txt", "1 0:1\n-1 1:1\n");
    const RunResult result = e2e::Run(dir, c.args);
    EXPECT_EQ(result.exitStatus, 1) << what;
    EXPECT_EQ(result.out, "") << what;
    EXPECT_EQ(result.err, "Error:Found no lines to train on.\n") << what;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"d.txt", "t.txt"})) << what;
  }
}

TEST(TrainMode, FailuresStopWithTheirMessageAndWriteNoModel) {
  const char kNoTrainFile[] =
      "Error:You need to specify a train data file, try --help to see a list of available "
      "commands.\n";
  const char kCannotWrite[] = "Error:Couldn't write model file.\n";
  const struct {
    std::vector<std::string> args;
    const char* data;
    const char* out;
    const char* err;
    Limits limits = {};
  } cases[] = {
      {{"--train"}, kData, "", kNoTrainFile},
      {{"--train", "-tr", "missing.txt"}, kData, "", kNoTrainFile},
      {{"--train", "-tr", "sub"}, kData, "", kNoTrainFile},  // a directory
      {{"--train", "-tr", "d.txt"},
       "1 0:1\n3 1:1\n",
       "",
       "Error:Class values should be either -1 or 1.\n"},
      {{"--train", "-tr", "d.txt"},
       "1 0:1\n\n",
       "",
       "Error:Class values should be either -1 or 1.\n"},
      {{"--train", "-tr", "d.txt"},
       "1 0:1\n-1 -5:1\n",
       "",
       "Error:Found a feature with a negative index (-5).\n"},
      // The tables of 2^31 features cannot be held.
      {{"--train", "-tr", "d.txt"},
       "1 0:1\n-1 2147483647:1\n",
       "",
       "Error:I'm sorry but I think I am out of memory ...\n\n"},
      // Nor those of 2^31 - 1, 16 GiB at the least, by a process that can get 4 GiB.
      {{"--train", "-tr", "d.txt"},
       "1 0:1\n-1 2147483646:1\n",
       "",
       "Error:I'm sorry but I think I am out of memory ...\n\n",
       {.addressSpaceBytes = std::uint64_t{4} << 30}},
      // The model is written after training has reported.
      {{"--train", "-tr", "d.txt", "-m", "sub"}, kData, kDone, kCannotWrite},
      {{"--train", "-tr", "d.txt", "-m", "/dev/full"}, kData, kDone, kCannotWrite},
      {{"--train", "-tr", "d.txt", "-m", "nowhere/m.model"}, kData, kDone, kCannotWrite},
  };
  for (const auto& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves more address space than the cap allows.
    if (c.limits.addressSpaceBytes != 0) continue;
#endif
    const TempDir dir;
    dir.WriteFile("d.txt", c.data);
    std::filesystem::create_directory(dir.PathOf("sub"));
    dir.WriteFile("sub/keep", "x");
    const RunResult result = e2e::Run(dir, c.args, c.limits);
    EXPECT_EQ(result.exitStatus, 1) << c.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_FALSE(dir.Exists("d.txt.model"));
    EXPECT_EQ(dir.ReadFile("sub/keep"), "x");
  }
}

}  // namespace
}  // namespace redfinch::e2e
