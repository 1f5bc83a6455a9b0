// Compressed model files: a model name ending in ".gz", ".zst", ".bz2" or ".xz" gets the plain
// model's text in that format, from the train and train-test modes, and the predict mode reads a
// model in any of the four formats as it reads the plain one. A model cut short stops the load.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/compress.h"

namespace redfinch::e2e {
namespace {

using testing::Decompress;
using testing::EndingOf;
using testing::Packing;

constexpr Packing kPackings[] = {Packing::kGzip, Packing::kZstd, Packing::kBzip2, Packing::kXz};

// A few thousand lines, labels and features from a fixed generator: a model of some 6000
// features, more than the writer's block.
std::string Data() {
  std::string text;
  std::uint64_t state = 271828;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  };
  for (int line = 0; line < 3000; ++line) {
    const bool positive = next() % 3 == 0;
    text += positive ? "1" : "-1";
    for (std::uint32_t k = 0, n = 5 + next() % 10; k < n; ++k) {
      text += ' ' + std::to_string(positive ? next() % 4000 : 2000 + next() % 4000) + ":1";
    }
    text += '\n';
  }
  return text;
}

TEST(CompressedModel, WrittenAsThePlainModelAndPredictsAsIt) {
  const std::string data = Data();
  const struct {
    const char* what;
    std::vector<std::string> args;  // the model's name follows
  } trainings[] = {
      {"train", {"--train", "-tr", "d.txt", "-q", "-m"}},
      {"train-test", {"--traintest", "-tr", "d.txt", "-o", "s.txt", "-q", "-m"}},
  };
  for (const auto& training : trainings) {
    SCOPED_TRACE(training.what);
    const TempDir dir;
    dir.WriteFile("d.txt", data);
    std::vector<std::string> args = training.args;
    args.push_back("m.model");
    const RunResult plainTrained = e2e::Run(dir, args);
    ASSERT_EQ(plainTrained.exitStatus, 0) << plainTrained.err;
    const std::string plainModel = dir.ReadFile("m.model");
    const RunResult plainPredicted =
        e2e::Run(dir, {"--predict", "-te", "d.txt", "-m", "m.model", "-o", "p.txt"});
    ASSERT_EQ(plainPredicted.exitStatus, 0) << plainPredicted.err;
    const std::string plainScores = dir.ReadFile("p.txt");
    for (const Packing packing : kPackings) {
      const std::string name = std::string("m.model") + EndingOf(packing);
      SCOPED_TRACE(name);
      args.back() = name;
      const RunResult trained = e2e::Run(dir, args);
      EXPECT_EQ(trained.exitStatus, 0) << trained.err;
      EXPECT_EQ(trained.out, plainTrained.out);
      EXPECT_TRUE(Decompress(packing, dir.ReadFile(name)) == plainModel);
      const RunResult predicted =
          e2e::Run(dir, {"--predict", "-te", "d.txt", "-m", name, "-o", "p.txt"});
      EXPECT_EQ(predicted.exitStatus, 0) << predicted.err;
      EXPECT_EQ(predicted.out, plainPredicted.out);
      EXPECT_TRUE(dir.ReadFile("p.txt") == plainScores);
    }
  }
}

// A compressed model cut short (in its text, or only its last byte, after the text), or with a
// byte changed inside its stream, is refused as a malformed plain one is, by predict (which then
// writes no scores file) and by a look inside.
TEST(CompressedModel, DamagedModelFailsToLoad) {
  const TempDir dir;
  dir.WriteFile("d.txt", Data());
  for (const Packing packing : kPackings) {
    const std::string name = std::string("m.model") + EndingOf(packing);
    SCOPED_TRACE(name);
    ASSERT_EQ(e2e::Run(dir, {"--train", "-tr", "d.txt", "-q", "-m", name}).exitStatus, 0);
    const std::string model = dir.ReadFile(name);
    std::string changed = model;
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x55);
    const std::string damaged[] = {model.substr(0, model.size() / 2),
                                   model.substr(0, model.size() - 1), changed};
    for (const std::string& bytes : damaged) {
      dir.WriteFile(name, bytes);
      std::filesystem::remove(dir.PathOf("p.txt"));
      const RunResult predicted =
          e2e::Run(dir, {"--predict", "-te", "d.txt", "-m", name, "-o", "p.txt"});
      EXPECT_EQ(predicted.exitStatus, 1);
      EXPECT_EQ(predicted.out, "");
      EXPECT_EQ(predicted.err, "Error:Couldn't load model file.\n");
      EXPECT_FALSE(dir.Exists("p.txt"));
      // A look inside reads the model through to its end as well.
      const RunResult inspected = e2e::Run(dir, {"--inspect", "-m", name, "--top", "2"});
      EXPECT_EQ(inspected.exitStatus, 1);
      EXPECT_EQ(inspected.out, "");
      EXPECT_EQ(inspected.err, "Error:Couldn't load model file.\n");
    }
  }
}

}  // namespace
}  // namespace redfinch::e2e
