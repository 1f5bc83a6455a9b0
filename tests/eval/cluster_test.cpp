// The passes that run on every rank of a cluster, on 1 to 7 ranks of a cluster of threads, against
// what a single process gives for all the lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/scratch_dir.h"
#include "eval/cluster_auc.h"
#include "eval/cluster_counts.h"
#include "eval/cluster_scores.h"
#include "support/threaded_cluster.h"

namespace redfinch {
namespace {

constexpr int kMostRanks = 7;

// The lines of rank of ranks when n lines are cut into runs of about equal length, the first
// runs the shortest; a rank beyond the lines gets none.
std::pair<std::size_t, std::size_t> RunOf(std::size_t n, int rank, int ranks) {
  const auto r = static_cast<std::size_t>(rank);
  const auto k = static_cast<std::size_t>(ranks);
  return {n * r / k, n * (r + 1) / k};
}

struct Lines {
  std::vector<double> scores;
  std::vector<std::int32_t> labels;
};

// A fixture of many ties: scores from a handful of values, each value a group that crosses the
// runs of several ranks, with both classes in each.
Lines ManyTies() {
  Lines lines;
  std::mt19937 random(7);
  const double values[] = {-2.5,
                           0.0,
                           -0.0,
                           1.0,
                           1.0e-300,
                           std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  for (int j = 0; j < 997; ++j) {
    lines.scores.push_back(values[random() % std::size(values)]);
    lines.labels.push_back(random() % 3 == 0 ? 1 : -1);
  }
  return lines;
}

// Distinct scores, sorted by class in the file: each rank holds mostly one class.
Lines Distinct() {
  Lines lines;
  for (int j = 0; j < 300; ++j) {
    lines.scores.push_back(std::sin(j * 0.37) * 40.0);
    lines.labels.push_back(j < 120 ? 1 : -1);
  }
  return lines;
}

TEST(ClusterAuc, EveryRankCountGivesTheSingleAreaAndPointsBitForBit) {
  const struct {
    const char* name;
    Lines lines;
  } cases[] = {
      {"one tie of every line", {{3.0, 3.0, 3.0, 3.0}, {1, -1, -1, 1}}},
      {"fewer lines than ranks", {{0.5, -1.0}, {-1, 1}}},
      {"many ties across runs", ManyTies()},
      {"distinct scores", Distinct()},
  };
  for (const auto& c : cases) {
    const Lines& all = c.lines;
    std::vector<RocPoint> single;
    const double expected = AreaUnderCurve(all.scores, all.labels,
                                           [&](const RocPoint& point) { single.push_back(point); });
    for (int ranks = 1; ranks <= kMostRanks; ++ranks) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(ranks) + " ranks");
      double area = 0.0;
      std::vector<RocPoint> points;
      RunOnRanks(ranks, [&](ICluster& cluster) {
        const auto [first, last] = RunOf(all.scores.size(), cluster.Rank(), ranks);
        const std::span<const double> scores(all.scores.data() + first, last - first);
        const std::span<const std::int32_t> labels(all.labels.data() + first, last - first);
        const double mine = AreaUnderCurveOnCluster(
            scores, labels, cluster, [&](const RocPoint& point) { points.push_back(point); });
        if (cluster.IsFirst()) area = mine;
      });
      EXPECT_EQ(std::bit_cast<std::uint64_t>(area), std::bit_cast<std::uint64_t>(expected));
      ASSERT_EQ(points.size(), single.size());
      for (std::size_t j = 0; j < points.size(); ++j) {
        const RocPoint& a = points[j];
        const RocPoint& b = single[j];
        EXPECT_TRUE((std::isnan(a.threshold) && std::isnan(b.threshold)) ||
                    a.threshold == b.threshold)
            << "point " << j;
        EXPECT_EQ(a.falsePositiveRate, b.falsePositiveRate) << "point " << j;
        EXPECT_EQ(a.truePositiveRate, b.truePositiveRate) << "point " << j;
      }
    }
  }
}

std::string ReadAll(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

TEST(ClusterScores, EveryRankCountWritesTheSingleFile) {
  testing::ScratchDir dir;
  Lines all = ManyTies();
  std::vector<std::int32_t> predicted;
  for (std::size_t j = 0; j < all.scores.size(); ++j)
    predicted.push_back(all.scores[j] > 0.5 ? 1 : -1);
  const CPredictions whole(all.scores, predicted, all.labels);
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const Labels labels : {Labels::kMinusOneOne, Labels::kZeroOne}) {
    const std::string expectedFile = dir.Path("expected");
    whole.WriteScores(expectedFile, labels);
    const std::string expected = ReadAll(expectedFile);
    // A regular file takes each rank's lines at their offset; a FIFO takes them through the first.
    for (const bool piped : {false, true}) {
      for (int ranks = 1; ranks <= kMostRanks; ++ranks) {
        SCOPED_TRACE(std::to_string(ranks) + " ranks" + (piped ? ", a FIFO" : ""));
        const std::string file = piped ? fifo : dir.Path("scores");
        std::string read;
        std::thread reader;
        if (piped) reader = std::thread([&] { read = ReadAll(fifo); });
        RunOnRanks(ranks, [&](ICluster& cluster) {
          // Named, not bound: clang before 16 cannot capture a structured binding in a lambda.
          const std::pair<std::size_t, std::size_t> run =
              RunOf(all.scores.size(), cluster.Rank(), ranks);
          const auto at = [&](const auto& values) {
            return std::vector(values.begin() + static_cast<std::ptrdiff_t>(run.first),
                               values.begin() + static_cast<std::ptrdiff_t>(run.second));
          };
          const CPredictions mine(at(all.scores), at(predicted), at(all.labels));
          WriteScoresOnCluster(mine, file, labels, cluster);
        });
        if (piped) reader.join();
        EXPECT_EQ(piped ? read : ReadAll(file), expected);
      }
    }
  }
}

TEST(ClusterCounts, EveryRankCountSumsTheExactCounts) {
  // At feature 1 every rank's count is too large to add up in 32 bits on 7 ranks, at feature 2
  // only the last rank's; the widest dimension goes past one piece of features.
  const std::int64_t narrow = 1003;
  const std::int64_t wide = (std::int64_t{1} << 20) + 3;
  const struct {
    int ranks;
    std::int64_t dimension;
  } cases[] = {{1, narrow}, {2, narrow}, {3, narrow}, {4, narrow}, {5, narrow},
               {6, narrow}, {7, narrow}, {2, wide},   {7, wide}};
  const auto countOf = [](int rank, std::size_t t) -> std::pair<std::int64_t, std::int64_t> {
    if (t == 1) return {(std::int64_t{1} << 31) + rank, (std::int64_t{3} << 30) - rank};
    if (t == 2) return {rank == 6 ? std::int64_t{5} << 30 : rank, 1};
    return {static_cast<std::int64_t>((t * 7 + static_cast<std::size_t>(rank)) % 5),
            static_cast<std::int64_t>(t % 3)};
  };
  for (const auto& c : cases) {
    const int ranks = c.ranks;
    const std::int64_t dimension = c.dimension;
    SCOPED_TRACE(std::to_string(ranks) + " ranks, dimension " + std::to_string(dimension));
    TotalCounts summed;
    RunOnRanks(ranks, [&](ICluster& cluster) {
      // The last rank counted no lines, and reads none.
      const bool counted = cluster.Rank() + 1 < ranks || ranks == 1;
      FeatureCountReader reader = [&](std::size_t t) { return countOf(cluster.Rank(), t); };
      TotalCounts counts;
      SumCountsIntoFirst(counted ? &reader : nullptr, dimension, counted ? 10 + cluster.Rank() : 0,
                         counted ? 20 : 0, counts, cluster);
      if (cluster.IsFirst()) summed = std::move(counts);
    });
    const int counting = ranks == 1 ? 1 : ranks - 1;
    std::int64_t positiveLines = 0;
    for (int r = 0; r < counting; ++r)
      positiveLines += 10 + r;
    EXPECT_EQ(summed.positiveLines, positiveLines);
    EXPECT_EQ(summed.negativeLines, 20 * counting);
    auto counts = summed.Counts();
    for (std::size_t t = 0; t < static_cast<std::size_t>(dimension); ++t) {
      std::pair<std::int64_t, std::int64_t> exact{0, 0};
      for (int r = 0; r < counting; ++r) {
        exact.first += countOf(r, t).first;
        exact.second += countOf(r, t).second;
      }
      const std::pair<std::int64_t, std::int64_t> got = counts(t);
      if (got != exact) {
        ADD_FAILURE() << "feature " << t << ": " << got.first << " " << got.second << " against "
                      << exact.first << " " << exact.second;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace redfinch
