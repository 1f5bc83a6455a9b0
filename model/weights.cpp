#include "model/weights.h"

#include <type_traits>

#include "data/huge_pages.h"
#include "data/memory_reach.h"
#include "model/classifier.h"
#include "output/invariant.h"

namespace redfinch {

std::size_t CWeights::CompactRoom(std::size_t d) noexcept {
  // An entry table of a few MiB is read at random: rounded up to 4 MiB, it gets huge pages, and
  // the TLB covers it.
  const std::size_t slots = d + 1;
  return slots * sizeof(std::uint32_t) >= (std::size_t{2} << 20)
             ? std::max(slots, (std::size_t{4} << 20) / sizeof(std::uint32_t))
             : slots;
}

void CWeights::Prepare(std::size_t d, bool compact) {
  compact_ = compact;
  thinned_ = false;
  thin_ = {};
  dimension_ = d;
  const std::size_t slots = d + 1;
  if (compact) {
    const std::size_t room = CompactRoom(d);
    if (entries_.size() != room) entries_.Resize(room);
    entries_[d] = 0;
    packed_.Resize(0);
    packedMask_.clear();
    return;
  }
  // The entries go first: the packed table is four times their size.
  entries_.Resize(0);
  positivePairs_.clear();
  negativePairs_.clear();
  if (packed_.size() != slots) {
    packed_.Resize(0);
    CheckFeatureTablesFit(static_cast<std::int64_t>(d), sizeof(PackedLogs));
    packed_.Resize(slots);
  }
  packed_[d] = PackedLogs{};
  packedMask_.assign((slots + 63) / 64, 0);
}

void CWeights::SetScalars(double positivePrior, double sumLogAbsentPos, double sumLogAbsentNeg,
                          double threshold) {
  positivePrior_ = positivePrior;
  sumLogAbsentPos_ = sumLogAbsentPos;
  sumLogAbsentNeg_ = sumLogAbsentNeg;
  threshold_ = threshold;
  start_ = StartOf(positivePrior, sumLogAbsentPos, sumLogAbsentNeg);
}

void CWeights::Thin() {
  if (!compact_ || thinned_) return;
  const std::size_t d = dimension_;
  std::size_t taking = 0;
  for (std::size_t t = 0; t < d; ++t)
    taking += CompactEntry::TakesPart(entries_[t]) ? 1 : 0;
  // Up to a quarter, the entries and the bits take less than two bytes per feature.
  if (taking > d / 4) return;
  CThinEntries thin;
  thin.blocks.reserve((d + 64) / 64);
  thin.entries.reserve(taking);
  for (std::size_t t = 0; t < d; ++t)
    thin.Add(entries_[t]);
  thin.Skip(1);  // the slot after the features takes no part
  thin_ = std::move(thin);
  entries_.Resize(0);
  thinned_ = true;
}

FeatureLogs CWeights::LogsOf(std::size_t t, bool& takesPart) const noexcept {
  REDFINCH_ASSERT(t < dimension_);
  if (compact_) {
    const std::uint32_t entry = KeyOf(t);
    takesPart = CompactEntry::TakesPart(entry);
    return LogsOfEntry(entry, positivePairs_.data(), negativePairs_.data());
  }
  takesPart = ((packedMask_[t / 64] >> (t % 64)) & 1) != 0;
  return packed_[t].logs;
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
        w = LogsOfEntry(entry, view.positivePairs, view.negativePairs);
        takesPart = CompactEntry::TakesPart(entry);
      } else if constexpr (std::is_same_v<std::decay_t<decltype(view)>, ThinView>) {
        takesPart = view.Find(static_cast<std::uint32_t>(t), w);  // no logs kept otherwise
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
