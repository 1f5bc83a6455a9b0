#include "model/weights.h"

#include <bit>
#include <type_traits>

#include "data/huge_pages.h"
#include "model/classifier.h"

namespace redfinch {

void CWeights::Prepare(std::size_t d, bool compact) {
  compact_ = compact;
  dimension_ = d;
  const std::size_t slots = d + 1;
  if (compact) {
    // An entry table of a few MiB is read at random: rounded up to 4 MiB, it gets huge pages,
    // and the TLB covers it.
    const std::size_t room = slots * sizeof(std::uint32_t) >= (std::size_t{2} << 20)
                                 ? std::max(slots, (std::size_t{4} << 20) / sizeof(std::uint32_t))
                                 : slots;
    if (entries_.size() != room) entries_.Resize(room);
    entries_[d] = 0;
    packed_.Resize(0);
    packedMask_.clear();
    return;
  }
  if (packed_.size() != slots) packed_.Resize(slots);
  packed_[d] = Packed{};
  packedMask_.assign((slots + 63) / 64, 0);
  entries_.Resize(0);
  positivePairs_.clear();
  negativePairs_.clear();
}

void CWeights::SetScalars(double positivePrior, double sumLogAbsentPos, double sumLogAbsentNeg,
                          double threshold) {
  positivePrior_ = positivePrior;
  sumLogAbsentPos_ = sumLogAbsentPos;
  sumLogAbsentNeg_ = sumLogAbsentNeg;
  threshold_ = threshold;
  start_ = StartOf(positivePrior, sumLogAbsentPos, sumLogAbsentNeg);
}

namespace {

// Gives each distinct (present, absent) pair, told apart by their bits, the next id.
class CPairIds {
 public:
  explicit CPairIds(std::vector<CWeights::Pair>& pairs) : pairs_(pairs), slots_(kSlots, 0) {
    pairs_.clear();
  }

  // The id of the pair, or -1 when it would be the limit-th distinct one.
  std::int32_t IdOf(double present, double absent, std::size_t limit) {
    const auto a = std::bit_cast<std::uint64_t>(present);
    const auto b = std::bit_cast<std::uint64_t>(absent);
    std::size_t slot = ((a * 0x9E3779B97F4A7C15u) ^ (b * 0xC2B2AE3D27D4EB4Fu)) >> (64 - kSlotBits);
    for (;; slot = (slot + 1) & (kSlots - 1)) {
      const std::uint32_t held = slots_[slot];
      if (held == 0) break;
      const CWeights::Pair& pair = pairs_[held - 1];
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
  static constexpr int kSlotBits = 16;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  static_assert(CWeights::kMostPairs * 2 <= kSlots, "the slots stay half empty");

  std::vector<CWeights::Pair>& pairs_;
  std::vector<std::uint32_t> slots_;  // id + 1 of the pair in the slot, 0 for none
};

}  // namespace

void CWeights::Build(const CSparrowhawk& model) {
  const auto d = static_cast<std::size_t>(model.dimension);
  Prepare(d, true);
  CPairIds positiveIds(positivePairs_);
  CPairIds negativeIds(negativePairs_);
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
    entries_[t] =
        Entry(static_cast<std::uint32_t>(positive), static_cast<std::uint32_t>(negative), true);
  }
  if (!fits) {
    Prepare(d, false);
    for (std::size_t t = 0; t < d; ++t) {
      packed_[t].logs = {model.logPresentPos[t], model.logAbsentPos[t], model.logPresentNeg[t],
                         model.logAbsentNeg[t]};
      if (model.featureMask[t]) packedMask_[t / 64] |= std::uint64_t{1} << (t % 64);
    }
  }
  // The entries of features that take no part name id 0, which so always exists.
  if (positivePairs_.empty()) positivePairs_.push_back({0.0, 0.0});
  if (negativePairs_.empty()) negativePairs_.push_back({0.0, 0.0});
  SetScalars(model.positivePrior, model.sumLogAbsentPos, model.sumLogAbsentNeg, model.threshold);
}

void CWeights::CopyTo(CSparrowhawk& model) const {
  const std::size_t d = dimension_;
  model.dimension = static_cast<std::int32_t>(d);
  model.positivePrior = positivePrior_;
  model.threshold = threshold_;
  model.featureMask.assign(d, false);
  // Filled by appending, so that no page is written twice.
  for (std::vector<double>* table :
       {&model.logPresentPos, &model.logAbsentPos, &model.logPresentNeg, &model.logAbsentNeg}) {
    table->clear();
    table->reserve(d);
    PrepareLargeBlock(table->data(), d * sizeof(double));
  }
  Visit([&](const auto& view) {
    for (std::size_t t = 0; t < d; ++t) {
      FeatureLogs w{};
      bool takesPart = false;
      if constexpr (std::is_same_v<std::decay_t<decltype(view)>, CompactView>) {
        const std::uint32_t entry = view.entries[t];
        const Pair& p = view.positivePairs[PositiveId(entry)];
        const Pair& n = view.negativePairs[NegativeId(entry)];
        w = {p.present, p.absent, n.present, n.absent};
        takesPart = (entry & kTakesPart) != 0;
      } else {
        takesPart = view.Find(static_cast<std::uint32_t>(t), w);
        w = view.packed[t].logs;
      }
      model.featureMask[t] = takesPart;
      model.logPresentPos.push_back(w.presentPos);
      model.logAbsentPos.push_back(w.absentPos);
      model.logPresentNeg.push_back(w.presentNeg);
      model.logAbsentNeg.push_back(w.absentNeg);
    }
  });
  model.sumLogAbsentPos = sumLogAbsentPos_;
  model.sumLogAbsentNeg = sumLogAbsentNeg_;
}

}  // namespace redfinch
