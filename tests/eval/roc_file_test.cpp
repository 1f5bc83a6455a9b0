/*
 * Checks the two outputs of CRocFile, a tab-separated table and an SVG plot, chosen here by the
 * file name. WriteCurves feeds it the points that ComputeAuc reports for each record, and the
 * tests read the finished file back. The table is compared with rows worked out by hand and, where
 * available, with scikit-learn on random and model scores; the plot is searched for its curves,
 * captions and areas. The last test covers targets that cannot be written.
 */
#include "eval/roc_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data/scratch_dir.h"
#include "eval/predictions.h"
#include "model/classifier.h"

namespace redfinch {
namespace {

using testing::ScratchDir;

// Writes the curves of records (one, or one per fold when folds) to fileName.
void WriteCurves(const std::string& fileName, const std::vector<CPredictions>& records,
                 bool folds) {
  // A count of 0 asks for a single curve without a fold column; otherwise the records are numbered
  // from 0 in the order they are written.
  CRocFile roc(fileName, folds ? static_cast<std::int32_t>(records.size()) : 0);
  for (const CPredictions& record : records) {
    // ComputeAuc runs first, as the argument, and hands each point to roc through the callback;
    // only then does EndCurve receive the area and close the curve. Points of different records
    // therefore never mix.
    roc.EndCurve(record.ComputeAuc([&](const RocPoint& point) { roc.Point(point); }));
  }
  // Has to come after the last curve; the tests read the file only once this has returned.
  roc.Commit();
}

CPredictions Record(const std::vector<double>& scores, const std::vector<std::int32_t>& labels) {
  // The predicted labels are filler of the right length: the curves here are judged by scores and
  // true labels alone.
  return CPredictions(scores, std::vector<std::int32_t>(scores.size(), 1), labels);
}

// Scores 2, -0.5, 1.5, 0 and 2 of labels 1, -1, 1, -1, -1: the tie at 2 is one point.
TEST(RocFile, TableRowsFromTheHighestScoreDown) {
  const ScratchDir dir;
  // There are two positives (2 and 1.5) and three negatives (2, 0 and -0.5). The tie at 2 takes in
  // one of each, so its row is 1/3 and 1/2; 1.5 adds the second positive, and 0 and -0.5 raise the
  // false positive rate to 2/3 and 1.
  const CPredictions record = Record({2, -0.5, 1.5, 0, 2}, {1, -1, 1, -1, -1});
  WriteCurves(dir.Path("roc.tsv"), {record}, false);
  EXPECT_EQ(dir.Read("roc.tsv"),
            "threshold\tfpr\ttpr\n"
            "inf\t0\t0\n"
            "2\t0.3333333333333333\t0.5\n"
            "1.5\t0.3333333333333333\t1\n"
            "0\t0.6666666666666666\t1\n"
            "-0.5\t1\t1\n");
  // Label 0 counts as a negative, so this record has one positive and two negatives: the tie at
  // 0.25 gives 1/2 and 1, and -1e-300 brings the last negative.
  const CPredictions other = Record({0.25, 0.25, -1e-300}, {-1, 1, 0});
  WriteCurves(dir.Path("folds.tsv"), {record, other}, true);
  EXPECT_EQ(dir.Read("folds.tsv"),
            "fold\tthreshold\tfpr\ttpr\n"
            "0\tinf\t0\t0\n"
            "0\t2\t0.3333333333333333\t0.5\n"
            "0\t1.5\t0.3333333333333333\t1\n"
            "0\t0\t0.6666666666666666\t1\n"
            "0\t-0.5\t1\t1\n"
            "1\tinf\t0\t0\n"
            "1\t0.25\t0.5\t1\n"
            "1\t-1e-300\t1\t1\n");
}

// The scores a model trained on sparse data gives its own lines: sums of a few logs, many tied.
void ModelScores(const ScratchDir& dir, std::mt19937_64& random, std::vector<double>& scores,
                 std::vector<std::int32_t>& labels) {
  std::string text;
  for (int n = 0; n < 4000; ++n) {
    const bool positive = random() % 3 == 0;
    text += positive ? "1" : "-1";
    for (int f = static_cast<int>(random() % 8); f > 0; --f) {
      text += ' ';
      // Positive lines draw features 0 to 59 and negative ones 20 to 79, so the classes overlap in
      // 20 to 59 and can be told apart only in part. The highest index, 79, is why training below
      // is given 80 features.
      text += std::to_string(random() % 60 + (positive ? 0 : 20));
      text += ":1";
    }
    text += '\n';
  }
  const std::string file = dir.Write("train.txt", text);
  CSparrowhawk model;
  model.Train(testing::AsInput(file), 4000, 80);
  const auto predictions = PredictRange(model, testing::AsInput(file), {0, 4000});
  // Replaces the caller's vectors, whose length becomes 4000 whatever it was before.
  scores = predictions->scores;
  labels = predictions->trueLabels;
}

// The rows agree with scikit-learn's roc_curve (every point kept) on the scores of a model and on
// made-up scores, tied and untied, where scikit-learn is installed.
TEST(RocFile, RowsAgreeWithScikitLearn) {
  // Debian's python3-sklearn goes with the system's python3, which another one may hide.
  std::string python;
  for (const char* candidate : {"python3", "/usr/bin/python3"}) {
    const std::string probe = std::string(candidate) + " -c 'import sklearn' > /dev/null 2>&1";
    // The import itself is the probe: the exit status is 0 only if this interpreter starts and
    // finds the library.
    if (std::system(probe.c_str()) == 0) {
      python = candidate;
      break;
    }
  }
  if (python.empty()) GTEST_SKIP() << "no python3 with scikit-learn here";
  const ScratchDir dir;
  std::mt19937_64 random(5);
  for (int round = 0; round < 6; ++round) {
    const std::size_t size = 50 + random() % 3000;
    std::vector<double> scores(size);
    std::vector<std::int32_t> labels(size);
    for (std::size_t j = 0; j < size; ++j) {
      // One draw supplies both label and score. Even rounds pick among 40 scores from -2 to 39/7 -
      // 2, about 3.57. Odd rounds centre a 52-bit integer on zero by taking off 2^51 and scale it
      // by a power of two between 2^-140 and 2^59.
      const std::uint64_t draw = random();
      labels[j] = draw % 3 == 0 ? 1 : -1;
      // Few distinct scores (many ties) or scores of every size and sign.
      scores[j] = round % 2 == 0 ? static_cast<double>((draw >> 8) % 40) / 7.0 - 2.0
                                 : std::ldexp(static_cast<double>(draw >> 12) - 0x8p48,
                                              static_cast<int>((draw >> 4) % 200) - 140);
    }
    // Overwrites what was just drawn, so round 0 tests model scores only. From here on the length
    // is scores.size() and no longer size.
    if (round == 0) ModelScores(dir, random, scores, labels);
    std::string data;
    for (std::size_t j = 0; j < scores.size(); ++j) {
      char line[64];
      // 17 significant digits bring a double back exactly when Python parses it. Fewer could merge
      // or shift close scores and make the exact comparison fail.
      std::snprintf(line, sizeof line, "%d %.17g\n", labels[j], scores[j]);
      data += line;
    }
    dir.Write("scores.txt", data);
    WriteCurves(dir.Path("roc.tsv"), {Record(scores, labels)}, false);
    // The script compares with ==, without a tolerance, so the table must hold enough digits to
    // restore each value. drop_intermediate=False keeps the points scikit-learn would otherwise
    // leave out, without which the row counts would differ.
    dir.Write("check.py", R"(import sys
from sklearn.metrics import roc_curve
labels, scores = [], []
for line in open(sys.argv[1]):
    label, score = line.split()
    labels.append(int(label))
    scores.append(float(score))
fpr, tpr, thresholds = roc_curve(labels, scores, pos_label=1, drop_intermediate=False)
rows = [line.rstrip('\n').split('\t') for line in open(sys.argv[2])]
assert rows[0] == ['threshold', 'fpr', 'tpr'], rows[0]
rows = [[float(x) for x in row] for row in rows[1:]]
assert len(rows) == len(fpr), (len(rows), len(fpr))
assert rows[0] == [float('inf'), 0.0, 0.0], rows[0]
for k in range(len(fpr)):
    # The first threshold is scikit-learn's own (above every score); the rest are scores.
    if k > 0:
        assert rows[k][0] == thresholds[k], (k, rows[k], thresholds[k])
    assert rows[k][1] == fpr[k] and rows[k][2] == tpr[k], (k, rows[k], fpr[k], tpr[k])
)");
    const std::string command = python + " " + dir.Path("check.py") + " " + dir.Path("scores.txt") +
                                " " + dir.Path("roc.tsv");
    // A failed assert ends Python with a nonzero status, which is how a mismatch reaches this
    // test.
    EXPECT_EQ(std::system(command.c_str()), 0) << "round " << round;
  }
}

// The plot: one curve per fold, each drawn from (0, 0) to (1, 1) with no more points than can be
// seen, the diagonal, the axes, and every AUC in the legend.
TEST(RocFile, PlotHoldsTheCurvesAndTheirAreas) {
  const ScratchDir dir;
  std::mt19937_64 random(9);
  std::vector<CPredictions> records;
  for (int fold = 0; fold < 12; ++fold) {
    std::vector<double> scores;
    std::vector<std::int32_t> labels;
    for (int j = 0; j < 20000; ++j) {
      labels.push_back(random() % 2 == 0 ? 1 : -1);
      // Positives lie in [0.1, 1.1) and negatives in [-0.1, 0.9). With a million possible steps
      // few scores tie, so each raw curve has far more points than the 2000 allowed below.
      scores.push_back(static_cast<double>(random() % 1000000) / 1e6 + labels.back() * 0.1);
    }
    records.push_back(Record(scores, labels));
  }
  WriteCurves(dir.Path("roc.svg"), records, true);
  const std::string svg = dir.Read("roc.svg");
  EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg ", 0), 0u);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  EXPECT_NE(svg.find(">ROC curves of 12 folds<"), std::string::npos);
  EXPECT_NE(svg.find(">False positive rate<"), std::string::npos);
  EXPECT_NE(svg.find(">True positive rate<"), std::string::npos);
  EXPECT_NE(svg.find(">chance<"), std::string::npos);
  std::size_t curves = 0;
  for (std::size_t at = svg.find("<polyline "); at != std::string::npos;
       at = svg.find("<polyline ", at + 1)) {
    // 8 is the length of the text points=" so from stands on the first coordinate.
    const std::size_t from = svg.find("points=\"", at) + 8;
    const std::string points = svg.substr(from, svg.find('"', from) - from);
    // The plot area is 440 units wide and high, from 84 to 524 and from 496 up to 56, as y grows
    // downwards in SVG. A rate pair (0.5, 0.5) would lie at 304,276.
    EXPECT_EQ(points.rfind("84.00,496.00 ", 0), 0u) << curves;                // (0, 0)
    EXPECT_EQ(points.substr(points.size() - 13), " 524.00,56.00") << curves;  // (1, 1)
    EXPECT_LT(std::count(points.begin(), points.end(), ' '), 2000) << curves;
    ++curves;
  }
  // Only the folds' curves may be polylines; a diagonal or axis drawn as one would break this
  // count.
  EXPECT_EQ(curves, records.size());
  for (std::size_t fold = 0; fold < records.size(); ++fold) {
    std::ostringstream entry;
    // The area is written with the stream's default six digits, which the legend must match. The
    // enclosing > and < pin the whole text, so the entry of fold 1 cannot be found inside that of
    // fold 11.
    entry << ">" << fold << ": " << records[fold].ComputeAuc() << "<";
    EXPECT_NE(svg.find(entry.str()), std::string::npos) << entry.str();
  }
}

using RocFileDeathTest = ::testing::Test;

TEST_F(RocFileDeathTest, UnwritableTargetStops) {
  const ScratchDir dir;
  const CPredictions record = Record({1.5, 0.5}, {1, -1});
  for (const std::string& target :
       {dir.Path(""), dir.Path("missing/roc.tsv"), dir.Path("missing/roc.svg")}) {
    // The whole sequence from constructor to Commit runs inside the child process, so the test
    // fixes the message and exit code but not which step stops. Table and plot must fail with the
    // same message.
    EXPECT_EXIT(testing::AsProgram([&] { WriteCurves(target, {record}, false); }),
                ::testing::ExitedWithCode(1), "^Error:Couldn't write ROC file\\.\n$");
  }
}

}  // namespace
}  // namespace redfinch
