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

#include "app/modes.h"
#include "app/options.h"
#include "data/data_scan.h"
#include "data/scratch_dir.h"
#include "eval/fold_counts.h"
#include "eval/fold_evaluator.h"
#include "eval/fold_model.h"
#include "eval/predictions.h"
#include "reference/reference.h"

namespace redfinch {
namespace {

using testing::RunInChild;
using testing::ScratchDir;
// What a piece of code did when run to its end or to its fatal error in a child process.
using ChildRun = testing::ChildOutput;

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

// The counts of the lines [first, last) that training against dimension uses, for comparing.
WideCounts CountLinesOf(const std::string& text, std::int64_t dimension, std::int64_t first,
                        std::int64_t last) {
  WideCounts counts(static_cast<std::size_t>(dimension));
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
    counts.Add(label, indices.data(), indices.size());
  }
  return counts;
}

// A digest of every value that a model's scoring reads, bit for bit.
std::uint64_t Digest(const CSparrowhawk& model) {
  std::uint64_t hash = 14695981039346656037u;
  const auto mix = [&](const void* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      hash = (hash ^ static_cast<const unsigned char*>(data)[i]) * 1099511628211u;
    }
  };
  mix(&model.dimension, sizeof model.dimension);
  mix(&model.positivePrior, sizeof model.positivePrior);
  mix(&model.sumLogAbsentPos, sizeof model.sumLogAbsentPos);
  mix(&model.sumLogAbsentNeg, sizeof model.sumLogAbsentNeg);
  for (const bool used : model.featureMask)
    mix(&used, sizeof used);
  for (const std::vector<double>* table :
       {&model.logPresentPos, &model.logAbsentPos, &model.logPresentNeg, &model.logAbsentNeg}) {
    mix(table->data(), table->size() * sizeof(double));
  }
  return hash;
}

// Prints every fold's model digest and AUC exactly (hexadecimal) until a fold stops the program;
// fold(i, model) evaluates fold i and fills in its model.
void PrintFolds(std::int32_t folds,
                const std::function<double(std::int32_t, CSparrowhawk&)>& fold) {
  for (std::int32_t i = 0; i < folds; ++i) {
    CSparrowhawk model;
    const double auc = fold(i, model);
    std::printf("%d %016llx %a\n", i, static_cast<unsigned long long>(Digest(model)), auc);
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
    const std::string file = folder.Write("data.txt", RandomDataFile(random, lines));
    const std::int64_t lineCount = CountLines(file);
    const std::int32_t folds = round % 4 == 0
                                   ? static_cast<std::int32_t>(2 + random() % (lineCount + 3))
                                   : static_cast<std::int32_t>(2 + random() % 5);
    const std::int64_t scanned = ScanDimension(file, lineCount);
    // Now and then a dimension below the largest index, which training refuses.
    const std::int64_t dimension =
        round % 5 == 0 ? std::max<std::int64_t>(1, scanned - 1 - random() % 4) : scanned;
    const std::size_t parts = 1 + round % 7;
    // No fold tables, a few, or all.
    const std::uint64_t budget = round % 3 == 0   ? 0
                                 : round % 3 == 1 ? random() % 20000
                                                  : kFoldCountBudget;
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(folds) + " folds, D " +
                 std::to_string(dimension) + ", " + std::to_string(parts) + " parts, budget " +
                 std::to_string(budget) + ", file:\n" + folder.Read("data.txt"));

    const ChildRun reference = RunInChild(folder, [&] {
      PrintFolds(folds, [&](std::int32_t i, CSparrowhawk& model) {
        // EvaluateFold, with its model in sight.
        const LineRange held{FoldStart(lineCount, folds, i), FoldStart(lineCount, folds, i + 1)};
        model.TrainOnRange(file, lineCount, dimension, {0, lineCount}, held);
        return PredictRange(model, file, held)->ComputeAuc();
      });
    });
    const auto printEvaluated = [&](CFoldEvaluator& evaluator) {
      PrintFolds(folds, [&](std::int32_t i, CSparrowhawk& model) {
        const double auc = evaluator.Evaluate(i);
        evaluator.Model().CopyTo(model);
        return auc;
      });
    };
    const ChildRun counted = RunInChild(folder, [&] {
      CFoldEvaluator evaluator(
          file, lineCount, dimension, folds,
          CountFileTotals(file, lineCount, dimension, FoldStart(lineCount, folds, 1)));
      printEvaluated(evaluator);
    });
    EXPECT_EQ(counted, reference);
    if (dimension == scanned) {
      const ChildRun fused = RunInChild(folder, [&] {
        const FileLayout layout = LayOutFile(file, parts);
        ScanSettings settings;
        settings.piecesPerFold = parts;
        settings.foldCountBudget = budget;
        ScannedFile scan = ScanDimensionWithTotals(file, layout, folds, settings);
        CFoldEvaluator evaluator(file, lineCount, scan.dimension, folds, std::move(scan.totals));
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
      const FileLayout layout = LayOutFile(file, parts);
      EXPECT_EQ(layout.lineCount, CountLines(file)) << text << " in " << parts;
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
    const std::int64_t lineCount = CountLines(file);
    const auto folds = static_cast<std::int32_t>(2 + random() % 6);
    const std::size_t parts = 1 + round % 7;
    ScanSettings settings;
    settings.piecesPerFold = parts;
    settings.foldCountBudget = round % 2 == 0 ? kFoldCountBudget : random() % 20000;
    settings.clock = [] { return std::int64_t{0}; };
    SCOPED_TRACE(std::to_string(folds) + " folds, " + std::to_string(parts) + " parts, budget " +
                 std::to_string(settings.foldCountBudget) + ", file:\n" + text);

    const ScannedFile scan =
        ScanDimensionWithTotals(file, LayOutFile(file, parts), folds, settings);
    const std::int64_t dimension = ScanDimension(file, lineCount);
    ASSERT_EQ(scan.dimension, dimension);
    const std::int64_t fold0End = FoldStart(lineCount, folds, 1);
    const FileTotals count = CountFileTotals(file, lineCount, dimension, fold0End);
    EXPECT_EQ(Listing(scan.totals.counts, dimension), Listing(count.counts, dimension));
    EXPECT_EQ(scan.totals.firstFaultInFold0, count.firstFaultInFold0);
    EXPECT_EQ(scan.totals.firstFaultOutsideFold0, count.firstFaultOutsideFold0);
    EXPECT_FALSE(scan.totals.countsDropped);

    std::int32_t previous = -1;
    for (const KeptFold& kept : scan.totals.keptFolds) {
      EXPECT_GT(kept.fold, previous);
      previous = kept.fold;
      const WideCounts own = CountLinesOf(text, dimension, FoldStart(lineCount, folds, kept.fold),
                                          FoldStart(lineCount, folds, kept.fold + 1));
      EXPECT_EQ(Listing(kept.counts, dimension), Listing(own, dimension)) << "fold " << kept.fold;
    }
    if (settings.foldCountBudget == kFoldCountBudget) {  // every fold with lines
      std::size_t filled = 0;
      for (std::int32_t i = 0; i < folds; ++i)
        filled += FoldStart(lineCount, folds, i) < FoldStart(lineCount, folds, i + 1);
      EXPECT_EQ(scan.totals.keptFolds.size(), filled);
    }

    const std::vector<LineStart>& pieces = scan.totals.pieces;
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
    const std::string file = folder.Write("data.txt", RandomDataFile(random, 3 + random() % 40));
    const std::int64_t lineCount = CountLines(file);
    SCOPED_TRACE(folder.Read("data.txt"));
    const ChildRun plain = RunInChild(folder, [&] {
      ticks = 0;
      ScanDimension(file, lineCount, clock);
    });
    const ChildRun fused = RunInChild(folder, [&] {
      ticks = 0;
      ScanDimensionWithTotals(file, lineCount, 3, clock);
    });
    EXPECT_EQ(fused, plain);
    EXPECT_THAT(plain.out, ::testing::StartsWith("Time "));

    const ChildRun inParts = RunInChild(folder, [&] {
      ticks = 0;
      ScanSettings settings;
      settings.clock = clock;
      ScanDimensionWithTotals(file, LayOutFile(file, 3), 3, settings);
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
    const FileLayout layout = LayOutFile(file, parts);
    ScanSettings settings;
    settings.piecesPerFold = parts;
    ScannedFile scan = ScanDimensionWithTotals(file, layout, 2, settings);
    ASSERT_EQ(scan.totals.keptFolds.size(), 2u);
    // Feature 0: 150000 and 75000 listings, feature 1: 75000.
    EXPECT_EQ(scan.totals.keptFolds[0].counts.CarryCount(), 4u);
    CFoldEvaluator evaluator(file, lineCount, scan.dimension, 2, std::move(scan.totals));
    for (std::int32_t i = 0; i < 2; ++i) {
      const LineRange held{FoldStart(lineCount, 2, i), FoldStart(lineCount, 2, i + 1)};
      CSparrowhawk expected;
      expected.TrainOnRange(file, lineCount, 3, {0, lineCount}, held);
      EXPECT_EQ(evaluator.Evaluate(i), PredictRange(expected, file, held)->ComputeAuc());
      CSparrowhawk fast;
      evaluator.Model().CopyTo(fast);
      EXPECT_EQ(Digest(fast), Digest(expected)) << parts << " parts, fold " << i;
    }
  }
}

// A fold's model from the difference of two count sets is the model of the difference, and it
// scores lines to the same bits.
TEST(CrossValidation, FoldModelIsTheModelOfTheDifference) {
  std::mt19937_64 random(3);
  CWeights foldModel;  // reused, as the folds reuse it
  for (int round = 0; round < 50; ++round) {
    const std::size_t d = 1 + random() % 300;
    WideCounts totals(d);
    WideCounts fold(d);
    totals.positiveLines = static_cast<std::int64_t>(random() % 3000);
    totals.negativeLines = static_cast<std::int64_t>(random() % 3000);
    fold.positiveLines = static_cast<std::int64_t>(random() % (totals.positiveLines + 1));
    fold.negativeLines = static_cast<std::int64_t>(random() % (totals.negativeLines + 1));
    FeatureCounts difference;
    difference.positiveLines = totals.positiveLines - fold.positiveLines;
    difference.negativeLines = totals.negativeLines - fold.negativeLines;
    WideCounts::Pair* const all = totals.Pairs();
    WideCounts::Pair* const own = fold.Pairs();
    for (std::size_t t = 0; t < d; ++t) {
      // Counts up to beyond the lines (a feature listed twice in a line counts twice), past the
      // small counts whose logs are looked up, and now and then past what 16 bits hold.
      const std::uint64_t most = random() % 2 ? 5 : round % 4 == 0 ? 300000 : 4000;
      const auto pos = static_cast<std::int64_t>(random() % most);
      const auto neg = static_cast<std::int64_t>(random() % most);
      all[t] = {pos, neg};
      own[t] = {static_cast<std::int64_t>(random() % (pos + 1)),
                static_cast<std::int64_t>(random() % (neg + 1))};
      difference.positive.push_back(pos - own[t].positive);
      difference.negative.push_back(neg - own[t].negative);
    }
    const std::int64_t lineCount = totals.positiveLines + totals.negativeLines + 1;
    CSparrowhawk expected;
    BuildFromCounts(expected, difference, lineCount);
    if (round % 2 == 0) {
      // As the scan keeps it, with carries beyond 16 bits, and shorter than the totals.
      FoldCounts kept(d - random() % std::min<std::size_t>(d, 3));
      for (std::size_t t = 0; t < d; ++t) {
        if (t < kept.size()) {
          kept.Set(t, own[t].positive, own[t].negative);
        } else {
          all[t].positive -= own[t].positive;
          all[t].negative -= own[t].negative;
        }
      }
      kept.SortCarries();
      kept.positiveLines = fold.positiveLines;
      kept.negativeLines = fold.negativeLines;
      BuildFoldWeights(foldModel, totals, kept, lineCount);
    } else {
      // Spread over two tables, as the pieces of a fold count it.
      std::vector<WideCounts> pieces(2);
      pieces[1].Resize(d);
      for (std::size_t t = 0; t < d; ++t) {
        pieces[1].Pairs()[t].positive = own[t].positive / 2;
        pieces[1].Pairs()[t].negative = own[t].negative / 3;
        own[t].positive -= pieces[1].Pairs()[t].positive;
        own[t].negative -= pieces[1].Pairs()[t].negative;
      }
      pieces[1].positiveLines = fold.positiveLines / 2;
      fold.positiveLines -= pieces[1].positiveLines;
      pieces[0] = std::move(fold);
      BuildFoldWeights(foldModel, totals, pieces, lineCount);
      // The fold's counts are cleared for the next fold.
      for (const WideCounts& piece : pieces) {
        EXPECT_EQ(Listing(piece, static_cast<std::int64_t>(d)),
                  Listing(WideCounts{}, static_cast<std::int64_t>(d)));
        EXPECT_EQ(piece.positiveLines + piece.negativeLines, 0);
      }
    }
    EXPECT_TRUE(foldModel.IsCompact());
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

// A class with more distinct counts than the count ids can tell apart is built in the packed
// layout, to the same bits.
TEST(CrossValidation, FoldModelWithManyDistinctCounts) {
  const std::size_t d = CWeights::kMostPairs + 10;
  WideCounts totals(d);
  totals.positiveLines = 1 << 20;
  totals.negativeLines = 7;
  FeatureCounts counts;
  counts.positiveLines = totals.positiveLines;
  counts.negativeLines = totals.negativeLines;
  for (std::size_t t = 0; t < d; ++t) {
    totals.Pairs()[t] = {static_cast<std::int64_t>(t), static_cast<std::int64_t>(t % 3)};
    counts.positive.push_back(static_cast<std::int64_t>(t));
    counts.negative.push_back(static_cast<std::int64_t>(t % 3));
  }
  CSparrowhawk expected;
  BuildFromCounts(expected, counts, totals.positiveLines + totals.negativeLines);
  CWeights foldModel;
  BuildFoldWeights(foldModel, totals, FoldCounts{}, totals.positiveLines + totals.negativeLines);
  EXPECT_FALSE(foldModel.IsCompact());
  CSparrowhawk fast;
  foldModel.CopyTo(fast);
  EXPECT_EQ(Digest(fast), Digest(expected));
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
    quiet = true;
    report();
  });
  EXPECT_EQ(silent, (ChildRun{0, "0.861667,0.0458863", ""}));
}

}  // namespace
}  // namespace redfinch
