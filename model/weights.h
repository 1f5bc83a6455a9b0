// A model's weights in the layout scoring wants, and scoring through them. Built from counts or
// from a model (model/weights_build.h), loaded from a model file (model/weights_loader.h), copied
// to another process (model/weights_wire.h); laid out as model/weight_layouts.h says.
#pragma once

#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/huge_array.h"
#include "model/class_logs.h"
#include "model/scoring_kernel.h"
#include "model/weight_layouts.h"
#include "model/weights_wire.h"
#include "output/invariant.h"

namespace redfinch {

class CSparrowhawk;

// A model's weights in the layout scoring wants. Compact when the logs take few values, as the
// logs of counts do (one value per count a feature can have): each class's distinct (present,
// absent) pairs are stored once and a feature holds the ids of its two pairs in four bytes, so the
// table scoring reads at random is an eighth of the four doubles per feature it stands for and
// stays in the caches far more; thinned, when few features take part, as in wide data: the
// entries of those alone, and a bit per feature. Packed otherwise: the four logs of a feature side
// by side, one cache line instead of four. Either way the logs are those of the model, bit for bit.
class CWeights {
 public:
  using Pair = LogPair;
  static constexpr std::size_t kMostPairs = CompactEntry::kMostIds;
  // The bytes of each feature in the compact layout.
  static constexpr std::size_t kCompactBytesPerFeature = sizeof(std::uint32_t);

  // The one builder from counts to weights. counts() gives a function that takes t = 0 .. d-1 in
  // turn and returns the class-1 and class -1 listings of feature t in the lines trained on; it
  // may be asked for twice. The logs are the smoothed ones of the classes' line counts, the mask
  // is TakesPart, the absent sums are added in index order, the prior is PriorOf(positiveLines,
  // lineCount) and the threshold 0.
  template <typename MakeCounts>
  void Build(std::size_t d, std::int64_t positiveLines, std::int64_t negativeLines,
             std::int64_t lineCount, MakeCounts&& counts);
  // The weights of a model as it stands (one loaded from a file): compact when its features that
  // take part hold few enough distinct pairs.
  void Build(const CSparrowhawk& model);

  // The features of the model.
  std::size_t size() const noexcept { return dimension_; }
  bool IsCompact() const noexcept { return compact_; }
  bool IsThinned() const noexcept { return thinned_; }

  // For compact weights most of whose features take no part (a wide model's): keeps the entries of
  // the features that take part alone, in index order, with a bit per feature that tells which do
  // and how many did before each 64. The table scoring reads at random shrinks from four bytes
  // per feature to a fraction of one, and stays in the caches. Thinned weights keep no logs of
  // the features that take no part.
  void Thin();

  // The slot of index, which may be any value: the feature's own, or one after them all (whose
  // entry takes no part) for an index outside the model.
  std::uint32_t Slot(std::int32_t index) const noexcept {
    return std::min(static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(dimension_));
  }
  // Calls score with a view of the weights in their layout, so that the scoring loops are compiled
  // for each. A view has Find(slot, logs), the kernel's lookup, and Predict(slots, count, label,
  // score).
  template <typename Score>
  decltype(auto) Visit(Score&& score) const {
    if (thinned_) {
      return score(ThinView{{start_, threshold_},
                            thin_.blocks.data(),
                            thin_.entries.data(),
                            positivePairs_.data(),
                            negativePairs_.data()});
    }
    if (compact_) {
      return score(CompactView{
          {start_, threshold_}, entries_.data(), positivePairs_.data(), negativePairs_.data()});
    }
    return score(PackedView{{start_, threshold_}, packed_.data(), packedMask_.data()});
  }

  // The score and label of a line listing the features of slots[0 .. count-1].
  void PredictSlots(const std::uint32_t* slots, std::size_t count, std::int32_t& label,
                    double& score) const noexcept {
    Visit([&](const auto& view) {
      view.Predict([slots](std::size_t k) { return slots[k]; }, count, label, score);
    });
  }
  // The same for a line listing indices[0 .. count-1], which may be any values.
  void Predict(const std::int32_t* indices, std::size_t count, std::int32_t& label,
               double& score) const noexcept {
    Visit([&](const auto& view) {
      view.Predict([&](std::size_t k) { return Slot(indices[k]); }, count, label, score);
    });
  }

  // The same model as a CSparrowhawk; exact for weights built from counts (weights built from a
  // model, or thinned, keep no logs of its features that take no part).
  void CopyTo(CSparrowhawk& model) const;

  // The scalars of the model, as its file holds them.
  double PositivePrior() const noexcept { return positivePrior_; }
  double SumLogAbsentPos() const noexcept { return sumLogAbsentPos_; }
  double SumLogAbsentNeg() const noexcept { return sumLogAbsentNeg_; }
  // The logs of feature t and whether it takes part (CopyTo's values).
  FeatureLogs LogsOf(std::size_t t, bool& takesPart) const noexcept;
  // In the compact layout, one number that stands for all feature t holds: features with the same
  // key have the same logs and the same part.
  std::uint32_t KeyOf(std::size_t t) const noexcept {
    REDFINCH_ASSERT(compact_ && t < dimension_);
    return thinned_ ? thin_.EntryOf(t) : entries_[t];
  }

  // The weights as a few numbers and tables of plain bytes, for a copy in another process (a rank
  // of a cluster): weights given the same shape (Reshape) and then the same bytes in each table
  // (ForEachTable) are the same weights, bit for bit.
  using Shape = WeightsShape;
  Shape GetShape() const;
  // Room for tables of the shape's sizes, their contents to be filled; throws std::bad_alloc.
  void Reshape(const Shape& shape);
  // visit(bytes, size) for each table in turn; const weights give const bytes.
  template <typename Visit>
  void ForEachTable(Visit&& visit) const {
    WeightsWire::Tables(*this, visit);
  }
  template <typename Visit>
  void ForEachTable(Visit&& visit) {
    WeightsWire::Tables(*this, visit);
  }

  class CLoader;
  class CPart;

 private:
  friend struct WeightsWire;

  // The entries the compact layout keeps for d features (the slot after them included).
  static std::size_t CompactRoom(std::size_t d) noexcept;
  // Room for d features and the slot after them, which takes no part, in the layout chosen. A
  // packed table that is not there yet must fit in memory, or std::bad_alloc is thrown.
  void Prepare(std::size_t d, bool compact);
  void SetScalars(double positivePrior, double sumLogAbsentPos, double sumLogAbsentNeg,
                  double threshold);
  // The packed layout of the same counts, when the ids ran out.
  template <typename MakeCounts>
  void BuildPacked(std::size_t d, const CClassLogs& positiveLogs, const CClassLogs& negativeLogs,
                   double positivePrior, MakeCounts&& counts);

  bool compact_ = true;
  bool thinned_ = false;  // compact, the entries of the features that take part alone
  std::size_t dimension_ = 0;
  CHugeArray<std::uint32_t> entries_;  // compact, not thinned: one per slot
  CThinEntries thin_;                  // thinned
  std::vector<Pair> positivePairs_;    // compact: by id
  std::vector<Pair> negativePairs_;
  CHugeArray<PackedLogs> packed_;  // packed: one per slot
  std::vector<std::uint64_t, CHugePageAllocator<std::uint64_t>> packedMask_;
  double positivePrior_ = 0.0;
  double sumLogAbsentPos_ = 0.0;
  double sumLogAbsentNeg_ = 0.0;
  double threshold_ = 0.0;
  ScoreStart start_;
};

}  // namespace redfinch

// Build's template, which every caller of it needs.
#include "model/weights_build.h"  // IWYU pragma: export
