#include <algorithm>
#include <cmath>
#include <cstdint>

#include "app/output/fatal_error.h"
#include "eval/predictions.h"

namespace redfinch {

namespace {

struct ScoredLabel {
  double score;
  std::int32_t label;
};

// Descending by score, then by label; a NaN score lies below every number, so NaNs come last.
// A strict total order: a plain less-than on NaNs would leave the sort undefined.
bool ComesBefore(const ScoredLabel& a, const ScoredLabel& b) {
  const bool aNan = std::isnan(a.score);
  const bool bNan = std::isnan(b.score);
  if (aNan != bNan) return bNan;
  if (!aNan && a.score != b.score) return a.score > b.score;
  return a.label > b.label;
}

bool SameGroup(double score, double previous) {
  return score == previous || (std::isnan(score) && std::isnan(previous));
}

}  // namespace

double CPredictions::ComputeAuc() const {
  // Sorting ascending by (score, label) and reversing gives this order; equal pairs are
  // indistinguishable, so sorting descending directly is the same list.
  std::vector<ScoredLabel> pairs(static_cast<std::size_t>(count));
  for (std::size_t j = 0; j < pairs.size(); ++j) pairs[j] = {scores[j], trueLabels[j]};
  std::sort(pairs.begin(), pairs.end(), ComesBefore);

  std::int64_t positives = 0;
  std::int64_t negatives = 0;
  for (const std::int32_t label : trueLabels) ++(label > 0 ? positives : negatives);
  if (count <= 0 || positives == 0 || negatives == 0) {
    FatalError("Can't calculate the AUC, all samples are of the same class.");
  }
  const double p = static_cast<double>(positives);
  const double n = static_cast<double>(negatives);

  std::uint64_t tp = 0;
  std::uint64_t fp = 0;
  std::uint64_t tpPrev = 0;
  std::uint64_t fpPrev = 0;
  double previous = -2147483648.0;
  double area = 0.0;
  for (const ScoredLabel& pair : pairs) {
    if (!SameGroup(pair.score, previous)) {
      // One straight segment per group of equal scores, so ties earn half credit.
      area = area + std::fabs(static_cast<double>(fp) / n - static_cast<double>(fpPrev) / n) *
                        ((static_cast<double>(tpPrev) / p + static_cast<double>(tp) / p) * 0.5);
      fpPrev = fp;
      tpPrev = tp;
      previous = pair.score;
    }
    ++(pair.label > 0 ? tp : fp);
  }
  area = area + std::fabs(1.0 - static_cast<double>(fpPrev) / n) *
                    ((static_cast<double>(tpPrev) / p + 1.0) * 0.5);
  return area;
}

}  // namespace redfinch
