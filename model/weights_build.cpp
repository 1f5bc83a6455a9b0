/*
 * Turns a finished model into scoring weights, trying the compact layout first and falling back to
 * the packed one when either class runs out of pair ids; the scalars are copied from the model,
 * not added up again, so rounding cannot change them.
 */
#include "model/weights_build.h"

#include "model/classifier.h"

namespace redfinch {

void CWeights::Build(const CSparrowhawk& model) {
  const auto d = static_cast<std::size_t>(model.dimension);
  Prepare(d, true);
  weights_detail::CPairIds positiveIds(positivePairs_);
  weights_detail::CPairIds negativeIds(negativePairs_);
  bool fits = true;
  for (std::size_t t = 0; t < d && fits; ++t) {
    // Features that take no part keep no logs: scoring never reads them.
    if (!model.featureMask[t]) {
      entries_[t] = 0;
      continue;
    }
    const std::int32_t positive =
        positiveIds.IdOf(model.logPresentPos[t], model.logAbsentPos[t], kMostPairs);
    const std::int32_t negative =
        negativeIds.IdOf(model.logPresentNeg[t], model.logAbsentNeg[t], kMostPairs);
    fits = positive >= 0 && negative >= 0;
    if (fits) {
      entries_[t] = CompactEntry::Of(static_cast<std::uint32_t>(positive),
                                     static_cast<std::uint32_t>(negative), true);
    }
  }
  // Prepare clears the entries and both pair tables, so the packed pass starts again from feature
  // 0, not from the feature that did not fit.
  if (!fits) {
    Prepare(d, false);
    for (std::size_t t = 0; t < d; ++t) {
      packed_[t].logs = {model.logPresentPos[t], model.logAbsentPos[t], model.logPresentNeg[t],
                         model.logAbsentNeg[t]};
      // Feature 70 sets bit 6 of word 1; Prepare has zeroed the mask, so setting bits is enough.
      if (model.featureMask[t]) packedMask_[t / 64] |= std::uint64_t{1} << (t % 64);
    }
  }
  // The entries of features that take no part name id 0, which so always exists.
  if (positivePairs_.empty()) positivePairs_.push_back({0.0, 0.0});
  if (negativePairs_.empty()) negativePairs_.push_back({0.0, 0.0});
  SetScalars(model.positivePrior, model.sumLogAbsentPos, model.sumLogAbsentNeg, model.threshold);
}

}  // namespace redfinch
