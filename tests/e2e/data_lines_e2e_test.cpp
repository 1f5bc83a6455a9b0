// Data files as users write them: tokens separated by tabs, a feature listed twice on a line, the
// query tokens of ranking files. Each reads as the plain file it stands for, in every mode that
// reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace redfinch::e2e {
namespace {

struct Case {
  const char* what;
  const char* data;  // the file as written
  const char* same;  // the plain file it reads as: single spaces, each feature once, no query
  bool scoresAlike;  // scoring reads it as the plain file too (a repeat adds its terms twice)
};

// The largest index stands after a tab now and then, so that a scan that missed the tabs would
// find another dimension.
const Case kCases[] = {
    {"tabs between tokens",
     "1\t3:1\t17:1\n-1\t3:1\t5:1\n1\t5:1\t17:1\n-1\t3:1\n1\t17:1\t3:1\n-1\t5:1\n",
     "1 3:1 17:1\n-1 3:1 5:1\n1 5:1 17:1\n-1 3:1\n1 17:1 3:1\n-1 5:1\n", true},
    {"tabs and spaces mixed, runs of them and at the line ends",
     "1 3:1\t17:1\t\n-1\t 3:1 5:1\n1\t5:1 17:1\r\n-1 3:1\t\t\n1\t17:1 \t3:1\n-1 5:1\n",
     "1 3:1 17:1 \n-1  3:1 5:1\n1 5:1 17:1\r\n-1 3:1  \n1 17:1  3:1\n-1 5:1\n", true},
    {"a feature listed twice in ascending lines",
     "1 3:1 3:1 17:1\n-1 3:1 5:1 5:1\n1 5:1 17:1 17:1 17:1\n-1 3:1\n1 3:1 17:1\n-1 5:1\n",
     "1 3:1 17:1\n-1 3:1 5:1\n1 5:1 17:1\n-1 3:1\n1 3:1 17:1\n-1 5:1\n", false},
    {"repeats in lines of any order, counts past the class's lines",
     "1 17:1 3:1 17:0 17:1\n-1 5:1 3:1 5:1\n1 5:1 17:1 5:1 17:1\n-1 3:1 3:1 3:1 3:1 3:1\n"
     "1 3:1\n-1 5:1\n",
     "1 17:1 3:1\n-1 5:1 3:1\n1 5:1 17:1\n-1 3:1\n1 3:1\n-1 5:1\n", false},
    {"query tokens of a ranking file",
     "1 qid:1 3:1 17:1\n-1 qid:1 3:1 5:1\n1 qid:2 5:1 17:1\n-1 qid:2 3:1\n1 qid:40 3:1 17:1\n"
     "-1 qid:40 5:1\n",
     "1 3:1 17:1\n-1 3:1 5:1\n1 5:1 17:1\n-1 3:1\n1 3:1 17:1\n-1 5:1\n", true},
    {"query tokens after tabs, the only token of a line, and a query-like index",
     "1\tqid:1\t3:1 17:1\n-1 qid:1\n1 qid:2 5:1 17:1\n-1 qid:99999999 3:1\n1 3:1 17:1\n"
     "-1 0:1\n",
     "1 3:1 17:1\n-1\n1 5:1 17:1\n-1 3:1\n1 3:1 17:1\n-1 qidx:1\n", true},
};

// A model file to score with, trained from the plain file.
std::string ModelOf(const std::string& plain) {
  const Outcome trained =
      RunWithFiles({"--train", "-q", "-tr", "d.txt", "-m", "m"}, {{"d.txt", plain}});
  EXPECT_EQ(trained.result.exitStatus, 0);
  return trained.File("m");
}

TEST(DataLines, ReadAsThePlainFileTheyStandFor) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Training: the same model, byte for byte.
    const auto train = [](const char* data) {
      return RunWithFiles({"--train", "-q", "-tr", "d.txt", "-m", "m"}, {{"d.txt", data}});
    };
    const Outcome given = train(c.data);
    const Outcome plain = train(c.same);
    EXPECT_EQ(given.result.exitStatus, 0);
    EXPECT_EQ(given.result.err, plain.result.err);
    EXPECT_EQ(given.File("m"), plain.File("m"));
    // Train-test, tested on the file it trained on: the scores.
    const auto trainTest = [](const char* data) {
      return RunWithFiles({"--traintest", "-q", "-tr", "d.txt", "-te", "d.txt", "-o", "s"},
                          {{"d.txt", data}});
    };
    if (c.scoresAlike) {
      const Outcome givenTest = trainTest(c.data);
      EXPECT_EQ(givenTest.result.exitStatus, 0);
      EXPECT_EQ(givenTest.File("s"), trainTest(c.same).File("s"));
      // Predict with one model: the same scores.
      const std::string model = ModelOf(c.same);
      const auto predict = [&model](const char* data) {
        return RunWithFiles({"--predict", "-te", "d.txt", "-m", "m", "-o", "s"},
                            {{"d.txt", data}, {"m", model}});
      };
      const Outcome givenScores = predict(c.data);
      const Outcome plainScores = predict(c.same);
      EXPECT_EQ(givenScores.result.out, plainScores.result.out);
      EXPECT_EQ(givenScores.File("s"), plainScores.File("s"));
    }
    // Cross-validation, in blocks and stratified: the report of every fold.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-q", "-tr", "d.txt", "-v", "2"},
          std::vector<std::string>{"-tr", "d.txt", "-v", "3", "--stratify"}}) {
      if (!c.scoresAlike) continue;
      const Outcome givenCv = RunWithFiles(args, {{"d.txt", c.data}});
      const Outcome plainCv = RunWithFiles(args, {{"d.txt", c.same}});
      EXPECT_EQ(givenCv.result.exitStatus, plainCv.result.exitStatus) << args[3];
      EXPECT_EQ(givenCv.result.out, plainCv.result.out) << args[3];
      EXPECT_EQ(givenCv.result.err, plainCv.result.err) << args[3];
    }
  }
}

}  // namespace
}  // namespace redfinch::e2e
