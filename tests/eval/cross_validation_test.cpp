#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "app/modes.h"
#include "app/options.h"
#include "cluster/single_process.h"
#include "data/data_scan.h"
#include "data/rank_lines.h"
#include "data/scratch_dir.h"
#include "eval/fold_counts.h"
#include "eval/fold_driver.h"
#include "eval/fold_model.h"
#include "eval/fold_sums.h"
#include "eval/predictions.h"
#include "output/settings.h"
#include "reference/reference.h"
#include "support/threaded_cluster.h"

namespace redfinch {
namespace {

using testing::RunInChild;
using testing::ScratchDir;
// What a piece of code did when run to its end or to its fatal error in a child process.
using ChildRun = testing::ChildOutput;

// A small data file with the troubles training and scoring meet: bad labels, negative indices,
// tokens without ':', repeated indices, empty tokens, CR LF ends, empty lines. Indices below
// range: a wide range gives a file of more features than lines, most of them in one fold only.
std::string RandomDataFile(std::mt19937& random, int lines, int range = 12) {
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
      const int index = static_cast<int>(random() % static_cast<unsigned>(range));
      if (chance(0.02)) {
        text += '-';
        text += std::to_string(index + 1) + ":1";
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
template <typename Count>
std::string Listing(const CCountTable<Count>& counts, std::int64_t size) {
  std::string text =
      std::to_string(counts.positiveLines) + "+ " + std::to_string(counts.negativeLines) + "-:";
  auto countsOf = counts.Counts();
  for (std::size_t t = 0; t < static_cast<std::size_t>(size); ++t) {
    const auto [positive, negative] = countsOf(t);
    text += ' ';
    text += std::to_string(positive) + "/" + std::to_string(negative);
  }
  return text;
}

using Counts64 = CCountTable<std::int64_t>;

// A fold's own counts in the same form, every feature of the delta below size.
std::string Listing(const CSparseCounts& own, std::int64_t size) {
  Counts64 counts(static_cast<std::size_t>(size));
  counts.positiveLines = own.positiveLines;
  counts.negativeLines = own.negativeLines;
  own.ForEach([&](std::uint32_t t, std::int64_t positive, std::int64_t negative) {
    if (t < counts.size()) counts.Pairs()[t] = {positive, negative};
  });
  return Listing(counts, size);
}

// The counts of the lines [first, last) that training against dimension uses, for comparing.
Counts64 CountLinesOf(const std::string& text, std::int64_t dimension, std::int64_t first,
                      std::int64_t last) {
  Counts64 counts(static_cast<std::size_t>(dimension));
  LineReader reader = LineReader::FromText(text);
  std::string_view line;
  for (std::int64_t n = 0; n < last && reader.Next(line); ++n) {
    SparseInstance instance;
    const std::int32_t label = ParseDataLine(line, instance);
    const bool used = std::all_of(instance.begin(), instance.end(), [&](const SparseFeature& f) {
      return f.index >= 0 && f.index < dimension;
    });
    if (n < first || (label != 1 && label != -1) || !used) continue;
    std::vector<std::int32_t> indices;
    for (const SparseFeature& feature : instance)
      indices.push_back(feature.index);
    // A feature counts once per line, however often the line lists it.
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    counts.Add(label, indices.data(), indices.size());
  }
  return counts;
}

// A digest of what a fold's model gives, bit for bit: its prior, its absent sums and the scores
// of the fold's lines.
std::uint64_t Digest(double prior, double sumPositive, double sumNegative,
                     const std::vector<double>& scores) {
  std::uint64_t hash = 14695981039346656037u;
  const auto mix = [&](const void* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      hash = (hash ^ static_cast<const unsigned char*>(data)[i]) * 1099511628211u;
    }
  };
  for (const double value : {prior, sumPositive, sumNegative})
    mix(&value, sizeof value);
  mix(scores.data(), scores.size() * sizeof(double));
  return hash;
}

// Prints every fold's digest and AUC exactly (hexadecimal) until a fold stops the program;
// fold(i, digest) evaluates fold i and sets the digest of its model.
void PrintFolds(std::int32_t folds,
                const std::function<double(std::int32_t, std::uint64_t&)>& fold) {
  for (std::int32_t i = 0; i < folds; ++i) {
    std::uint64_t digest = 0;
    const double auc = fold(i, digest);
    std::printf("%d %016llx %a\n", i, static_cast<unsigned long long>(digest), auc);
  }
}

// How a fold run ended: "ok", or the error and the number of folds that finished before it.
std::string Ending(const ChildRun& run) {
  if (run.exitStatus == 0) return "ok";
  const auto finished = std::count(run.out.begin(), run.out.end(), '\n');
  std::string kind = "other";
  if (run.err.find("same class") != std::string::npos) kind = "auc";
  if (run.err.find("Class values") != std::string::npos) kind = "label";
  if (run.err.find("negative index") != std::string::npos) kind = "negative";
  if (run.err.find("dimension higher") != std::string::npos) kind = "above";
  return kind + (finished == 0 ? "@0" : finished == 1 ? "@1" : "@later");
}

// Every fold of the counted evaluation gives the model and the AUC of training and scoring the
// fold the straightforward way, bit for bit, and stops in the same fold with the same message:
// with totals from a separate pass, and with totals and fold tables from the scan in any number
// of parts and threads, the folds' own counts kept by the scan or counted at their turn.
TEST(CrossValidation, FoldsMatchTheFoldByFoldReference) {
  ScratchDir folder;
  std::mt19937 random(20240611);
  std::set<std::string> endings;
  for (int round = 0; round < 150; ++round) {
    const int lines = static_cast<int>(random() % 30);
    const int range = round % 4 == 1 ? 3000 : 12;
    const std::string file = folder.Write("data.txt", RandomDataFile(random, lines, range));
    const std::int64_t lineCount = CountLines(testing::AsInput(file));
    const std::int32_t folds = round % 4 == 0
                                   ? static_cast<std::int32_t>(2 + random() % (lineCount + 3))
                                   : static_cast<std::int32_t>(2 + random() % 5);
    const std::int64_t scanned = ScanDimension(testing::AsInput(file), lineCount);
    // Now and then a dimension below the largest index, which training refuses.
    const std::int64_t dimension =
        round % 5 == 0
            ? std::max<std::int64_t>(1, scanned - 1 - static_cast<std::int64_t>(random() % 4))
            : scanned;
    const std::size_t parts = 1 + round % 7;
    // No fold's counts kept, a few, or all.
    const std::uint64_t budget = round % 3 == 0   ? 0
                                 : round % 3 == 1 ? random() % 400
                                                  : kFoldCountBudget;
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(folds) + " folds, D " +
                 std::to_string(dimension) + ", " + std::to_string(parts) + " parts, budget " +
                 std::to_string(budget) + ", file:\n" + folder.Read("data.txt"));

    const ChildRun reference = RunInChild(folder, [&] {
      PrintFolds(folds, [&](std::int32_t i, std::uint64_t& digest) {
        // EvaluateFold, with its model in sight.
        const LineRange held{FoldStart(lineCount, folds, i), FoldStart(lineCount, folds, i + 1)};
        CSparrowhawk model;
        model.TrainOnRange(testing::AsInput(file), lineCount, dimension, {0, lineCount}, held);
        const auto predictions = PredictRange(model, testing::AsInput(file), held);
        digest = Digest(model.positivePrior, model.sumLogAbsentPos, model.sumLogAbsentNeg,
                        predictions->scores);
        return predictions->ComputeAuc();
      });
    });
    const auto printEvaluated = [&](CFoldDriver& evaluator) {
      PrintFolds(folds, [&](std::int32_t i, std::uint64_t& digest) {
        const double auc = evaluator.Evaluate(i);
        digest = Digest(evaluator.PositivePrior(), evaluator.Sums().positive,
                        evaluator.Sums().negative, evaluator.Scores());
        return auc;
      });
    };
    const ChildRun counted = RunInChild(folder, [&] {
      CSingleProcess process;
      const RankLines lines = WholeFile(testing::AsInput(file), lineCount);
      CFoldDriver evaluator(lines, CountedFoldScan(file, lineCount, dimension, folds),
                            Labels::kMinusOneOne, process);
      printEvaluated(evaluator);
    });
    EXPECT_EQ(counted, reference);
    if (dimension == scanned) {
      const ChildRun fused = RunInChild(folder, [&] {
        const FileLayout layout = LayOutFile(testing::AsInput(file), parts);
        ScanSettings settings;
        settings.piecesPerFold = parts;
        settings.foldCountBudget = budget;
        settings.foldCountBudgetPerFeature = 0;
        ScannedFile scan = ScanDimensionWithTotals(testing::AsInput(file), layout, folds, settings);
        CSingleProcess process;
        const RankLines lines = WholeFile(testing::AsInput(file), layout);
        CFoldDriver evaluator(
            lines,
            {scan.dimension,
             PlanOfWholeFile(folds, lineCount, scan.dimension, scan.pieces, scan.counts.keptFolds),
             std::move(scan.counts)},
            Labels::kMinusOneOne, process);
        printEvaluated(evaluator);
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

// Every fold of a deal holds floor(n / folds) or one more lines of each class of n lines, the
// folds' sizes differ by one line at most, seed 0 deals the lines of each class in turn, and
// another seed deals them otherwise, the same way every time.
TEST(StratifiedFolds, DealFillsEveryFoldWithEachClass) {
  std::mt19937_64 random(4);
  for (int round = 0; round < 400; ++round) {
    const ClassLines lines{static_cast<std::int64_t>(random() % (round < 300 ? 60 : 5000)),
                           static_cast<std::int64_t>(random() % (round < 300 ? 60 : 5000))};
    const auto folds = static_cast<std::int32_t>(2 + random() % (round % 3 == 0 ? 40 : 9));
    const std::uint64_t seed = round % 4 == 0 ? 0 : random();
    SCOPED_TRACE(std::to_string(lines.positive) + "+ " + std::to_string(lines.negative) + "-, " +
                 std::to_string(folds) + " folds, seed " + std::to_string(seed));
    const CStratifiedDeal deal(folds, seed, lines);
    const CStratifiedDeal again(folds, seed, lines);
    const CStratifiedDeal other(folds, seed + 1, lines);
    std::vector<std::int64_t> sizes(static_cast<std::size_t>(folds), 0);
    bool differs = false;
    for (const bool positive : {true, false}) {
      const std::int64_t n = positive ? lines.positive : lines.negative;
      std::vector<std::int64_t> ofClass(static_cast<std::size_t>(folds), 0);
      for (std::int64_t rank = 0; rank < n; ++rank) {
        const std::int32_t fold = deal.FoldOf(positive, rank);
        ASSERT_GE(fold, 0);
        ASSERT_LT(fold, folds);
        ++ofClass[static_cast<std::size_t>(fold)];
        EXPECT_EQ(again.FoldOf(positive, rank), fold);
        differs = differs || other.FoldOf(positive, rank) != fold;
        if (seed == 0) {
          const std::int64_t offset = positive ? 0 : lines.positive % folds;
          EXPECT_EQ(fold, (rank + offset) % folds);
        }
      }
      for (std::int32_t i = 0; i < folds; ++i) {
        const std::int64_t count = ofClass[static_cast<std::size_t>(i)];
        EXPECT_TRUE(count == n / folds || count == n / folds + 1) << "fold " << i;
        sizes[static_cast<std::size_t>(i)] += count;
      }
    }
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()) -
                  *std::min_element(sizes.begin(), sizes.end()),
              1);
    // A few lines may land alike under two seeds; a hundred hardly.
    if (seed != 0 && lines.positive >= 100) {
      EXPECT_TRUE(differs);
    }
  }
}

// A data file of good lines, in file order or sorted by class (all positives first), with CR LF
// ends, repeated indices and label-only lines here and there; -1/1 or 0/1 labels.
std::string CleanDataFile(std::mt19937& random, int lines, int range, bool sorted, Labels labels) {
  std::vector<std::string> all;
  for (int n = 0; n < lines; ++n) {
    const bool positive = random() % 3 == 0;
    std::string line = positive ? "1" : labels == Labels::kZeroOne ? "0" : "-1";
    const int features = static_cast<int>(random() % 6);
    for (int f = 0; f < features; ++f) {
      const auto shift = positive ? 0u : static_cast<unsigned>(range / 3);
      line += ' ';
      line += std::to_string((random() % static_cast<unsigned>(range) + shift) %
                             static_cast<unsigned>(range));
      line += ":1";
    }
    line += random() % 8 == 0 ? "\r\n" : "\n";
    all.push_back(line);
  }
  if (sorted) {
    std::stable_partition(all.begin(), all.end(),
                          [](const std::string& line) { return line[0] == '1'; });
  }
  std::string text;
  for (const std::string& line : all)
    text += line;
  return text;
}

// Stratified folds the straightforward way: each line's fold from its class and rank, the lines
// outside the fold written to a file of their own in file order and trained on (the prior still
// divided by the whole file's line count), the fold's lines written to another and scored. A
// line that training refuses stops fold 0.
void PrintStratifiedReference(const std::string& file, std::int64_t dimension, std::int32_t folds,
                              std::uint64_t seed, Labels labels, const std::string& trainFile,
                              const std::string& testFile) {
  std::vector<std::string> lines;
  std::vector<std::int32_t> classes;  // 1, -1, or 0 for a line of neither
  ClassLines count;
  std::optional<LineFault> fault;
  LineReader reader(testing::AsInput(file));
  std::string_view line;
  while (reader.Next(line)) {
    SparseInstance instance;
    std::vector<std::int32_t> indices;
    bool hasTokens = false;
    const std::int32_t label = labels == Labels::kZeroOne
                                   ? ReadLabel<Labels::kZeroOne>(line, hasTokens)
                                   : ReadLabel(line, hasTokens);
    ParseDataLine(line, instance);
    for (const SparseFeature& feature : instance)
      indices.push_back(feature.index);
    if (!fault) fault = FaultOf(label, indices.data(), indices.size(), dimension);
    lines.emplace_back(line);
    classes.push_back(label == 1 || label == -1 ? label : 0);
    count.positive += label == 1;
    count.negative += label == -1;
  }
  const auto lineCount = static_cast<std::int64_t>(lines.size());
  const CStratifiedDeal deal(folds, seed, count);
  for (std::int32_t i = 0; i < folds; ++i) {
    if (fault) fault->Raise(dimension, labels);
    std::string inside;
    std::string outside;
    ClassLines rank;
    for (std::size_t n = 0; n < lines.size(); ++n) {
      const bool positive = classes[n] == 1;
      const std::int32_t fold = deal.FoldOf(positive, positive ? rank.positive++ : rank.negative++);
      // A 0/1 file is trained on as the -1/1 file it stands for.
      std::string text = lines[n];
      if (labels == Labels::kZeroOne && !positive) text.replace(0, text.find(' '), "-1");
      (fold == i ? inside : outside) += text + "\n";
    }
    std::ofstream(trainFile, std::ios::binary) << outside;
    std::ofstream(testFile, std::ios::binary) << inside;
    CSparrowhawk model;
    model.TrainOnRange(testing::AsInput(trainFile), lineCount, dimension, {0, lineCount},
                       {lineCount, lineCount});
    const auto predictions = PredictRange(model, testing::AsInput(testFile),
                                          {0, CountLines(testing::AsInput(testFile))});
    const std::uint64_t digest = Digest(model.positivePrior, model.sumLogAbsentPos,
                                        model.sumLogAbsentNeg, predictions->scores);
    std::printf("%d %016llx %a\n", i, static_cast<unsigned long long>(digest),
                predictions->ComputeAuc());
  }
}

// Every stratified fold gives the model and the AUC of training on the lines outside it and
// scoring its own, bit for bit, whatever the number of parts and threads, with -1/1 and 0/1
// labels; a line that training refuses stops the run before fold 0 is scored.
TEST(CrossValidation, StratifiedFoldsMatchTheFoldByFoldReference) {
  ScratchDir folder;
  std::mt19937 random(31);
  std::set<std::string> endings;
  for (int round = 0; round < 120; ++round) {
    const int lines = static_cast<int>(random() % 60);
    const Labels labels = round % 3 == 2 ? Labels::kZeroOne : Labels::kMinusOneOne;
    const int range = round % 4 == 1 ? 2000 : 15;
    const std::string text = round % 5 == 4
                                 ? RandomDataFile(random, lines, range)
                                 : CleanDataFile(random, lines, range, round % 2 == 0, labels);
    const std::string file = folder.Write("data.txt", text);
    const std::int64_t lineCount = CountLines(testing::AsInput(file));
    const auto folds = static_cast<std::int32_t>(2 + random() % (round % 6 == 0 ? 20 : 5));
    const std::uint64_t seed = round % 3 == 0 ? 0 : random();
    const std::size_t parts = 1 + round % 7;
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(folds) + " folds, seed " +
                 std::to_string(seed) + ", " + std::to_string(parts) + " parts, file:\n" + text);

    ScanSettings settings;
    settings.labels = labels;
    settings.foldCountBudget = 0;
    settings.foldCountBudgetPerFeature = 0;
    const std::int64_t dimension = ScanDimension(testing::AsInput(file), lineCount);
    const ChildRun reference = RunInChild(folder, [&] {
      PrintStratifiedReference(file, dimension, folds, seed, labels, folder.Path("outside.txt"),
                               folder.Path("inside.txt"));
    });
    const ChildRun evaluated = RunInChild(folder, [&] {
      CSingleProcess process;
      const RankLines lines =
          WholeFile(testing::AsInput(file), LayOutFile(testing::AsInput(file), parts));
      CFoldDriver evaluator(
          lines, ScanForFolds(lines, {folds, /*stratified=*/true, seed}, labels, process), labels,
          process);
      PrintFolds(folds, [&](std::int32_t i, std::uint64_t& digest) {
        const double auc = evaluator.Evaluate(i);
        digest = Digest(evaluator.PositivePrior(), evaluator.Sums().positive,
                        evaluator.Sums().negative, evaluator.Scores());
        return auc;
      });
    });
    EXPECT_EQ(evaluated, reference);
    endings.insert(Ending(reference));
  }
  for (const char* ending : {"ok", "auc@0", "label@0"})
    EXPECT_TRUE(endings.count(ending)) << ending;
}

// The line count in parts is CountLines', and each part's first line is numbered.
TEST(CrossValidation, LayoutCountsLinesAsCountLines) {
  ScratchDir folder;
  const std::string texts[] = {
      "",
      "\n",
      "1 2:1",
      "1 2:1\n-1 3:1\n",
      "1 2:1\r\n\r\n-1 3:1",
      "\n\n\n\n\n\n\n\n",
      "1 1:1 2:1 3:1 4:1 5:1 6:1 7:1 8:1\n-1\n1 5:1\n-1 6:1\n1\n-1 7:1",
  };
  for (const std::string& text : texts) {
    const std::string file = folder.Write("data.txt", text);
    for (std::size_t parts = 1; parts <= 7; ++parts) {
      const FileLayout layout = LayOutFile(testing::AsInput(file), parts);
      EXPECT_EQ(layout.lineCount, CountLines(testing::AsInput(file))) << text << " in " << parts;
      ASSERT_EQ(layout.firstLines.size(), layout.parts.size());
      for (std::size_t j = 0; j < layout.parts.size(); ++j) {
        const std::string before = text.substr(0, static_cast<std::size_t>(layout.parts[j].begin));
        EXPECT_EQ(layout.firstLines[j], std::count(before.begin(), before.end(), '\n'));
      }
    }
  }
}

// The scan in parts gives ScanDimension's dimension, the totals of a separate counting pass
// against that dimension, each kept fold's own counts, and where each piece of a fold starts.
TEST(CrossValidation, ScanInPartsMatchesScanAndCount) {
  ScratchDir folder;
  std::mt19937 random(7);
  for (int round = 0; round < 100; ++round) {
    const std::string text = RandomDataFile(random, static_cast<int>(random() % 40));
    const std::string file = folder.Write("data.txt", text);
    const std::int64_t lineCount = CountLines(testing::AsInput(file));
    const auto folds = static_cast<std::int32_t>(2 + random() % 6);
    const std::size_t parts = 1 + round % 7;
    ScanSettings settings;
    settings.piecesPerFold = parts;
    settings.foldCountBudget = round % 2 == 0 ? kFoldCountBudget : random() % 400;
    settings.foldCountBudgetPerFeature = 0;
    settings.clock = [] { return std::int64_t{0}; };
    SCOPED_TRACE(std::to_string(folds) + " folds, " + std::to_string(parts) + " parts, budget " +
                 std::to_string(settings.foldCountBudget) + ", file:\n" + text);

    const ScannedFile scan = ScanDimensionWithTotals(
        testing::AsInput(file), LayOutFile(testing::AsInput(file), parts), folds, settings);
    const std::int64_t dimension = ScanDimension(testing::AsInput(file), lineCount);
    ASSERT_EQ(scan.dimension, dimension);
    const std::int64_t fold0End = FoldStart(lineCount, folds, 1);
    const ScanCounts count = CountFileTotals(file, lineCount, dimension, fold0End);
    EXPECT_EQ(Listing(scan.counts.counts, dimension), Listing(count.counts, dimension));
    EXPECT_EQ(scan.counts.firstFaultInFold0, count.firstFaultInFold0);
    EXPECT_EQ(scan.counts.firstFaultOutsideFold0, count.firstFaultOutsideFold0);
    EXPECT_FALSE(scan.counts.countsDropped);

    std::int32_t previous = -1;
    for (const KeptFold& kept : scan.counts.keptFolds) {
      EXPECT_GT(kept.fold, previous);
      previous = kept.fold;
      const Counts64 own = CountLinesOf(text, dimension, FoldStart(lineCount, folds, kept.fold),
                                        FoldStart(lineCount, folds, kept.fold + 1));
      EXPECT_EQ(Listing(kept.own, dimension), Listing(own, dimension)) << "fold " << kept.fold;
    }
    if (settings.foldCountBudget == kFoldCountBudget) {  // every fold with lines
      std::size_t filled = 0;
      for (std::int32_t i = 0; i < folds; ++i)
        filled += FoldStart(lineCount, folds, i) < FoldStart(lineCount, folds, i + 1);
      EXPECT_EQ(scan.counts.keptFolds.size(), filled);
    }

    const std::vector<LineStart>& pieces = scan.pieces.starts;
    if (parts == 1) {
      EXPECT_TRUE(pieces.empty());
      continue;
    }
    ASSERT_EQ(pieces.size(), static_cast<std::size_t>(folds) * parts + 1);
    std::vector<std::int64_t> offsets = {0};  // of every line
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
      offsets.push_back(static_cast<std::int64_t>(at) + 1);
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      const std::int32_t fold = static_cast<std::int32_t>(k / parts);
      const std::int64_t first = FoldStart(lineCount, folds, fold);
      const std::int64_t lines = FoldStart(lineCount, folds, fold + 1) - first;
      const std::int64_t line =
          first + lines * static_cast<std::int64_t>(k % parts) / static_cast<std::int64_t>(parts);
      EXPECT_EQ(pieces[k].line, line);
      const std::int64_t offset = line < lineCount ? offsets[static_cast<std::size_t>(line)] : -1;
      EXPECT_EQ(pieces[k].offset, offset) << "piece " << k;
    }
  }
}

// The scan writes ScanDimension's progress lines; in parts, the thread of part 0 writes them for
// the lines of all parts, in the same form.
TEST(CrossValidation, ScanProgressLines) {
  ScratchDir folder;
  std::mt19937 random(11);
  static std::int64_t ticks = 0;
  // Each reading 2.5 s after the previous one: a progress line every third line.
  const MillisecondClock clock = [] { return ticks += 2500; };
  for (int round = 0; round < 10; ++round) {
    const std::string file =
        folder.Write("data.txt", RandomDataFile(random, static_cast<int>(3 + random() % 40)));
    const std::int64_t lineCount = CountLines(testing::AsInput(file));
    SCOPED_TRACE(folder.Read("data.txt"));
    const ChildRun plain = RunInChild(folder, [&] {
      ticks = 0;
      ScanDimension(testing::AsInput(file), lineCount, clock);
    });
    const ChildRun fused = RunInChild(folder, [&] {
      ticks = 0;
      ScanDimensionWithTotals(testing::AsInput(file), lineCount, 3, clock);
    });
    EXPECT_EQ(fused, plain);
    EXPECT_THAT(plain.out, ::testing::StartsWith("Time "));

    const ChildRun inParts = RunInChild(folder, [&] {
      ticks = 0;
      ScanSettings settings;
      settings.clock = clock;
      ScanDimensionWithTotals(testing::AsInput(file), LayOutFile(testing::AsInput(file), 3), 3,
                              settings);
    });
    const std::string total = std::to_string(3 * lineCount);
    EXPECT_THAT(inParts.out,
                ::testing::MatchesRegex("(Time [0-9]+/" + total + ":[-0-9.e+a-z]+s\n)*"));
  }
}

// Fold counts past 16 bits carry, in the scan and where parts meet inside a fold, and the models
// stay those of training.
TEST(CrossValidation, FoldCountsPastSixteenBits) {
  ScratchDir folder;
  std::string text;
  for (int n = 0; n < 200000; ++n)
    text += n % 4 == 3 ? "-1 0:1 0:1 0:1 2:1\n" : "1 0:1 0:1 1:1\n";
  const std::string file = folder.Write("data.txt", text);
  const std::int64_t lineCount = 200000;
  for (const std::size_t parts : {1, 3}) {
    const FileLayout layout = LayOutFile(testing::AsInput(file), parts);
    ScanSettings settings;
    settings.piecesPerFold = parts;
    ScannedFile scan = ScanDimensionWithTotals(testing::AsInput(file), layout, 2, settings);
    ASSERT_EQ(scan.counts.keptFolds.size(), 2u);
    // Feature 0, listed two or three times on every line, counts once a line: 75000 and 25000 in
    // fold 0; feature 1: 75000.
    EXPECT_EQ(Listing(scan.counts.keptFolds[0].own, 3),
              "75000+ 25000-: 75000/25000 75000/0 0/25000");
    EXPECT_EQ(Listing(scan.counts.counts, 3), "150000+ 50000-: 150000/50000 150000/0 0/50000");
    CSingleProcess process;
    const RankLines lines = WholeFile(testing::AsInput(file), layout);
    CFoldDriver evaluator(
        lines,
        {scan.dimension,
         PlanOfWholeFile(2, lineCount, scan.dimension, scan.pieces, scan.counts.keptFolds),
         std::move(scan.counts)},
        Labels::kMinusOneOne, process);
    for (std::int32_t i = 0; i < 2; ++i) {
      const LineRange held{FoldStart(lineCount, 2, i), FoldStart(lineCount, 2, i + 1)};
      CSparrowhawk expected;
      expected.TrainOnRange(testing::AsInput(file), lineCount, 3, {0, lineCount}, held);
      const auto predictions = PredictRange(expected, testing::AsInput(file), held);
      EXPECT_EQ(evaluator.Evaluate(i), predictions->ComputeAuc());
      EXPECT_EQ(Digest(evaluator.PositivePrior(), evaluator.Sums().positive,
                       evaluator.Sums().negative, evaluator.Scores()),
                Digest(expected.positivePrior, expected.sumLogAbsentPos, expected.sumLogAbsentNeg,
                       predictions->scores))
          << parts << " parts, fold " << i;
    }
  }
}

// A tally gives every fold the counts of its lines, as a plain map of them does, fold after fold
// in one table: with counts past 16 bits, noted features (some also counted, some only noted,
// some outside the tally) and a fold of no lines.
TEST(CrossValidation, TallyCountsEveryFoldExactly) {
  struct Fold {
    std::size_t lines;
    std::size_t perLine;
    std::uint32_t spread;  // the features a counted line lists lie below it
  };
  const struct {
    std::size_t dimension;
    std::vector<Fold> folds;
  } cases[] = {
      {100, {{50, 3, 50}, {0, 0, 1}, {7, 2, 50}}},
      {2000, {{3000, 3, 1000}, {400, 4, 1000}, {5, 1, 1000}}},
      {50, {{100000, 4, 2}, {20, 3, 50}}},  // counts past 16 bits
  };
  std::mt19937_64 random(11);
  for (const auto& c : cases) {
    CFoldTally tally;
    tally.Resize(c.dimension);
    for (std::size_t f = 0; f < c.folds.size(); ++f) {
      const Fold& fold = c.folds[f];
      std::map<std::uint32_t, std::pair<std::int64_t, std::int64_t>> expected;
      std::int64_t positiveLines = 0;
      std::int64_t negativeLines = 0;
      for (std::size_t n = 0; n < fold.lines; ++n) {
        std::vector<std::int32_t> indices;
        for (std::size_t k = 0; k < fold.perLine; ++k)
          indices.push_back(static_cast<std::int32_t>(random() % fold.spread));
        if (n % 97 == 5) {
          // A refused line: its features are listed with no counts, those past the tally left out;
          // one of its features is in the upper half, which no counted line lists.
          indices.push_back(static_cast<std::int32_t>(c.dimension / 2 + n % (c.dimension / 2)));
          indices.push_back(static_cast<std::int32_t>(c.dimension + 3));
          tally.Note(indices.data(), indices.size());
          for (const std::int32_t t : indices) {
            if (static_cast<std::size_t>(t) < c.dimension) expected[static_cast<std::uint32_t>(t)];
          }
          continue;
        }
        const std::int32_t label = random() % 3 == 0 ? -1 : 1;
        ++(label == 1 ? positiveLines : negativeLines);
        tally.Count(label, indices.data(), indices.size());
        for (const std::int32_t t : indices) {
          auto& counts = expected[static_cast<std::uint32_t>(t)];
          ++(label == 1 ? counts.first : counts.second);
        }
      }
      const CSparseCounts own = tally.Take();
      EXPECT_EQ(own.positiveLines, positiveLines);
      EXPECT_EQ(own.negativeLines, negativeLines);
      std::vector<std::string> got;
      own.ForEach([&](std::uint32_t t, std::int64_t positive, std::int64_t negative) {
        got.push_back(std::to_string(t) + ":" + std::to_string(positive) + "/" +
                      std::to_string(negative));
      });
      std::vector<std::string> want;
      for (const auto& [t, counts] : expected) {
        want.push_back(std::to_string(t) + ":" + std::to_string(counts.first) + "/" +
                       std::to_string(counts.second));
      }
      EXPECT_EQ(got, want) << "dimension " << c.dimension << ", fold " << f;
    }
  }
}

// The folds' models from the file's counts less each fold's own are the models of the
// differences: the absent sums of one sweep (many folds in lanes, over several sweeps), and the
// logs and mask at the fold's features, which score lines to the same bits; with counts that
// carry past 32 bits in the totals and past 16 in a fold. In odd rounds the sweep leaves the
// training counts in the folds that have no large counts of their own, for their builds, the
// ones too large for an entry among them.
TEST(CrossValidation, FoldModelsAreTheModelsOfTheDifferences) {
  std::mt19937_64 random(3);
  const auto same = [](double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  };
  CFoldWeights foldModel;  // reused, as the folds reuse it
  int leftTraining = 0;
  int leftLargeTraining = 0;
  for (int round = 0; round < 40; ++round) {
    // Round 3's folds list enough features for two threads to build each model.
    const std::size_t d = round == 3 ? 300000 : 1 + random() % 3000;
    const std::size_t folds = 1 + random() % 20;
    const bool huge = round % 5 == 0;
    // The totals: every fold's counts and some lines of none.
    TotalCounts totals(d);
    std::vector<CSparseCounts> own(folds);
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> ownCounts(
        folds, std::vector<std::pair<std::int64_t, std::int64_t>>(d));
    std::vector<std::pair<std::int64_t, std::int64_t>> all(d);
    const std::uint64_t most = huge ? 300000 : random() % 2 ? 5 : 4000;
    // Folds that list a good share of the features (each summed alone) or few of them (in the
    // lanes of sweeps), or some of each.
    const std::uint64_t sparse = round % 3 == 0 ? 4 : round % 3 == 1 ? 64 : 0;
    for (std::size_t f = 0; f < folds; ++f) {
      own[f].positiveLines = static_cast<std::int64_t>(random() % 2000);
      own[f].negativeLines = static_cast<std::int64_t>(random() % 2000);
      const std::uint64_t share = sparse != 0 ? sparse : f % 2 == 0 ? 4 : 64;
      for (std::size_t t = 0; t < d; ++t) {
        if (random() % share != 0) continue;  // most features in a few folds only
        const auto positive = static_cast<std::int64_t>(random() % most);
        const auto negative = static_cast<std::int64_t>(random() % most);
        own[f].Append(static_cast<std::uint32_t>(t), positive, negative);
        ownCounts[f][t] = {positive, negative};
        all[t].first += positive;
        all[t].second += negative;
      }
      AddTo(totals, own[f]);
    }
    totals.positiveLines += static_cast<std::int64_t>(random() % 5000);
    totals.negativeLines += static_cast<std::int64_t>(random() % 5000);
    for (std::size_t t = 0; t < d; ++t) {
      // In some rounds the last feature's total is past what a fold's entry holds.
      const std::int64_t positive =
          static_cast<std::int64_t>(random() % 3) + (round % 4 == 3 && t + 1 == d ? 70000 : 0);
      const std::int64_t negative = huge && t % 7 == 0 ? std::int64_t{5} << 32 : 0;
      totals.AddAt(t, positive, negative);
      all[t].first += positive;
      all[t].second += negative;
    }
    totals.SortCarries();
    const std::int64_t lineCount = totals.positiveLines + totals.negativeLines + 1;

    std::vector<SweptFold> swept;
    for (CSparseCounts& fold : own) {
      swept.push_back({&fold, totals.positiveLines - fold.positiveLines,
                       totals.negativeLines - fold.negativeLines,
                       round % 2 == 1 ? &fold : nullptr});
    }
    std::vector<SweptSums> sums = SumAbsentLogs(totals, swept);
    ASSERT_EQ(sums.size(), folds);
    for (std::size_t f = 0; f < folds; ++f) {
      if (sums[f].training) {
        ++leftTraining;
        if (sums[f].training->counts.HasLargeCounts()) ++leftLargeTraining;
        EXPECT_TRUE(own[f].empty());
        continue;
      }
      // A fold that holds its own counts holds them all as they were.
      bool asBefore = true;
      own[f].ForEach([&](std::uint32_t t, std::int64_t positive, std::int64_t negative) {
        asBefore = asBefore && ownCounts[f][t] == std::pair{positive, negative};
      });
      EXPECT_TRUE(asBefore) << "round " << round << ", fold " << f;
      EXPECT_FALSE(round % 2 == 1 && !own[f].HasLargeCounts())
          << "round " << round << ", fold " << f;
    }
    for (std::size_t f = 0; f < folds; ++f) {
      SCOPED_TRACE("round " + std::to_string(round) + ", fold " + std::to_string(f));
      FeatureCounts difference;
      difference.positiveLines = swept[f].positiveLines;
      difference.negativeLines = swept[f].negativeLines;
      for (std::size_t t = 0; t < d; ++t) {
        difference.positive.push_back(all[t].first - ownCounts[f][t].first);
        difference.negative.push_back(all[t].second - ownCounts[f][t].second);
      }
      CSparrowhawk expected;
      BuildFromCounts(expected, difference, lineCount);
      EXPECT_TRUE(same(sums[f].sums.positive, expected.sumLogAbsentPos));
      EXPECT_TRUE(same(sums[f].sums.negative, expected.sumLogAbsentNeg));

      const std::optional<TrainingCounts>& training = sums[f].training;
      if (training) {
        foldModel.Build(totals, *training, lineCount, sums[f].sums);
      } else {
        foldModel.Build(totals, own[f], lineCount, sums[f].sums);
      }
      EXPECT_TRUE(same(foldModel.PositivePrior(), expected.positivePrior));
      // Lines of the fold's own features, and now and then an index outside the model.
      std::vector<std::int32_t> listed;
      (training ? training->counts : own[f])
          .ForEach([&](std::uint32_t t, std::int64_t, std::int64_t) {
            listed.push_back(static_cast<std::int32_t>(t));
          });
      for (int line = 0; line < 20; ++line) {
        std::vector<std::uint32_t> slots;
        SparseInstance instance;
        for (int k = static_cast<int>(random() % 12); k > 0; --k) {
          const bool outside = listed.empty() || random() % 10 == 0;
          const std::int32_t index = outside ? (random() % 2 ? -1 : static_cast<std::int32_t>(d))
                                             : listed[random() % listed.size()];
          slots.push_back(
              std::min(static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(d)));
          instance.push_back({index, 1.0});
        }
        double score = 0.0;
        std::int32_t label = 0;
        foldModel.Visit([&](const auto& view) {
          view.Predict([&](std::size_t k) { return slots[k]; }, slots.size(), label, score);
        });
        std::int32_t expectedLabel = 0;
        double expectedScore = 0.0;
        expected.Predict(instance, expectedLabel, expectedScore);
        EXPECT_TRUE(same(score, expectedScore));
        EXPECT_EQ(label, expectedLabel);
      }
    }
  }
  // Training counts of both sizes were left, or the rounds prove little of them.
  EXPECT_GT(leftTraining, 0);
  EXPECT_GT(leftLargeTraining, 0);
}

// A fold whose features hold more distinct counts than the count ids tell apart still scores
// to the same bits.
TEST(CrossValidation, FoldModelWithManyDistinctCounts) {
  const std::size_t d = CWeights::kMostPairs + 10;
  TotalCounts totals(d);
  CSparseCounts own;
  FeatureCounts counts;
  own.positiveLines = 3;
  counts.positiveLines = 1 << 20;
  counts.negativeLines = 7;
  totals.positiveLines = counts.positiveLines + own.positiveLines;
  totals.negativeLines = counts.negativeLines;
  for (std::size_t t = 0; t < d; ++t) {
    own.Append(static_cast<std::uint32_t>(t), 1, 0);
    totals.AddAt(t, static_cast<std::int64_t>(t) + 1, static_cast<std::int64_t>(t % 3));
    counts.positive.push_back(static_cast<std::int64_t>(t));
    counts.negative.push_back(static_cast<std::int64_t>(t % 3));
  }
  totals.SortCarries();
  const std::int64_t lineCount = totals.positiveLines + totals.negativeLines;
  CSparrowhawk expected;
  BuildFromCounts(expected, counts, lineCount);
  const SweptFold swept{&own, counts.positiveLines, counts.negativeLines};
  const AbsentSums sums = SumAbsentLogs(totals, std::span(&swept, 1))[0].sums;
  CFoldWeights model;
  model.Build(totals, own, lineCount, sums);
  EXPECT_FALSE(model.IsCompact());
  for (std::size_t t = 0; t < d; t += 997) {
    const std::vector<std::uint32_t> slots = {static_cast<std::uint32_t>(t), 1, 2};
    SparseInstance instance;
    for (const std::uint32_t slot : slots)
      instance.push_back({static_cast<std::int32_t>(slot), 1.0});
    double score = 0.0;
    std::int32_t label = 0;
    model.Visit([&](const auto& view) {
      view.Predict([&](std::size_t k) { return slots[k]; }, slots.size(), label, score);
    });
    EXPECT_EQ(score, expected.Score(instance)) << t;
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
  ScratchDir folder;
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
    SetSettings({.quiet = true});
    report();
  });
  EXPECT_EQ(silent, (ChildRun{0, "0.861667,0.0458863", ""}));
}

// A file read in runs of lines, each scanned on its own with its lines numbered in the file (as
// the ranks of a cluster read it), gives the whole file's scan: the largest dimension is the
// file's, the runs' counts add up to the file's, each fold's counts in the runs that hold it merge
// into the fold's, and the first fault of the earliest run is the file's. A fold counted at its
// turn gives the counts the scan keeps.
TEST(CrossValidation, RunsScannedApartAddUpToTheFile) {
  ScratchDir folder;
  std::mt19937 random(29);
  for (int round = 0; round < 80; ++round) {
    const std::string text = RandomDataFile(random, static_cast<int>(random() % 60));
    const std::string file = folder.Write("data.txt", text);
    const std::int64_t lineCount = CountLines(testing::AsInput(file));
    const auto folds = static_cast<std::int32_t>(2 + random() % 12);
    ScanSettings settings;
    settings.clock = [] { return std::int64_t{0}; };
    const ScannedFile whole = ScanDimensionWithTotals(
        testing::AsInput(file), LayOutFile(testing::AsInput(file), 1), folds, settings);
    const std::int64_t d = whole.dimension;
    SCOPED_TRACE(std::to_string(folds) + " folds, file:\n" + text);

    // The runs, and a run of no lines after them, as a rank beyond the file's runs has.
    std::vector<FilePart> cut = SplitFile(testing::AsInput(file), 1 + random() % 5);
    cut.push_back({0, 0});
    Counts64 sum(static_cast<std::size_t>(d));
    std::vector<std::vector<CSparseCounts>> shares(static_cast<std::size_t>(folds));
    std::optional<LineFault> inFold0;
    std::optional<LineFault> outsideFold0;
    std::int64_t dimension = 1;
    std::int64_t firstLine = 0;
    for (const FilePart& run : cut) {
      FileLayout layout = LayOutFile(testing::AsInput(file), 1 + random() % 3, run);
      const std::int64_t runLines = layout.lineCount;
      for (std::int64_t& first : layout.firstLines)
        first += firstLine;
      layout.lineCount = lineCount;
      settings.piecesPerFold = layout.parts.size();
      ScannedFile scan = ScanDimensionWithTotals(testing::AsInput(file), layout, folds, settings);
      dimension = std::max(dimension, scan.dimension);
      if (!inFold0) inFold0 = scan.counts.firstFaultInFold0;
      if (!outsideFold0) outsideFold0 = scan.counts.firstFaultOutsideFold0;
      scan.counts.counts.Resize(static_cast<std::size_t>(d));
      sum.Add(scan.counts.counts);
      for (KeptFold& kept : scan.counts.keptFolds)
        shares[static_cast<std::size_t>(kept.fold)].push_back(std::move(kept.own));
      firstLine += runLines;
    }
    EXPECT_EQ(firstLine, lineCount);
    EXPECT_EQ(dimension, d);
    EXPECT_EQ(Listing(sum, d), Listing(whole.counts.counts, d));
    EXPECT_EQ(inFold0, whole.counts.firstFaultInFold0);
    EXPECT_EQ(outsideFold0, whole.counts.firstFaultOutsideFold0);

    std::size_t kept = 0;
    CFoldTally tally;
    tally.Resize(static_cast<std::size_t>(d));
    for (std::int32_t i = 0; i < folds; ++i) {
      const std::int64_t first = FoldStart(lineCount, folds, i);
      const std::int64_t last = FoldStart(lineCount, folds, i + 1);
      if (first == last) {
        EXPECT_TRUE(shares[static_cast<std::size_t>(i)].empty()) << "fold " << i;
        continue;
      }
      ASSERT_LT(kept, whole.counts.keptFolds.size());
      const KeptFold& expected = whole.counts.keptFolds[kept++];
      ASSERT_EQ(expected.fold, i);
      CSparseCounts merged;
      for (const CSparseCounts& share : shares[static_cast<std::size_t>(i)])
        merged = Merge(merged, share);
      EXPECT_EQ(Listing(merged, d), Listing(expected.own, d)) << "fold " << i;

      LineReader reader(testing::AsInput(file));
      std::string_view line;
      for (std::int64_t n = 0; n < first; ++n)
        reader.Next(line);
      bool complete = false;
      const CSparseCounts counted =
          CountFoldLines(reader, last - first, d, tally, Labels::kMinusOneOne, complete);
      EXPECT_TRUE(complete);
      EXPECT_EQ(Listing(counted, d), Listing(expected.own, d)) << "fold " << i;
    }
  }
}

// What a cluster's cross-validation gives: each fold's AUC on the first rank, and the scores of
// every rank's lines of the fold, rank after rank; or the fold that stopped the run.
struct ClusterFolds {
  std::vector<double> aucs;
  std::vector<std::vector<double>> scores;
  std::int32_t stoppedAt = -1;
  bool operator==(const ClusterFolds&) const = default;
};

ClusterFolds FoldsOnRanks(const std::string& file, int ranks, FoldKind kind, Labels labels) {
  const InputFile input = testing::AsInput(file);
  std::vector<FilePart> runs = SplitFile(input, static_cast<std::size_t>(ranks));
  runs.resize(static_cast<std::size_t>(ranks), FilePart{0, 0});  // ranks beyond the file's lines
  ClusterFolds folds;
  folds.scores.resize(static_cast<std::size_t>(kind.folds));
  std::vector<std::vector<std::vector<double>>> rankScores(static_cast<std::size_t>(ranks));
  std::int32_t fold = 0;
  try {
    RunOnRanks(ranks, [&](ICluster& cluster) {
      const auto r = static_cast<std::size_t>(cluster.Rank());
      RankLines lines;
      lines.input = input;
      lines.run = runs[r];
      // A run in one to three parts, as ranks of machines with more or fewer threads cut theirs.
      lines.layout = LayOutFile(input, 1 + r % 3, lines.run);
      lines.firstLine = cluster.SumBefore(lines.layout.lineCount);
      lines.lineCount = cluster.Sum(lines.layout.lineCount);
      CFoldDriver driver(lines, ScanForFolds(lines, kind, labels, cluster), labels, cluster);
      for (std::int32_t i = 0; i < kind.folds; ++i) {
        if (cluster.IsFirst()) fold = i;
        const double auc = driver.Evaluate(i);
        if (cluster.IsFirst()) folds.aucs.push_back(auc);
        rankScores[r].push_back(driver.Scores());
      }
    });
  } catch (const RunStopped&) {
    folds.stoppedAt = fold;
  }
  for (const auto& each : rankScores) {
    for (std::size_t i = 0; i < each.size(); ++i)
      folds.scores[i].insert(folds.scores[i].end(), each[i].begin(), each[i].end());
  }
  folds.scores.resize(folds.aucs.size());
  return folds;
}

// Contiguous and stratified folds on a cluster of 1 to 5 ranks, each rank's run in its own parts,
// give the single process's AUCs and scores bit for bit, and stop at the same fold: with folds
// that cross from one run into the next, more folds than some runs have lines, runs of no lines,
// and refused lines.
TEST(CrossValidation, EveryRankCountGivesTheSingleFolds) {
  ScratchDir folder;
  std::mt19937 random(41);
  int stopped = 0;
  // The first rank would print each stop's message.
  const Settings before = CurrentSettings();
  Settings silent = before;
  silent.reporting = false;
  SetSettings(silent);
  for (int round = 0; round < 24; ++round) {
    // Lines of both classes, sorted by class in some rounds (as stratified folds are for), and a
    // refused line in others.
    std::vector<std::string> rows;
    const int lines = 1 + static_cast<int>(random() % 120);
    for (int n = 0; n < lines; ++n) {
      std::string row = random() % 2 == 0 ? "1" : "-1";
      for (int f = static_cast<int>(random() % 6); f > 0; --f) {
        row += ' ';
        row += std::to_string(random() % 40);
        row += ":1";
      }
      rows.push_back(row);
    }
    if (round % 3 == 2) std::sort(rows.begin(), rows.end());
    if (round % 5 == 4) rows[random() % rows.size()] = random() % 2 == 0 ? "2 1:1" : "1 -3:1";
    std::string text;
    for (const std::string& row : rows) {
      text += row;
      text += '\n';
    }
    const std::string file = folder.Write("data.txt", text);
    const bool stratified = round % 2 == 1;
    const FoldKind kind{static_cast<std::int32_t>(2 + random() % 9), stratified,
                        round % 4 == 3 ? std::uint64_t{random()} : 0};
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(kind.folds) + " folds" +
                 (stratified ? ", stratified" : ""));
    ClusterFolds single;
    {
      CSingleProcess process;
      const RankLines whole =
          WholeFile(testing::AsInput(file), LayOutFile(testing::AsInput(file), 2));
      std::int32_t i = 0;
      try {
        CFoldDriver driver(whole, ScanForFolds(whole, kind, Labels::kMinusOneOne, process),
                           Labels::kMinusOneOne, process);
        for (; i < kind.folds; ++i) {
          single.aucs.push_back(driver.Evaluate(i));
          single.scores.push_back(driver.Scores());
        }
      } catch (const StopRequest&) {
        single.stoppedAt = i;
      }
    }
    stopped += single.stoppedAt >= 0 ? 1 : 0;
    for (int ranks = 1; ranks <= 5; ++ranks) {
      const ClusterFolds cluster = FoldsOnRanks(file, ranks, kind, Labels::kMinusOneOne);
      EXPECT_EQ(cluster.stoppedAt, single.stoppedAt) << ranks << " ranks";
      ASSERT_EQ(cluster.aucs.size(), single.aucs.size()) << ranks << " ranks";
      for (std::size_t i = 0; i < single.aucs.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(cluster.aucs[i]),
                  std::bit_cast<std::uint64_t>(single.aucs[i]))
            << ranks << " ranks, fold " << i;
        EXPECT_EQ(cluster.scores[i], single.scores[i]) << ranks << " ranks, fold " << i;
      }
    }
  }
  SetSettings(before);
  // Both endings must have been met, or the comparison proves little.
  EXPECT_GT(stopped, 0);
  EXPECT_LT(stopped, 24);
}

}  // namespace
}  // namespace redfinch
