#include "model/weights.h"

#include <bit>
#include <type_traits>

#include "data/huge_pages.h"
#include "model/classifier.h"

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
    CheckFeatureTablesFit(static_cast<std::int64_t>(d), sizeof(Packed));
    packed_.Resize(slots);
  }
  packed_[d] = Packed{};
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

CWeights::Shape CWeights::GetShape() const {
  return {compact_ ? 1u : 0u,
          thinned_ ? 1u : 0u,
          dimension_,
          entries_.size(),
          thin_.blocks.size(),
          thin_.entries.size(),
          thin_.count,
          positivePairs_.size(),
          negativePairs_.size(),
          packed_.size(),
          packedMask_.size(),
          {positivePrior_, sumLogAbsentPos_, sumLogAbsentNeg_, threshold_}};
}

void CWeights::Reshape(const Shape& shape) {
  compact_ = shape.compact != 0;
  thinned_ = shape.thinned != 0;
  dimension_ = shape.dimension;
  entries_.Resize(shape.entries);
  thin_ = {};
  thin_.blocks.resize(shape.thinBlocks);
  thin_.entries.resize(shape.thinEntries);
  thin_.count = shape.thinCount;
  positivePairs_.resize(shape.positivePairs);
  negativePairs_.resize(shape.negativePairs);
  packed_.Resize(shape.packed);
  packedMask_.resize(shape.packedMask);
  SetScalars(shape.scalars[0], shape.scalars[1], shape.scalars[2], shape.scalars[3]);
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

void CWeights::CThinEntries::Skip(std::size_t n) {
  const std::size_t end = count + n;
  const auto before = static_cast<std::uint32_t>(entries.size());
  for (std::size_t b = (count + 63) / 64; 64 * b < end; ++b)
    blocks.push_back({0, before});
  count = end;
}

void CWeights::Thin() {
  if (!compact_ || thinned_) return;
  const std::size_t d = dimension_;
  std::size_t taking = 0;
  for (std::size_t t = 0; t < d; ++t)
    taking += entries_[t] >> 31;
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
  REDFINCH_ASSERT(t < size());
  if (compact_) {
    const std::uint32_t entry = KeyOf(t);
    takesPart = (entry & kTakesPart) != 0;
    const Pair& p = positivePairs_[PositiveId(entry)];
    const Pair& n = negativePairs_[NegativeId(entry)];
    return {p.present, p.absent, n.present, n.absent};
  }
  takesPart = ((packedMask_[t / 64] >> (t % 64)) & 1) != 0;
  return packed_[t].logs;
}

struct CWeights::CLoader::Ids {
  Ids(std::vector<Pair>& positivePairs, std::vector<Pair>& negativePairs)
      : positive(positivePairs), negative(negativePairs) {}
  CPairIds positive;
  CPairIds negative;
};

struct CWeights::CPart::Ids {
  Ids() : positive(positivePairs), negative(negativePairs) {}
  std::vector<Pair> positivePairs;
  std::vector<Pair> negativePairs;
  CPairIds positive;
  CPairIds negative;
};

template <typename PairIds>
std::int64_t CWeights::EntryOfIds(PairIds& positive, PairIds& negative, const FeatureLogs& logs,
                                  bool takesPart) {
  if (!takesPart) return 0;
  const std::int32_t positiveId = positive.IdOf(logs.presentPos, logs.absentPos, kMostPairs);
  const std::int32_t negativeId = negative.IdOf(logs.presentNeg, logs.absentNeg, kMostPairs);
  if (positiveId < 0 || negativeId < 0) return -1;
  return Entry(static_cast<std::uint32_t>(positiveId), static_cast<std::uint32_t>(negativeId),
               true);
}

CWeights::CPart::CPart() : ids_(std::make_unique<Ids>()) {}

CWeights::CPart::~CPart() = default;

std::int64_t CWeights::CPart::EntryFor(const FeatureLogs& logs, bool takesPart) {
  return EntryOfIds(ids_->positive, ids_->negative, logs, takesPart);
}

void CWeights::CPart::GiveUp() {
  compact_ = false;
  features_ = {};
}

CWeights::CLoader::CLoader(CWeights& weights, std::size_t d, std::size_t room)
    : weights_(weights),
      d_(d),
      room_(std::min(d, room)),
      ids_(std::make_unique<Ids>(weights.positivePairs_, weights.negativePairs_)) {
  weights_.compact_ = true;
  weights_.thinned_ = false;
  weights_.thin_ = {};
  weights_.thin_.blocks.reserve((room_ + 64) / 64);
  weights_.entries_.Resize(0);
  weights_.packed_.Resize(0);
  weights_.packedMask_.clear();
}

CWeights::CLoader::~CLoader() = default;

std::int64_t CWeights::CLoader::EntryFor(const FeatureLogs& logs, bool takesPart) {
  return EntryOfIds(ids_->positive, ids_->negative, logs, takesPart);
}

void CWeights::CLoader::SwitchToPacked() {
  if (!weights_.compact_) return;
  CThinEntries& thin = weights_.thin_;
  count_ = thin.count;
  room_ = std::min(d_, std::max(room_, count_));
  CheckFeatureTablesFit(static_cast<std::int64_t>(room_), sizeof(Packed));
  CHugeArray<Packed> packed;
  packed.Resize(room_ + 1);
  std::vector<std::uint64_t, CHugePageAllocator<std::uint64_t>> mask((room_ + 1 + 63) / 64, 0);
  // The features that take part keep their logs; the others' were never kept.
  thin.ForEachTakingPart(count_, [&](std::size_t t, std::uint32_t entry) {
    const Pair& p = weights_.positivePairs_[PositiveId(entry)];
    const Pair& n = weights_.negativePairs_[NegativeId(entry)];
    packed[t].logs = {p.present, p.absent, n.present, n.absent};
    mask[t / 64] |= std::uint64_t{1} << (t % 64);
  });
  thin = {};
  weights_.positivePairs_.clear();
  weights_.negativePairs_.clear();
  weights_.packed_ = std::move(packed);
  weights_.packedMask_ = std::move(mask);
  weights_.compact_ = false;
}

void CWeights::CLoader::Skip(std::size_t n) {
  if (IsCompact()) {
    weights_.thin_.Skip(n);
    return;
  }
  // Packed features that take no part: zero logs, no mask bit, as fresh room holds.
  while (n > 0) {
    if (count_ == room_) Grow();
    const std::size_t step = std::min(n, room_ - count_);
    count_ += step;
    n -= step;
  }
}

void CWeights::CLoader::AddPart(const CPart& part, std::size_t count) {
  REDFINCH_ASSERT(part.IsCompact());
  // The part's ids, each given the weights' id where a feature first names it: the order in which
  // a reader of the whole file would have met the pairs.
  const std::vector<Pair>& positivePairs = part.ids_->positivePairs;
  const std::vector<Pair>& negativePairs = part.ids_->negativePairs;
  std::vector<std::int32_t> positiveIds(positivePairs.size(), -1);
  std::vector<std::int32_t> negativeIds(negativePairs.size(), -1);
  count = std::min(count, part.size());
  std::size_t next = 0;  // the part's features added so far
  part.features_.ForEachTakingPart(count, [&](std::size_t u, std::uint32_t entry) {
    Skip(u - next);
    next = u + 1;
    if (IsCompact()) {
      std::int32_t& positive = positiveIds[PositiveId(entry)];
      if (positive < 0) {
        const Pair& pair = positivePairs[PositiveId(entry)];
        positive = ids_->positive.IdOf(pair.present, pair.absent, kMostPairs);
      }
      std::int32_t& negative = negativeIds[NegativeId(entry)];
      if (negative < 0) {
        const Pair& pair = negativePairs[NegativeId(entry)];
        negative = ids_->negative.IdOf(pair.present, pair.absent, kMostPairs);
      }
      if (positive >= 0 && negative >= 0) {
        Add(Entry(static_cast<std::uint32_t>(positive), static_cast<std::uint32_t>(negative),
                  true));
        return;
      }
      SwitchToPacked();
    }
    const Pair& p = positivePairs[PositiveId(entry)];
    const Pair& q = negativePairs[NegativeId(entry)];
    Add({p.present, p.absent, q.present, q.absent}, true);
  });
  Skip(count - next);
}

void CWeights::CLoader::Grow() {
  MakeRoom(std::min(d_, std::max<std::size_t>(2 * room_, std::size_t{1} << 16)));
}

void CWeights::CLoader::MakeRoom(std::size_t room) {
  room_ = room;
  if (weights_.packed_.size() != room + 1) {
    CheckFeatureTablesFit(static_cast<std::int64_t>(room), sizeof(Packed));
    weights_.packed_.Resize(room + 1);
  }
  weights_.packedMask_.resize((room + 1 + 63) / 64, 0);
}

void CWeights::CLoader::Finish(double positivePrior, double sumLogAbsentPos, double sumLogAbsentNeg,
                               double threshold) {
  REDFINCH_ASSERT(size() == d_);
  weights_.dimension_ = d_;
  if (weights_.compact_) {
    CThinEntries& thin = weights_.thin_;
    thin.Skip(1);  // the slot after the features takes no part
    // Where more than a quarter take part, an entry per feature is scored faster, as Thin judges.
    weights_.thinned_ = thin.entries.size() <= d_ / 4;
    if (!weights_.thinned_) {
      weights_.entries_.Resize(CompactRoom(d_));
      thin.ForEachTakingPart(
          d_, [&](std::size_t t, std::uint32_t entry) { weights_.entries_[t] = entry; });
      thin = {};
    }
  } else {
    if (room_ < d_) MakeRoom(d_);
    weights_.packed_[d_] = Packed{};
  }
  // The entries of features that take no part name id 0, which so always exists.
  if (weights_.positivePairs_.empty()) weights_.positivePairs_.push_back({0.0, 0.0});
  if (weights_.negativePairs_.empty()) weights_.negativePairs_.push_back({0.0, 0.0});
  weights_.SetScalars(positivePrior, sumLogAbsentPos, sumLogAbsentNeg, threshold);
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
