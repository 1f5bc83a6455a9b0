#include "model/packed_weights.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

namespace redfinch {

namespace {

// Fills model with d features, feature(t) giving the logs of feature t and whether it takes part
// in scoring, and with the model's other numbers.
template <typename Feature>
void FillModel(CSparrowhawk& model, std::size_t d, double positivePrior, double threshold,
               double sumLogAbsentPos, double sumLogAbsentNeg, Feature feature) {
  model.dimension = static_cast<std::int32_t>(d);
  model.positivePrior = positivePrior;
  model.threshold = threshold;
  model.featureMask.assign(d, false);
  model.logPresentPos.resize(d);
  model.logAbsentPos.resize(d);
  model.logPresentNeg.resize(d);
  model.logAbsentNeg.resize(d);
  for (std::size_t t = 0; t < d; ++t) {
    const auto [weights, used] = feature(t);
    model.featureMask[t] = used;
    model.logPresentPos[t] = weights.presentPos;
    model.logAbsentPos[t] = weights.absentPos;
    model.logPresentNeg[t] = weights.presentNeg;
    model.logAbsentNeg[t] = weights.absentNeg;
  }
  model.sumLogAbsentPos = sumLogAbsentPos;
  model.sumLogAbsentNeg = sumLogAbsentNeg;
}

}  // namespace

void CPackedWeights::Resize(std::size_t dimension) {
  if (weights_.size() != dimension) weights_.Resize(dimension);
  mask_.assign((dimension + 63) / 64, 0);
}

void CPackedWeights::SetStart(double positivePrior, double sumLogAbsentPos, double sumLogAbsentNeg,
                              double threshold) {
  positivePrior_ = positivePrior;
  sumLogAbsentPos_ = sumLogAbsentPos;
  sumLogAbsentNeg_ = sumLogAbsentNeg;
  threshold_ = threshold;
  startPositive_ = std::log(positivePrior) + sumLogAbsentPos;
  startNegative_ = std::log(1.0 - positivePrior) + sumLogAbsentNeg;
}

void CPackedWeights::Build(const CSparrowhawk& model) {
  const auto d = static_cast<std::size_t>(model.dimension);
  Resize(d);
  for (std::size_t t = 0; t < d; ++t) {
    Set(t,
        {model.logPresentPos[t], model.logAbsentPos[t], model.logPresentNeg[t],
         model.logAbsentNeg[t]},
        model.featureMask[t]);
  }
  SetStart(model.positivePrior, model.sumLogAbsentPos, model.sumLogAbsentNeg, model.threshold);
}

void CPackedWeights::CopyTo(CSparrowhawk& model) const {
  FillModel(model, weights_.size(), positivePrior_, threshold_, sumLogAbsentPos_, sumLogAbsentNeg_,
            [this](std::size_t t) {
              return std::pair{weights_[t], Used(t)};
            });
}

namespace {

// Gives each distinct (present, absent) pair, told apart by their bits, the next id.
template <typename Pair>
class CPairIds {
 public:
  explicit CPairIds(std::vector<Pair>& pairs) : pairs_(pairs), slots_(kSlots, 0) {}

  // The id of the pair, or -1 when it would be the limit-th distinct one.
  std::int32_t IdOf(double present, double absent, std::size_t limit) {
    const auto a = std::bit_cast<std::uint64_t>(present);
    const auto b = std::bit_cast<std::uint64_t>(absent);
    std::size_t slot = ((a * 0x9E3779B97F4A7C15u) ^ (b * 0xC2B2AE3D27D4EB4Fu)) >> (64 - kSlotBits);
    for (;; slot = (slot + 1) & (kSlots - 1)) {
      const std::uint32_t held = slots_[slot];
      if (held == 0) break;
      const Pair& pair = pairs_[held - 1];
      if (std::bit_cast<std::uint64_t>(pair.present) == a &&
          std::bit_cast<std::uint64_t>(pair.absent) == b) {
        return static_cast<std::int32_t>(held - 1);
      }
    }
    if (pairs_.size() >= limit) return -1;
    pairs_.push_back({present, absent});
    slots_[slot] = static_cast<std::uint32_t>(pairs_.size());
    return static_cast<std::int32_t>(pairs_.size() - 1);
  }

 private:
  // Twice the most pairs there can be: the probes stay short.
  static constexpr int kSlotBits = 17;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;

  std::vector<Pair>& pairs_;
  std::vector<std::uint32_t> slots_;  // id + 1 of the pair in the slot, 0 for none
};

}  // namespace

void CCompactWeights::PrepareEntries(std::size_t d) {
  absentSlot_ = static_cast<std::uint32_t>(d);
  // An entry table of a few MiB is read at random: rounded up to 4 MiB, it gets huge pages, and
  // the TLB covers it.
  const std::size_t size = d + 1;
  const std::size_t room = size * sizeof(std::uint32_t) >= (std::size_t{2} << 20)
                               ? std::max(size, (std::size_t{4} << 20) / sizeof(std::uint32_t))
                               : size;
  if (entries_.size() != room) entries_.Resize(room);
  entries_[d] = 0;
}

bool CCompactWeights::Build(const CSparrowhawk& model) {
  static_assert(kMostPairs * 2 <= (std::size_t{1} << 17), "the pair ids' slots stay half empty");
  const auto d = static_cast<std::size_t>(model.dimension);
  PrepareEntries(d);
  // Id 0 of each class marks the unused features; its pair is never read.
  positivePairs_.assign(1, Pair{0.0, 0.0});
  negativePairs_.assign(1, Pair{0.0, 0.0});
  CPairIds<Pair> positiveIds(positivePairs_);
  CPairIds<Pair> negativeIds(negativePairs_);
  for (std::size_t t = 0; t < d; ++t) {
    if (!model.featureMask[t]) {
      entries_[t] = 0;
      continue;
    }
    const std::int32_t positive =
        positiveIds.IdOf(model.logPresentPos[t], model.logAbsentPos[t], kMostPairs);
    const std::int32_t negative =
        negativeIds.IdOf(model.logPresentNeg[t], model.logAbsentNeg[t], kMostPairs);
    if (positive < 0 || negative < 0) return false;
    entries_[t] = static_cast<std::uint32_t>(positive) | static_cast<std::uint32_t>(negative) << 16;
  }
  positivePrior_ = model.positivePrior;
  sumLogAbsentPos_ = model.sumLogAbsentPos;
  sumLogAbsentNeg_ = model.sumLogAbsentNeg;
  threshold_ = model.threshold;
  startPositive_ = std::log(model.positivePrior) + model.sumLogAbsentPos;
  startNegative_ = std::log(1.0 - model.positivePrior) + model.sumLogAbsentNeg;
  return true;
}

void CCompactWeights::CopyTo(CSparrowhawk& model) const {
  FillModel(model, absentSlot_, positivePrior_, threshold_, sumLogAbsentPos_, sumLogAbsentNeg_,
            [this](std::size_t t) {
              const std::uint32_t positiveId = entries_[t] & 0xFFFF;
              const std::uint32_t negativeId = entries_[t] >> 16;
              const Pair& p = positivePairs_[positiveId];
              const Pair& n = negativePairs_[negativeId];
              return std::pair{CPackedWeights::Weights{p.present, p.absent, n.present, n.absent},
                               positiveId != 0 && negativeId != 0};
            });
}

}  // namespace redfinch
