#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "app/options.h"
#include "data/data_scan.h"
#include "eval/cross_validation.h"
#include "eval/predictions.h"

namespace redfinch {
namespace {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/redfinch-cv-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempFolder() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What a piece of code did when run to its end or to its fatal error in a child process.
struct ChildRun {
  int status = -1;
  std::string out;
  std::string err;
  bool operator==(const ChildRun&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ChildRun& run) {
  return os << "status " << run.status << "\n--out--\n" << run.out << "\n--err--\n" << run.err;
}

// Runs body in a forked child working in folder (where the log file goes), with standard output
// and error captured, so that fatal errors and the output they cut short can be compared.
ChildRun RunInChild(const TempFolder& folder, const std::function<void()>& body) {
  const std::string out = folder.path() + "/child.out";
  const std::string err = folder.path() + "/child.err";
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (outFd < 0 || errFd < 0 || ::chdir(folder.path().c_str()) != 0) ::_exit(99);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    // Only a fatal error calls exit here: end at once, skipping the teardown of the test binary
    // (and the leak check of a sanitized build, which would dominate the run).
    std::atexit([] {
      std::fflush(stdout);
      ::_exit(1);
    });
    body();
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = folder.Read("child.out");
  run.err = folder.Read("child.err");
  std::remove(out.c_str());
  std::remove(err.c_str());
  return run;
}

// Prints every fold's AUC exactly (hexadecimal) until a fold stops the program.
void PrintFoldAucs(std::int32_t folds, const std::function<double(std::int32_t)>& foldAuc) {
  for (std::int32_t i = 0; i < folds; ++i)
    std::printf("%d %a\n", i, foldAuc(i));
}

// A small data file with the troubles training and scoring meet: bad labels, negative indices,
// tokens without ':', repeated indices, empty tokens, CR LF ends, empty lines.
std::string RandomDataFile(std::mt19937& random, int lines) {
  const auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(random) < p; };
  const char* const oddLabels[] = {"0", "2", "", "x", "+1", "1.0", "-1abc", " 1", "-1\t"};
  std::string text;
  for (int n = 0; n < lines; ++n) {
    if (chance(0.03)) {
      text += chance(0.5) ? "\n" : "-1 \n";
      continue;
    }
    if (chance(0.05)) {
      text += oddLabels[random() % std::size(oddLabels)];
    } else {
      text += chance(0.5) ? "1" : "-1";
    }
    const int features = static_cast<int>(random() % 7);
    for (int f = 0; f < features; ++f) {
      text += chance(0.05) ? "  " : " ";
      const int index = static_cast<int>(random() % 12);
      if (chance(0.02)) {
        text += "-" + std::to_string(index + 1) + ":1";
      } else if (chance(0.05)) {
        text += std::to_string(index);  // no ':': not a feature, though the scan counts it
      } else {
        text += std::to_string(index) + (chance(0.1) ? ":0" : ":1");
      }
    }
    if (chance(0.1)) text += " ";
    text += chance(0.1) ? "\r\n" : "\n";
  }
  if (!text.empty() && chance(0.2)) text.pop_back();
  return text;
}

// Counts as text, entries beyond the size as 0, for comparing.
std::string Listing(const LineCounts& counts, std::int64_t size) {
  std::string text =
      std::to_string(counts.positiveLines) + "+ " + std::to_string(counts.negativeLines) + "-:";
  for (std::size_t t = 0; t < static_cast<std::size_t>(size); ++t) {
    const bool held = t < counts.features.size();
    text += " " + std::to_string(held ? counts.features[t].positive : 0) + "/" +
            std::to_string(held ? counts.features[t].negative : 0);
  }
  return text;
}

// How a fold run ended: "ok", or the error and the number of folds that finished before it.
std::string Ending(const ChildRun& run) {
  if (run.status == 0) return "ok";
  const auto finished = std::count(run.out.begin(), run.out.end(), '\n');
  std::string kind = "other";
  if (run.err.find("same class") != std::string::npos) kind = "auc";
  if (run.err.find("Class values") != std::string::npos) kind = "label";
  if (run.err.find("negative index") != std::string::npos) kind = "negative";
  if (run.err.find("dimension higher") != std::string::npos) kind = "above";
  return kind + (finished == 0 ? "@0" : finished == 1 ? "@1" : "@later");
}

// Every fold of the counted evaluation, with totals from a separate pass or from the dimension
// scan, gives the AUC of training and scoring the fold the straightforward way, bit for bit, and
// stops in the same fold with the same message.
TEST(CrossValidation, FoldsMatchTheFoldByFoldReference) {
  TempFolder folder;
  std::mt19937 random(20240611);
  std::set<std::string> endings;
  for (int round = 0; round < 150; ++round) {
    const int lines = static_cast<int>(random() % 30);
    const std::string file = folder.Write("data.txt", RandomDataFile(random, lines));
    const std::int64_t lineCount = CountLines(file);
    const std::int32_t folds = round % 4 == 0
                                   ? static_cast<std::int32_t>(2 + random() % (lineCount + 3))
                                   : static_cast<std::int32_t>(2 + random() % 5);
    const std::int64_t scanned = ScanDimension(file, lineCount);
    // Now and then a dimension below the largest index, which training refuses.
    const std::int64_t dimension =
        round % 5 == 0 ? std::max<std::int64_t>(1, scanned - 1 - random() % 4) : scanned;
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(folds) + " folds, D " +
                 std::to_string(dimension) + ", file:\n" + folder.Read("data.txt"));

    const ChildRun reference = RunInChild(folder, [&] {
      PrintFoldAucs(folds, [&](std::int32_t i) {
        return EvaluateFold(file, lineCount, dimension, folds, i);
      });
    });
    const ChildRun counted = RunInChild(folder, [&] {
      CFoldEvaluator evaluator(file, lineCount, dimension, folds);
      PrintFoldAucs(folds, [&](std::int32_t i) { return evaluator.Evaluate(i); });
    });
    EXPECT_EQ(counted, reference);
    if (dimension == scanned) {
      const ChildRun fused = RunInChild(folder, [&] {
        ScannedFile scan = ScanDimensionWithTotals(file, lineCount, FoldStart(lineCount, folds, 1));
        CFoldEvaluator evaluator(file, lineCount, scan.dimension, folds, std::move(scan.totals));
        PrintFoldAucs(folds, [&](std::int32_t i) { return evaluator.Evaluate(i); });
      });
      EXPECT_EQ(fused, reference);
    }
    endings.insert(Ending(reference));
  }
  // The files must have reached every way a run can end, or the comparison proves little.
  for (const char* ending :
       {"ok", "auc@0", "auc@1", "auc@later", "label@0", "label@1", "negative@0", "above@0"}) {
    EXPECT_TRUE(endings.count(ending)) << ending;
  }
}

// The scan that also counts gives ScanDimension's dimension and progress lines, and the totals
// of a separate counting pass against that dimension.
TEST(CrossValidation, ScanWithTotalsMatchesScanAndCount) {
  TempFolder folder;
  std::mt19937 random(7);
  static std::int64_t ticks = 0;
  // Each reading 2.5 s after the previous one: a progress line every third line.
  const MillisecondClock clock = [] { return ticks += 2500; };
  for (int round = 0; round < 100; ++round) {
    const std::string file = folder.Write("data.txt", RandomDataFile(random, random() % 40));
    const std::int64_t lineCount = CountLines(file);
    const std::int64_t fold0End = static_cast<std::int64_t>(random() % (lineCount + 1));
    SCOPED_TRACE(folder.Read("data.txt"));

    const MillisecondClock stopped = [] { return std::int64_t{0}; };
    const ScannedFile scan = ScanDimensionWithTotals(file, lineCount, fold0End, stopped);
    const std::int64_t dimension = ScanDimension(file, lineCount);
    ASSERT_EQ(scan.dimension, dimension);
    const FileTotals count = CountFileTotals(file, lineCount, dimension, fold0End);
    EXPECT_EQ(Listing(scan.totals.counts, dimension), Listing(count.counts, dimension));
    EXPECT_EQ(scan.totals.firstFaultInFold0, count.firstFaultInFold0);
    EXPECT_EQ(scan.totals.firstFaultOutsideFold0, count.firstFaultOutsideFold0);
    EXPECT_FALSE(scan.totals.countsDropped);

    if (round >= 10) continue;  // the progress lines need only a few files
    const ChildRun plain = RunInChild(folder, [&] {
      ticks = 0;
      ScanDimension(file, lineCount, clock);
    });
    const ChildRun fused = RunInChild(folder, [&] {
      ticks = 0;
      ScanDimensionWithTotals(file, lineCount, fold0End, clock);
    });
    EXPECT_EQ(fused, plain);
    if (lineCount >= 3) {
      EXPECT_THAT(plain.out, ::testing::StartsWith("Time "));
    }
  }
}

// A fold's model from the difference of two count sets is the model of the difference, and it
// scores lines to the same bits.
TEST(CrossValidation, FoldModelIsTheModelOfTheDifference) {
  std::mt19937_64 random(3);
  CFoldModel foldModel;  // reused, as the folds reuse it
  for (int round = 0; round < 50; ++round) {
    const std::size_t d = 1 + random() % 300;
    LineCounts totals;
    LineCounts fold;
    totals.features.Resize(d);
    fold.features.Resize(d);
    totals.positiveLines = static_cast<std::int64_t>(random() % 3000);
    totals.negativeLines = static_cast<std::int64_t>(random() % 3000);
    fold.positiveLines = static_cast<std::int64_t>(random() % (totals.positiveLines + 1));
    fold.negativeLines = static_cast<std::int64_t>(random() % (totals.negativeLines + 1));
    FeatureCounts difference;
    difference.positiveLines = totals.positiveLines - fold.positiveLines;
    difference.negativeLines = totals.negativeLines - fold.negativeLines;
    for (std::size_t t = 0; t < d; ++t) {
      // Counts up to beyond the lines (a feature listed twice in a line counts twice), and past
      // the small counts whose logs are looked up.
      const auto pos = static_cast<std::int64_t>(random() % (random() % 2 ? 5 : 4000));
      const auto neg = static_cast<std::int64_t>(random() % (random() % 2 ? 5 : 4000));
      totals.features[t] = {pos, neg};
      fold.features[t] = {static_cast<std::int64_t>(random() % (pos + 1)),
                          static_cast<std::int64_t>(random() % (neg + 1))};
      difference.positive.push_back(pos - fold.features[t].positive);
      difference.negative.push_back(neg - fold.features[t].negative);
    }
    const std::int64_t lineCount = totals.positiveLines + totals.negativeLines + 1;
    CSparrowhawk expected;
    expected.BuildFromCounts(difference, lineCount);
    foldModel.Build(totals, fold, lineCount);
    CSparrowhawk fast;
    foldModel.CopyTo(fast);

    const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    const auto sameTable = [&](const std::vector<double>& a, const std::vector<double>& b) {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same);
    };
    EXPECT_EQ(fast.dimension, expected.dimension);
    EXPECT_TRUE(same(fast.positivePrior, expected.positivePrior));
    EXPECT_EQ(fast.threshold, 0.0);
    EXPECT_EQ(fast.featureMask, expected.featureMask);
    EXPECT_TRUE(sameTable(fast.logPresentPos, expected.logPresentPos));
    EXPECT_TRUE(sameTable(fast.logAbsentPos, expected.logAbsentPos));
    EXPECT_TRUE(sameTable(fast.logPresentNeg, expected.logPresentNeg));
    EXPECT_TRUE(sameTable(fast.logAbsentNeg, expected.logAbsentNeg));
    EXPECT_TRUE(same(fast.sumLogAbsentPos, expected.sumLogAbsentPos));
    EXPECT_TRUE(same(fast.sumLogAbsentNeg, expected.sumLogAbsentNeg));
    // The fold's counts are cleared for the next fold.
    EXPECT_EQ(Listing(fold, static_cast<std::int64_t>(d)),
              Listing(LineCounts{}, static_cast<std::int64_t>(d)));
    EXPECT_EQ(fold.positiveLines + fold.negativeLines, 0);

    for (int line = 0; line < 20; ++line) {
      std::vector<std::int32_t> indices;
      SparseInstance instance;
      for (int f = static_cast<int>(random() % 12); f > 0; --f) {
        // Now and then an index the model has no entry for.
        const auto index = static_cast<std::int32_t>(random() % (d + 2)) - 1;
        indices.push_back(index);
        instance.push_back({index, 1.0});
      }
      std::int32_t label = 0;
      double score = 0.0;
      std::int32_t expectedLabel = 0;
      double expectedScore = 0.0;
      foldModel.Predict(indices.data(), indices.size(), label, score);
      expected.Predict(instance, expectedLabel, expectedScore);
      EXPECT_TRUE(same(score, expectedScore));
      EXPECT_EQ(label, expectedLabel);
    }
  }
}

TEST(CrossValidation, FoldBoundaries) {
  const struct {
    std::int64_t lines;
    std::int32_t folds;
    std::vector<std::int64_t> starts;  // of folds 0 .. folds, the last being the end
  } cases[] = {
      {100, 10, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {10, 3, {0, 3, 6, 10}},
      // 7 * (61.0 / 7) falls just below 61: the last fold still ends at the last line.
      {61, 7, {0, 8, 17, 26, 34, 43, 52, 61}},
      {5, 10, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5}},
      {0, 2, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> starts;
    for (std::int32_t i = 0; i <= c.folds; ++i)
      starts.push_back(FoldStart(c.lines, c.folds, i));
    EXPECT_EQ(starts, c.starts) << c.lines << " lines, " << c.folds << " folds";
  }
}

TEST(CrossValidation, ReportPiecesAndQuietSummary) {
  TempFolder folder;
  const std::vector<double> aucs = {0.91, 0.875, 0.8};
  const auto report = [&] {
    PrintCrossValidation(3, [&](std::int32_t i) { return aucs[static_cast<std::size_t>(i)]; });
  };
  const ChildRun loud = RunInChild(folder, report);
  const std::string expected =
      "Cross validating using 3 folds.\n\n| Fold | AUC \n| 0    |0.91 \n| 1    |0.875 \n"
      "| 2    |0.8 \nAUC: 0.861 \xC2\xB1 0.045";
  EXPECT_EQ(loud, (ChildRun{0, expected, ""}));
  EXPECT_EQ(folder.Read("test.txt"), expected);

  const ChildRun silent = RunInChild(folder, [&] {
    quiet = true;
    report();
  });
  EXPECT_EQ(silent, (ChildRun{0, "0.861667,0.0458863", ""}));
}

}  // namespace
}  // namespace redfinch
