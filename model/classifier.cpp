#include "model/classifier.h"

#include <algorithm>
#include <cmath>

#include "model/scoring_kernel.h"
#include "output/fatal_error.h"

namespace redfinch {

void CheckModelFitsInMemory(std::int64_t dimension, std::uint64_t extraBytesPerFeature) {
  // Four tables of doubles and a bit each, beside what the caller keeps per feature.
  CheckFeatureTablesFit(dimension, 4 * sizeof(double) + 1 + extraBytesPerFeature);
}

double CSparrowhawk::Score(const SparseInstance& instance) const {
  const auto size = static_cast<std::uint32_t>(dimension);
  return ScoreListed(StartOf(positivePrior, sumLogAbsentPos, sumLogAbsentNeg), instance.size(),
                     [&](std::size_t k, FeatureLogs& w) {
                       // An index the model has no entry for (negative ones wrap above it)
                       // counts as absent, like a masked feature.
                       const auto i = static_cast<std::uint32_t>(instance[k].index);
                       if (i >= size || !featureMask[i]) return false;
                       w = {logPresentPos[i], logAbsentPos[i], logPresentNeg[i], logAbsentNeg[i]};
                       return true;
                     });
}

std::int32_t CSparrowhawk::PredictLabel(const SparseInstance& instance) const {
  return LabelOf(Score(instance), threshold);
}

void CSparrowhawk::Predict(const SparseInstance& instance, std::int32_t& label,
                           double& score) const {
  score = Score(instance);
  label = LabelOf(score, threshold);
}

void FailBadLabel(Labels labels) {
  if (labels == Labels::kZeroOne) FatalError("Class values should be either 0 or 1.");
  FatalError("Class values should be either -1 or 1.");
}

void FailIndexAboveDimension(std::int64_t dimension, std::int32_t index) {
  FatalError("Found a feature with dimension higher than actual dataset dimension (" +
             std::to_string(dimension) + " vs " + std::to_string(index) + ").");
}

void FailNegativeIndex(std::int32_t index) {
  FatalError("Found a feature with a negative index (" + std::to_string(index) + ").");
}

}  // namespace redfinch
