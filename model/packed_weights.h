// A model's scoring tables in the layout that scoring wants.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/classifier.h"
#include "model/huge_array.h"

namespace redfinch {

// The four logs of a feature side by side, so that scoring a listed feature touches one cache
// line instead of four, and the mask as bits. Predict does the arithmetic of CSparrowhawk::Predict
// in the same order, so scores and labels are the same bits, whatever values the tables hold.
class CPackedWeights {
 public:
  struct alignas(32) Weights {
    double presentPos;
    double absentPos;
    double presentNeg;
    double absentNeg;
  };

  // The tables of model, its prior, sums and threshold.
  void Build(const CSparrowhawk& model);

  // Filling feature by feature: Resize clears the mask (the weights keep whatever they held),
  // then Set gives each feature its logs, and SetStart the model's other numbers.
  void Resize(std::size_t dimension);
  void Set(std::size_t t, const Weights& weights, bool used) noexcept {
    weights_[t] = weights;
    mask_[t / 64] |= static_cast<std::uint64_t>(used) << (t % 64);
  }
  void SetStart(double positivePrior, double sumLogAbsentPos, double sumLogAbsentNeg,
                double threshold);

  std::size_t size() const noexcept { return weights_.size(); }
  const Weights& operator[](std::size_t t) const noexcept { return weights_[t]; }
  bool Used(std::size_t t) const noexcept { return (mask_[t / 64] >> (t % 64)) & 1; }
  // Whether index, which may be any value, is a feature that takes part in scoring.
  bool Counts(std::int32_t index) const noexcept {
    const auto t = static_cast<std::size_t>(static_cast<std::uint32_t>(index));
    return t < weights_.size() && Used(t);
  }

  // Starts loading what Predict reads for index, which may be any value.
  void Prefetch(std::int32_t index) const noexcept {
    if (static_cast<std::uint32_t>(index) < weights_.size()) {
      __builtin_prefetch(&weights_[static_cast<std::uint32_t>(index)]);
    }
  }

  // The score and label of a line listing indices[0 .. count-1]; an index outside the model or
  // of an unused feature counts as absent.
  void Predict(const std::int32_t* indices, std::size_t count, std::int32_t& label,
               double& score) const noexcept {
    double positive = startPositive_;
    double negative = startNegative_;
    for (std::size_t k = 0; k < count; ++k) {
      if (!Counts(indices[k])) continue;
      const Weights& w = weights_[static_cast<std::uint32_t>(indices[k])];
      positive = (w.presentPos + positive) - w.absentPos;
      negative = (negative + w.presentNeg) - w.absentNeg;
    }
    score = positive - negative;
    label = score - threshold_ > 0 ? 1 : -1;
  }

  // The interface of the line scorer, shared with CCompactWeights: a line's indices are turned
  // into slots as they are parsed, and the slots are scored.
  std::uint32_t Slot(std::int32_t index) const noexcept {
    return static_cast<std::uint32_t>(index);
  }
  void PrefetchSlot(std::uint32_t slot) const noexcept {
    Prefetch(static_cast<std::int32_t>(slot));
  }
  void PredictSlots(const std::uint32_t* slots, std::size_t count, std::int32_t& label,
                    double& score) const noexcept {
    Predict(reinterpret_cast<const std::int32_t*>(slots), count, label, score);
  }

  // The same model as a CSparrowhawk.
  void CopyTo(CSparrowhawk& model) const;

 private:
  CHugeArray<Weights> weights_;
  std::vector<std::uint64_t> mask_;  // bit t: feature t takes part in scoring
  double positivePrior_ = 0.0;
  double sumLogAbsentPos_ = 0.0;
  double sumLogAbsentNeg_ = 0.0;
  double threshold_ = 0.0;
  double startPositive_ = 0.0;  // ln p + the absent sum: where every line's score starts
  double startNegative_ = 0.0;  // ln (1 - p) + its absent sum
};

// The same scoring for the models training makes, whose logs take few distinct values (one per
// count a feature can have): each class's (present, absent) pairs are stored once, and a feature
// holds the ids of its two pairs in four bytes. The table that scoring reads at random shrinks
// eightfold and stays in the caches far more. A feature takes part in scoring when neither of its
// ids is 0: in tables built from counts, id 0 of a class is the count 0, and in tables built from
// a model, unused features hold the ids 0 and used ones start at id 1.
class CCompactWeights {
 public:
  struct Pair {
    double present;
    double absent;
  };
  // Ids are 16 bits.
  static constexpr std::size_t kMostPairs = std::size_t{1} << 16;

  // Builds from model; false when its used features hold more distinct pairs than the ids can
  // tell apart (then nothing of this object may be used).
  bool Build(const CSparrowhawk& model);

  // The features of the table.
  std::size_t size() const noexcept { return absentSlot_; }

  // The slot of index, which may be any value: the feature's own, or one after them all for an
  // index outside the model.
  std::uint32_t Slot(std::int32_t index) const noexcept {
    return std::min(static_cast<std::uint32_t>(index), absentSlot_);
  }
  // Starts loading what scoring reads for slot, or for index.
  void PrefetchSlot(std::uint32_t slot) const noexcept { __builtin_prefetch(&entries_[slot]); }
  void Prefetch(std::int32_t index) const noexcept { PrefetchSlot(Slot(index)); }

  // The score and label of a line listing the features of slots[0 .. count-1].
  void PredictSlots(const std::uint32_t* slots, std::size_t count, std::int32_t& label,
                    double& score) const noexcept {
    Score([slots](std::size_t k) { return slots[k]; }, count, label, score);
  }
  // The same for a line listing indices[0 .. count-1]; as CPackedWeights::Predict.
  void Predict(const std::int32_t* indices, std::size_t count, std::int32_t& label,
               double& score) const noexcept {
    Score([this, indices](std::size_t k) { return Slot(indices[k]); }, count, label, score);
  }

  // The same model as a CSparrowhawk; exact for tables built from counts (a table built from a
  // model keeps no logs of its unused features).
  void CopyTo(CSparrowhawk& model) const;

 private:
  friend class CFoldModel;  // builds tables from counts

  template <typename SlotAt>
  void Score(SlotAt slotAt, std::size_t count, std::int32_t& label, double& score) const noexcept {
    double positive = startPositive_;
    double negative = startNegative_;
    const std::uint32_t* const entries = entries_.data();
    const Pair* const positivePairs = positivePairs_.data();
    const Pair* const negativePairs = negativePairs_.data();
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t entry = entries[slotAt(k)];
      const std::uint32_t positiveId = entry & 0xFFFF;
      const std::uint32_t negativeId = entry >> 16;
      if (positiveId == 0 || negativeId == 0) continue;
      const Pair& p = positivePairs[positiveId];
      const Pair& n = negativePairs[negativeId];
      positive = (p.present + positive) - p.absent;
      negative = (negative + n.present) - n.absent;
    }
    score = positive - negative;
    label = score - threshold_ > 0 ? 1 : -1;
  }
  // Room for the entries of d features and the absent slot, whose entry is 0.
  void PrepareEntries(std::size_t d);

  std::uint32_t absentSlot_ = 0;       // the dimension: the slot after the features
  CHugeArray<std::uint32_t> entries_;  // positive id in the low half, negative in the high
  std::vector<Pair> positivePairs_;
  std::vector<Pair> negativePairs_;
  double positivePrior_ = 0.0;
  double sumLogAbsentPos_ = 0.0;
  double sumLogAbsentNeg_ = 0.0;
  double threshold_ = 0.0;
  double startPositive_ = 0.0;  // ln p + the absent sum: where every line's score starts
  double startNegative_ = 0.0;  // ln (1 - p) + its absent sum
};

}  // namespace redfinch
