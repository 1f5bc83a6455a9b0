/*
 * Checks the area under the ROC curve that CPredictions computes, from hand-worked records up to
 * random ones. Record builds the object under test, and two slower calculations in this file serve
 * as references: PairwiseAuc counts ranked pairs and agrees up to rounding, while
 * PlainTrapezoidAuc sums the same trapezoids and must agree bit for bit. Later tests drive the
 * curve walk directly through sorted keys, and collect the curve's points through a callback. A
 * label above 0 is positive and the rest are negative throughout, and the random generators have
 * fixed seeds, so a failing round can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "data/scratch_dir.h"
#include "eval/auc.h"
#include "eval/predictions.h"

namespace redfinch {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

CPredictions Record(const std::vector<double>& scores, const std::vector<std::int32_t>& labels) {
  // The middle column is 1 for each score, so no result here depends on it varying.
  return CPredictions(scores, std::vector<std::int32_t>(scores.size(), 1), labels);
}

// The AUC as the share of (positive, negative) pairs ranked correctly, ties counting half.
double PairwiseAuc(const std::vector<double>& scores, const std::vector<std::int32_t>& labels) {
  // Both classes must be present, or this ends as 0 / 0. NaN scores must be absent too: a
  // comparison with NaN is false, so such a pair would earn 0 even where both scores are NaN and
  // should tie.
  double credit = 0.0;
  double pairs = 0.0;
  for (std::size_t a = 0; a < scores.size(); ++a) {
    if (labels[a] <= 0) continue;
    for (std::size_t b = 0; b < scores.size(); ++b) {
      if (labels[b] > 0) continue;
      pairs += 1.0;
      credit += scores[a] > scores[b] ? 1.0 : scores[a] == scores[b] ? 0.5 : 0.0;
    }
  }
  return credit / pairs;
}

// The trapezoid pass written the plain way: (score, label) pairs sorted ascending with NaN below
// every number, reversed, one segment per run of equal scores (all NaNs one run).
double PlainTrapezoidAuc(const std::vector<double>& scores,
                         const std::vector<std::int32_t>& labels) {
  struct Pair {
    double score;
    std::int32_t label;
  };
  std::vector<Pair> pairs;
  double p = 0.0;
  double n = 0.0;
  for (std::size_t j = 0; j < scores.size(); ++j) {
    pairs.push_back({scores[j], labels[j]});
    (labels[j] > 0 ? p : n) += 1.0;
  }
  // NaN is settled before any use of <, because NaN compares false with everything and would break
  // the strict weak ordering std::sort requires. 0.0 and -0.0 compare equal, so they fall through
  // to the label and stay in one run.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    if (std::isnan(a.score) != std::isnan(b.score)) return std::isnan(a.score);
    if (!std::isnan(a.score) && a.score != b.score) return a.score < b.score;
    return a.label < b.label;
  });
  std::reverse(pairs.begin(), pairs.end());
  std::uint64_t tp = 0, fp = 0, tpPrev = 0, fpPrev = 0;
  // An ordinary number as the start value does no harm: if the highest score equals it, the
  // segment skipped would have had zero width, since both counts are still 0.
  double previous = -2147483648.0;
  double area = 0.0;
  for (const Pair& pair : pairs) {
    // NaN never equals itself, so a run of NaNs has to be recognised separately or each one would
    // open a segment of its own.
    const bool same = pair.score == previous || (std::isnan(pair.score) && std::isnan(previous));
    if (!same) {
      // The segment is closed before the current pair is counted, so fp and tp cover just the
      // scores above this one. For scores 0.9+, 0.4+, 0.4-, 0.1- the pass goes through (0, 0.5)
      // and (0.5, 1) to (1, 1), giving 0 + 0.5 * 0.75 + 0.5 * 1 = 0.875.
      area = area + std::fabs(static_cast<double>(fp) / n - static_cast<double>(fpPrev) / n) *
                        ((static_cast<double>(tpPrev) / p + static_cast<double>(tp) / p) * 0.5);
      fpPrev = fp;
      tpPrev = tp;
      previous = pair.score;
    }
    ++(pair.label > 0 ? tp : fp);
  }
  // The last run has no following score to close it. Its end point is (1, 1) by definition, so the
  // constants stand in for the two divisions.
  return area + std::fabs(1.0 - static_cast<double>(fpPrev) / n) *
                    ((static_cast<double>(tpPrev) / p + 1.0) * 0.5);
}

// Expected values follow from counting pairs. In the first case 0.9 beats both negatives, while
// the positive 0.4 ties with one and beats the other: (2 + 0.5 + 1) / 4 = 0.875. In the case with
// the starting score, the positive ties with one negative and beats -5e9: 1.5 / 2 = 0.75.
TEST(ComputeAuc, Examples) {
  const struct {
    const char* what;
    std::vector<double> scores;
    std::vector<std::int32_t> labels;
    double expected;
  } cases[] = {
      {"tie of one positive and one negative", {0.9, 0.4, 0.4, 0.1}, {1, 1, -1, -1}, 0.875},
      {"the tied pair swapped", {0.9, 0.4, 0.4, 0.1}, {1, -1, 1, -1}, 0.875},
      {"perfect ranking", {3, 2, 1, 0}, {1, 1, -1, -1}, 1.0},
      {"reversed ranking", {0, 1, 2, 3}, {1, 1, -1, -1}, 0.0},
      {"record order does not matter", {0.1, 0.9, 0.4, 0.4}, {-1, 1, -1, 1}, 0.875},
      {"label 0 negative, label 2 positive", {5, 1}, {2, 0}, 1.0},
      {"label 0 negative, label 2 positive, reversed", {1, 5}, {2, 0}, 0.0},
      {"large negative labels", {1, 2, 3}, {-7, 9, INT32_MIN}, 0.5},
      {"infinities rank like numbers", {kInf, 1e308, -1e308, -kInf}, {1, 1, -1, -1}, 1.0},
      {"infinities rank like numbers, reversed", {kInf, -kInf}, {-1, 1}, 0.0},
      {"equal infinities are one group", {kInf, kInf, -kInf, -kInf}, {1, -1, 1, -1}, 0.5},
      {"0.0 and -0.0 are equal scores", {0.0, -0.0}, {1, -1}, 0.5},
      {"the starting score of the pass is an ordinary score",
       {-2147483648.0, -2147483648.0, -5e9},
       {1, -1, -1},
       0.75},
      {"all NaN is one group", {kNan, kNan, kNan}, {1, -1, -1}, 0.5},
      {"NaN ranks below every number", {kNan, -kInf}, {-1, 1}, 1.0},
      {"NaN ranks below every number, reversed", {kNan, 0.0}, {1, -1}, 0.0},
      {"NaN of either sign are ties", {kNan, -kNan, 1.0}, {1, -1, 1}, 0.75},
  };
  for (const auto& c : cases) {
    // Exact comparison works because the expected values are all binary fractions.
    EXPECT_EQ(Record(c.scores, c.labels).ComputeAuc(), c.expected) << c.what;
  }
}

// One group of ties makes a single trapezoid from (0, 0) to (1, 1), whose area is 1 * (0 + 1) / 2
// whatever the counts are.
TEST(ComputeAuc, AllScoresEqualGiveOneHalfWhateverTheClassSizes) {
  for (const auto& [positives, negatives] :
       std::vector<std::pair<int, int>>{{1, 1}, {1, 7}, {5, 2}, {3, 3}, {1000, 3001}}) {
    std::vector<std::int32_t> labels(static_cast<std::size_t>(positives), 1);
    labels.insert(labels.end(), static_cast<std::size_t>(negatives), -1);
    std::vector<double> scores(labels.size(), -1.25);
    EXPECT_EQ(Record(scores, labels).ComputeAuc(), 0.5) << positives << " x " << negatives;
  }
}

// The record mixes a tie, a NaN and both zeros, the values that an in-place sort or a conversion
// of the scores would be most likely to disturb.
TEST(ComputeAuc, SecondComputationGivesTheSameValueAndLeavesTheRecordAlone) {
  const std::vector<double> scores = {0.3, kNan, -1.0, 0.3, 7.0, -0.0, 0.0};
  const std::vector<std::int32_t> labels = {1, -1, 1, -1, 0, 2, -1};
  const CPredictions record = Record(scores, labels);
  const double first = record.ComputeAuc();
  EXPECT_EQ(record.ComputeAuc(), first);
  EXPECT_EQ(record.trueLabels, labels);
  ASSERT_EQ(record.scores.size(), scores.size());
  for (std::size_t j = 0; j < scores.size(); ++j) {
    // The sign is compared separately because 0.0 == -0.0 would hide a changed zero, and a NaN
    // cannot be compared by value at all.
    EXPECT_EQ(std::signbit(record.scores[j]), std::signbit(scores[j]));
    if (!std::isnan(scores[j])) {
      EXPECT_EQ(record.scores[j], scores[j]);
    }
  }
}

using ComputeAucDeathTest = ::testing::Test;

// The cases are an empty record, only positives, only negatives (0 counts as one) and a single
// NaN. The anchors in the pattern require the message to be the whole error output.
TEST_F(ComputeAucDeathTest, OneClassOrNoElementStops) {
  const char* const message =
      "^Error:Can't calculate the AUC, all samples are of the same class\\.\n$";
  const struct {
    std::vector<double> scores;
    std::vector<std::int32_t> labels;
  } cases[] = {{{}, {}}, {{1, 2}, {1, 2}}, {{1, 2, 3}, {-1, 0, -5}}, {{kNan}, {1}}};
  for (const auto& c : cases) {
    EXPECT_EXIT(testing::AsProgram([&] { Record(c.scores, c.labels).ComputeAuc(); }),
                ::testing::ExitedWithCode(1), message);
  }
}

// Random records, small and large enough for the fast sort: the result must be the pairwise
// share (up to rounding) and bit for bit the value of the plain sorted pass.
TEST(ComputeAuc, MatchesPairwiseCountAndThePlainSortedPass) {
  std::mt19937_64 random(20240611);
  // NaN is left out of this list because PairwiseAuc cannot handle it; NaNs are put in after that
  // comparison.
  const double specials[] = {kInf, -kInf, 0.0, -0.0, 1e-300, -2147483648.0};
  for (int round = 0; round < 300; ++round) {
    const std::size_t size = round < 290 ? 2 + random() % 60 : 2048 + random() % 2048;
    const int distinct = 1 + static_cast<int>(random() % 40);  // few values: many ties
    std::vector<double> scores(size);
    std::vector<std::int32_t> labels(size);
    for (std::size_t j = 0; j < size; ++j) {
      const std::uint64_t draw = random();
      // Labels run from -3 to 3, so 0 and values other than 1 and -1 take part.
      labels[j] = static_cast<std::int32_t>(draw % 7) - 3;
      if (round % 3 == 0) {
        // The top 53 bits fit a double exactly; scaled by 2^-40 and shifted they spread over -4096
        // to 4096, so ties are rare in these rounds.
        scores[j] = std::ldexp(static_cast<double>(draw >> 11), -40) - 4096.0;
      } else if (draw % 17 == 0) {
        scores[j] = specials[(draw >> 8) % std::size(specials)];
      } else {
        scores[j] =
            static_cast<double>((draw >> 16) % static_cast<std::uint64_t>(distinct)) / 4.0 - 3.0;
      }
    }
    // Guarantees both classes, without which ComputeAuc would end the process.
    labels[0] = 1;
    labels[1] = -1;
    const double auc = Record(scores, labels).ComputeAuc();
    // A tolerance is needed here: the trapezoids add up rounded rates, while the pairwise count
    // rounds only in its final division.
    EXPECT_NEAR(auc, PairwiseAuc(scores, labels), 1e-12) << "round " << round;
    // NaNs tie among themselves, which the pairwise count cannot see; the plain pass can.
    if (round % 5 == 0) {
      for (std::size_t j = 0; j < size; j += 3)
        scores[j] = kNan;
    }
    EXPECT_EQ(Record(scores, labels).ComputeAuc(), PlainTrapezoidAuc(scores, labels))
        << "round " << round;
  }
}

// The curve walked in steps, each a range of whole groups of equal scores from the highest down
// (as the ranks of a cluster walk it), gives the bits of the walk in one step.
TEST(ComputeAuc, AWalkInStepsOfWholeGroupsGivesTheSameBits) {
  // Keys of positives go to keys[0] and of negatives to keys[1], the order in which the ranges are
  // later handed to WalkCurve.
  std::mt19937_64 random(20261216);
  for (int round = 0; round < 50; ++round) {
    const std::size_t size = 2 + random() % 3000;
    std::vector<double> scores(size);
    std::vector<std::int32_t> labels(size);
    std::vector<std::uint64_t> keys[2];
    for (std::size_t j = 0; j < size; ++j) {
      const std::uint64_t draw = random();
      labels[j] = j < 2 ? (j == 0 ? 1 : -1) : (draw % 3 == 0 ? 1 : -1);
      scores[j] = draw % 11 == 0 ? kNan : static_cast<double>((draw >> 8) % 500) / 7.0 - 30.0;
      keys[labels[j] > 0 ? 0 : 1].push_back(ScoreKey(scores[j]));
    }
    for (std::vector<std::uint64_t>& classKeys : keys)
      SortScoreKeys(classKeys);
    // These are totals over the whole record, not over one range, and stay the same for each step.
    const auto positives = static_cast<std::int64_t>(keys[0].size());
    const auto negatives = static_cast<std::int64_t>(keys[1].size());
    // Bounds between groups, highest range first.
    std::vector<std::uint64_t> bounds = {std::numeric_limits<std::uint64_t>::max()};
    // One to six inner bounds come from the same grid as the scores, so a bound often falls
    // exactly on a group. Repeated bounds give empty ranges, which the walk must accept.
    for (int b = 0; b < 1 + round % 6; ++b)
      bounds.push_back(ScoreKey(static_cast<double>(random() % 500) / 7.0 - 30.0));
    bounds.push_back(0);
    std::sort(bounds.rbegin(), bounds.rend());
    // One walk object is carried through all steps; it holds what links a range to the one above
    // it, so the ranges must come highest first.
    AucWalk walk;
    for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
      std::span<const std::uint64_t> range[2];
      for (int c = 0; c < 2; ++c) {
        // A range includes its lower bound and excludes its upper one, for both classes alike, so
        // equal keys are never split between steps. Keys 10, 20, 20, 30 with an inner bound of 20
        // give 20, 20, 30 first and then 10.
        const auto low = std::lower_bound(keys[c].begin(), keys[c].end(), bounds[b + 1]);
        // The first range runs to the end of the keys, since lower_bound on the maximum would
        // leave out a key equal to it.
        const auto high =
            b == 0 ? keys[c].end() : std::lower_bound(keys[c].begin(), keys[c].end(), bounds[b]);
        range[c] = std::span<const std::uint64_t>(keys[c].data() + (low - keys[c].begin()),
                                                  static_cast<std::size_t>(high - low));
      }
      WalkCurve(walk, range[0], range[1], positives, negatives);
    }
    EXPECT_EQ(FinishCurve(walk, positives, negatives), Record(scores, labels).ComputeAuc())
        << "round " << round;
  }
}

// The curve's points are the ones the area is summed over: (0, 0) under an infinite threshold,
// then one per distinct score from the highest down (all NaNs one, last), each at the rates of
// the lines that score at or above it, the last at (1, 1); their trapezoids, added in order, give
// the AUC bit for bit.
TEST(ComputeAuc, CurvePointsAreThoseTheAreaIsSummedOver) {
  std::mt19937_64 random(77);
  const double specials[] = {kInf, -kInf, 0.0, -0.0, kNan};
  for (int round = 0; round < 200; ++round) {
    const std::size_t size = round < 190 ? 2 + random() % 50 : 3000 + random() % 2000;
    const auto distinct = 1 + random() % 30;
    std::vector<double> scores(size);
    std::vector<std::int32_t> labels(size);
    for (std::size_t j = 0; j < size; ++j) {
      const std::uint64_t draw = random();
      // Positives are labelled 1 and nothing else here, which lets std::count find them below;
      // negatives are -1 in even rounds and 0 in odd ones.
      labels[j] = draw % 3 == 0 ? 1 : round % 2 == 0 ? -1 : 0;
      scores[j] = draw % 13 == 0   ? specials[(draw >> 8) % std::size(specials)]
                  : round % 4 == 0 ? std::ldexp(static_cast<double>(draw >> 11), -45)
                                   : static_cast<double>((draw >> 16) % distinct) / 8.0 - 1.0;
    }
    labels[0] = 1;
    labels[1] = -1;
    SCOPED_TRACE("round " + std::to_string(round));
    const CPredictions record = Record(scores, labels);
    std::vector<RocPoint> points;
    const double auc = record.ComputeAuc([&](const RocPoint& point) { points.push_back(point); });
    // Asking for the points must not change the value.
    EXPECT_EQ(auc, record.ComputeAuc());

    std::vector<double> thresholds;
    for (const double score : scores) {
      // NaNs would upset both the sort and std::unique, so they are held back and added as one
      // threshold at the end.
      if (!std::isnan(score)) thresholds.push_back(score);
    }
    std::sort(thresholds.begin(), thresholds.end(), std::greater<>());
    thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());
    if (std::any_of(scores.begin(), scores.end(), [](double s) { return std::isnan(s); })) {
      thresholds.push_back(kNan);
    }
    // The extra point is the start at (0, 0). A score of +infinity still gets a point of its own,
    // so the first two thresholds can both be infinite.
    ASSERT_EQ(points.size(), thresholds.size() + 1);
    EXPECT_EQ(points[0].threshold, kInf);
    EXPECT_EQ(points[0].falsePositiveRate, 0.0);
    EXPECT_EQ(points[0].truePositiveRate, 0.0);
    const double positives = static_cast<double>(std::count(labels.begin(), labels.end(), 1));
    const double negatives = static_cast<double>(size) - positives;
    double area = 0.0;
    for (std::size_t k = 1; k < points.size(); ++k) {
      const double t = thresholds[k - 1];
      if (std::isnan(t)) {
        EXPECT_TRUE(std::isnan(points[k].threshold));
      } else {
        EXPECT_EQ(points[k].threshold, t);
      }
      double tp = 0.0;
      double fp = 0.0;
      for (std::size_t j = 0; j < size; ++j) {
        // At the NaN threshold every line counts; at the others a NaN score fails >= and stays
        // out, which places NaN below all numbers.
        if (std::isnan(t) || scores[j] >= t) (labels[j] > 0 ? tp : fp) += 1.0;
      }
      // Both sides divide the same whole counts once, so the rates can be compared exactly.
      EXPECT_EQ(points[k].falsePositiveRate, fp / negatives) << k;
      EXPECT_EQ(points[k].truePositiveRate, tp / positives) << k;
      // The terms are added in curve order, because another order could round differently and
      // break the exact comparison at the end.
      area += std::fabs(points[k].falsePositiveRate - points[k - 1].falsePositiveRate) *
              ((points[k - 1].truePositiveRate + points[k].truePositiveRate) * 0.5);
    }
    EXPECT_EQ(points.back().falsePositiveRate, 1.0);
    EXPECT_EQ(points.back().truePositiveRate, 1.0);
    EXPECT_EQ(area, auc);
  }
}

}  // namespace
}  // namespace redfinch
