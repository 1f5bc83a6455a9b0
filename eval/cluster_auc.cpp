#include "eval/cluster_auc.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "output/fatal_error.h"

namespace redfinch {

namespace {

// The points of the curve a rank sends the first at a time.
constexpr std::size_t kPointsPiece = std::size_t{1} << 16;

// Keys of sorted (ascending) whose rank is r: the keys in [bounds[r-1], bounds[r]).
std::vector<Parcel> CutByBounds(const std::vector<std::uint64_t>& sorted,
                                const std::vector<std::uint64_t>& bounds, int size, int self,
                                std::vector<std::uint64_t>& own) {
  std::vector<Parcel> parcels;
  std::size_t begin = 0;
  for (int r = 0; r < size; ++r) {
    const std::size_t end =
        r + 1 < size
            ? static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), bounds[r]) -
                                       sorted.begin())
            : sorted.size();
    const std::size_t last = std::max(end, begin);
    if (r == self) {
      own.assign(sorted.begin() + static_cast<std::ptrdiff_t>(begin),
                 sorted.begin() + static_cast<std::ptrdiff_t>(last));
    } else {
      Parcel parcel{r, std::vector<char>((last - begin) * sizeof(std::uint64_t))};
      if (!parcel.bytes.empty()) {
        std::memcpy(parcel.bytes.data(), sorted.data() + begin, parcel.bytes.size());
      }
      parcels.push_back(std::move(parcel));
    }
    begin = last;
  }
  return parcels;
}

}  // namespace

double AreaUnderCurveOnCluster(std::span<const double> scores, std::span<const std::int32_t> labels,
                               ICluster& cluster, const RocPoints& onPoint) {
  std::int64_t positives = 0;
  for (const std::int32_t label : labels)
    positives += label > 0 ? 1 : 0;
  const std::int64_t count = cluster.Sum(static_cast<std::int64_t>(scores.size()));
  positives = cluster.Sum(positives);
  const std::int64_t negatives = count - positives;
  cluster.Step([&] {
    if (count <= 0 || positives == 0 || negatives == 0) {
      FatalError(kOneClassAuc);
    }
  });
  const int size = cluster.Size();
  const int rank = cluster.Rank();
  std::vector<std::uint64_t> keys[2];  // positives' and negatives', ascending
  cluster.Step([&] {
    for (std::size_t j = 0; j < scores.size(); ++j)
      keys[labels[j] > 0 ? 0 : 1].push_back(ScoreKey(scores[j]));
    for (std::vector<std::uint64_t>& classKeys : keys)
      SortScoreKeys(classKeys);
  });
  // The keys are shared out by ranges cut between groups of equal keys, the highest range to the
  // last rank: rank r takes the keys in [bounds[r-1], bounds[r]). The bounds are taken from keys
  // sampled evenly from every rank's lists.
  std::vector<std::uint64_t> bounds;
  {
    constexpr std::size_t kSamples = 64;
    std::vector<std::uint64_t> samples;
    for (const std::vector<std::uint64_t>& classKeys : keys) {
      for (std::size_t s = 0; s < kSamples && !classKeys.empty(); ++s)
        samples.push_back(classKeys[s * classKeys.size() / kSamples]);
    }
    std::vector<std::uint64_t> all = cluster.GatherEverywhere(samples);
    std::sort(all.begin(), all.end());
    for (int r = 1; r < size; ++r)
      bounds.push_back(all.empty() ? 0 : all[all.size() * static_cast<std::size_t>(r) / size]);
  }
  // Every key goes to the rank of its range: a group of equal keys stays whole.
  std::vector<std::uint64_t> mine[2];
  for (int c = 0; c < 2; ++c) {
    std::vector<Parcel> outgoing;
    std::vector<Parcel> incoming;
    cluster.Step([&] {
      outgoing = CutByBounds(keys[c], bounds, size, rank, mine[c]);
      keys[c] = std::vector<std::uint64_t>();
      for (int r = 0; r < size; ++r) {
        if (r != rank) incoming.push_back({r, {}});
      }
    });
    cluster.Exchange(outgoing, incoming);
    cluster.Step([&] {
      outgoing.clear();
      for (const Parcel& parcel : incoming) {
        const std::size_t n = parcel.bytes.size() / sizeof(std::uint64_t);
        const std::size_t at = mine[c].size();
        mine[c].resize(at + n);
        if (n > 0) std::memcpy(mine[c].data() + at, parcel.bytes.data(), parcel.bytes.size());
      }
      incoming.clear();
      SortScoreKeys(mine[c]);
    });
  }
  // The walk down the curve: from the highest range, on the last rank, to the lowest. The points
  // go to the first rank in the walk's order, a piece at a time, each rank's ending with an empty
  // piece; the walk so far follows them to the next rank down.
  const bool points = static_cast<bool>(onPoint);
  if (points && cluster.IsFirst()) {
    onPoint({std::numeric_limits<double>::infinity(), 0.0, 0.0});
    std::vector<RocPoint> piece(kPointsPiece);
    for (int from = size - 1; from > 0; --from) {
      for (;;) {
        const std::size_t n = cluster.Receive(from, piece.data(), kPointsPiece * sizeof(RocPoint));
        if (n == 0) break;
        for (std::size_t j = 0; j < n / sizeof(RocPoint); ++j)
          onPoint(piece[j]);
      }
    }
  }
  AucWalk walk;
  if (rank + 1 < size) cluster.Receive(rank + 1, &walk, sizeof walk);
  if (points && !cluster.IsFirst()) {
    std::vector<RocPoint> piece;
    piece.reserve(kPointsPiece);
    WalkCurve(walk, mine[0], mine[1], positives, negatives, [&](const RocPoint& point) {
      piece.push_back(point);
      if (piece.size() == kPointsPiece) {
        cluster.Send(0, piece.data(), piece.size() * sizeof(RocPoint));
        piece.clear();
      }
    });
    if (!piece.empty()) cluster.Send(0, piece.data(), piece.size() * sizeof(RocPoint));
    cluster.Send(0, nullptr, 0);
  } else {
    WalkCurve(walk, mine[0], mine[1], positives, negatives, onPoint);
  }
  if (rank > 0) {
    cluster.Send(rank - 1, &walk, sizeof walk);
    return 0.0;
  }
  return FinishCurve(walk, positives, negatives);
}

}  // namespace redfinch
