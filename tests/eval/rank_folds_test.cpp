#include "eval/rank_folds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace redfinch {
namespace {

// A delta's counts and lines as text, for comparing.
std::string Listing(const CSparseCounts& delta) {
  std::string text =
      std::to_string(delta.positiveLines) + "+ " + std::to_string(delta.negativeLines) + "-:";
  delta.ForEach([&](std::uint32_t t, std::int64_t positive, std::int64_t negative) {
    text += ' ';
    text += std::to_string(t);
    text += '=';
    text += std::to_string(positive);
    text += '/';
    text += std::to_string(negative);
  });
  return text;
}

struct Count {
  std::uint32_t feature;
  std::int64_t positive;
  std::int64_t negative;
};

CSparseCounts DeltaOf(std::int64_t positiveLines, std::int64_t negativeLines,
                      const std::vector<Count>& counts) {
  CSparseCounts delta;
  delta.positiveLines = positiveLines;
  delta.negativeLines = negativeLines;
  for (const Count& count : counts)
    delta.Append(count.feature, count.positive, count.negative);
  return delta;
}

TEST(FoldShares, HoldersAndShares) {
  // Runs as SplitFile and the ranks beyond its runs give them: in file order, empty ones last.
  const std::vector<LineRange> runs = {{0, 4}, {4, 10}, {10, 12}, {12, 12}};
  struct Case {
    LineRange fold;
    std::vector<int> holders;
    LineRange shareOfRun1;
  };
  const Case cases[] = {
      {{0, 4}, {0}, {0, 0}},          // ends where a run ends
      {{3, 11}, {0, 1, 2}, {4, 10}},  // across three runs, one of them whole
      {{4, 10}, {1}, {4, 10}},        // exactly one run
      {{9, 10}, {1}, {9, 10}},        // the last line of a run
      {{10, 12}, {2}, {10, 10}},      // the last run, not the empty one after it
      {{5, 5}, {}, {5, 5}},           // a fold of no lines has no holder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fold.first) + ".." + std::to_string(c.fold.last));
    EXPECT_EQ(HoldersOf(c.fold, runs), c.holders);
    const LineRange share = ShareOf(c.fold, runs[1]);
    EXPECT_EQ(share.first, c.shareOfRun1.first);
    EXPECT_EQ(share.last, c.shareOfRun1.last);
  }
}

// Every line lies in the fold FoldOf names, also where folds are empty (more folds than
// lines) and where the last fold's end falls short of the line count in floating point.
TEST(FoldShares, FoldOfIsTheFoldOfTheLine) {
  for (std::int64_t lineCount = 1; lineCount <= 70; ++lineCount) {
    for (std::int32_t folds = 2; folds <= 12; ++folds) {
      for (std::int64_t line = 0; line < lineCount; ++line) {
        const std::int32_t fold = FoldOf(line, lineCount, folds);
        ASSERT_LE(FoldStart(lineCount, folds, fold), line) << lineCount << " " << folds;
        ASSERT_LT(line, FoldStart(lineCount, folds, fold + 1)) << lineCount << " " << folds;
      }
    }
  }
}

// Counts travel exactly, those past 16 bits and past 32 too, and so do the sums of a share; a
// holder's share has its own features with the merged counts and lines.
TEST(FoldShares, DeltasTravelExactly) {
  const std::int64_t big = std::int64_t{5} << 32;
  const CSparseCounts deltas[] = {
      DeltaOf(0, 0, {}),
      DeltaOf(3, 0, {{0, 0, 0}, {7, 3, 0}}),
      DeltaOf(70000, big, {{1, 65534, 65535}, {2, 65535, 1}, {9, 1, big}, {UINT32_MAX - 1, 2, 2}}),
  };
  for (const CSparseCounts& delta : deltas) {
    EXPECT_EQ(Listing(DecodeCounts(EncodeCounts(delta))), Listing(delta));
    const AbsentSums sums{-1234.5678901234567, -0.1};
    AbsentSums back{};
    EXPECT_EQ(Listing(DecodeHolderCounts(EncodeHolderCounts(sums, delta), back)), Listing(delta));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back.positive),
              std::bit_cast<std::uint64_t>(sums.positive));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back.negative),
              std::bit_cast<std::uint64_t>(sums.negative));
  }

  const CSparseCounts mine = DeltaOf(2, 1, {{1, 1, 0}, {4, 0, 1}, {8, 1, 0}});
  const CSparseCounts theirs = DeltaOf(1, 70000, {{0, 1, 0}, {4, 1, 69999}, {9, 0, 3}});
  const CSparseCounts merged = Merge(mine, theirs);
  EXPECT_EQ(Listing(Restrict(merged, mine)), "3+ 70001-: 1=1/0 4=1/70000 8=1/0");
  EXPECT_EQ(Listing(Restrict(merged, theirs)), "3+ 70001-: 0=1/0 4=1/70000 9=0/3");
  EXPECT_EQ(Listing(Restrict(merged, DeltaOf(0, 0, {}))), "3+ 70001-:");
}

// The processes' 32-bit counts added with wrapping, as the cluster adds them, and then mended at
// the wide features, are the exact sums: counts that wrap only once summed, counts that carried
// already, counts just too small to wrap, and features wide on some processes alone.
TEST(FoldShares, SummedCountsStayExactPastThirtyTwoBits) {
  std::mt19937_64 random(5);
  const std::int64_t two32 = std::int64_t{1} << 32;
  for (const int processes : {1, 2, 3, 7}) {
    const std::size_t d = 60;
    const std::int64_t least = (two32 + processes - 1) / processes;
    const std::int64_t choices[] = {0, 1, least - 1, least, two32 - 1, two32 + 5, 3 * two32, 12345};
    std::vector<std::int64_t> exact(2 * d, 0);
    std::int64_t lines[2] = {0, 0};
    TotalCounts summed(d);
    std::vector<WideCount> wide;
    for (int p = 0; p < processes; ++p) {
      TotalCounts table(d);
      for (std::size_t t = 0; t < d; ++t) {
        const std::int64_t positive = choices[random() % std::size(choices)];
        const std::int64_t negative = choices[random() % std::size(choices)];
        table.Set(t, positive, negative);
        exact[2 * t] += positive;
        exact[2 * t + 1] += negative;
      }
      table.SortCarries();
      lines[0] += static_cast<std::int64_t>(random() % 1000);
      lines[1] += two32 + static_cast<std::int64_t>(random() % 1000);
      // Taken in two pieces, the second into the table's own pairs, as a rank takes its counts.
      auto counts = table.Counts();
      std::vector<TotalCounts::Pair> piece(d / 3);
      TakeForSum(counts, 0, piece.size(), processes, piece.data(), wide);
      std::copy(piece.begin(), piece.end(), table.Pairs());
      TakeForSum(counts, piece.size(), d - piece.size(), processes, table.Pairs() + piece.size(),
                 wide);
      for (std::size_t t = 0; t < d; ++t) {
        summed.Pairs()[t].positive += table.Pairs()[t].positive;
        summed.Pairs()[t].negative += table.Pairs()[t].negative;
      }
    }
    MendSummedCounts(summed, wide, lines[0], lines[1]);

    SCOPED_TRACE(std::to_string(processes) + " processes");
    EXPECT_EQ(summed.positiveLines, lines[0]);
    EXPECT_EQ(summed.negativeLines, lines[1]);
    auto counts = summed.Counts();
    for (std::size_t t = 0; t < d; ++t) {
      const auto [positive, negative] = counts(t);
      EXPECT_EQ(positive, exact[2 * t]) << "feature " << t;
      EXPECT_EQ(negative, exact[2 * t + 1]) << "feature " << t;
    }
  }
}

}  // namespace
}  // namespace redfinch
