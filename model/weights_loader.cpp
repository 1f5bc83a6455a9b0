#include "model/weights_loader.h"

#include <algorithm>
#include <vector>

#include "data/memory_reach.h"
#include "model/pair_ids.h"

namespace redfinch {

struct CWeights::CLoader::Ids {
  Ids(std::vector<Pair>& positivePairs, std::vector<Pair>& negativePairs)
      : positive(positivePairs), negative(negativePairs) {}
  weights_detail::CPairIds positive;
  weights_detail::CPairIds negative;
};

struct CWeights::CPart::Ids {
  Ids() : positive(positivePairs), negative(negativePairs) {}
  std::vector<Pair> positivePairs;
  std::vector<Pair> negativePairs;
  weights_detail::CPairIds positive;
  weights_detail::CPairIds negative;
};

namespace {

// The entry of a feature with these logs: the ids that positive and negative give its two pairs
// (the positive pair's first, as Build(const CSparrowhawk&) gives them); 0 for a feature that
// takes no part, -1 when the ids have run out.
std::int64_t EntryOfIds(weights_detail::CPairIds& positive, weights_detail::CPairIds& negative,
                        const FeatureLogs& logs, bool takesPart) {
  if (!takesPart) return 0;
  const std::int32_t positiveId =
      positive.IdOf(logs.presentPos, logs.absentPos, CWeights::kMostPairs);
  const std::int32_t negativeId =
      negative.IdOf(logs.presentNeg, logs.absentNeg, CWeights::kMostPairs);
  if (positiveId < 0 || negativeId < 0) return -1;
  return CompactEntry::Of(static_cast<std::uint32_t>(positiveId),
                          static_cast<std::uint32_t>(negativeId), true);
}

}  // namespace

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
  CheckFeatureTablesFit(static_cast<std::int64_t>(room_), sizeof(PackedLogs));
  CHugeArray<PackedLogs> packed;
  packed.Resize(room_ + 1);
  std::vector<std::uint64_t, CHugePageAllocator<std::uint64_t>> mask((room_ + 1 + 63) / 64, 0);
  // The features that take part keep their logs; the others' were never kept.
  thin.ForEachTakingPart(count_, [&](std::size_t t, std::uint32_t entry) {
    packed[t].logs =
        LogsOfEntry(entry, weights_.positivePairs_.data(), weights_.negativePairs_.data());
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
      std::int32_t& positive = positiveIds[CompactEntry::PositiveId(entry)];
      if (positive < 0) {
        const Pair& pair = positivePairs[CompactEntry::PositiveId(entry)];
        positive = ids_->positive.IdOf(pair.present, pair.absent, kMostPairs);
      }
      std::int32_t& negative = negativeIds[CompactEntry::NegativeId(entry)];
      if (negative < 0) {
        const Pair& pair = negativePairs[CompactEntry::NegativeId(entry)];
        negative = ids_->negative.IdOf(pair.present, pair.absent, kMostPairs);
      }
      if (positive >= 0 && negative >= 0) {
        Add(CompactEntry::Of(static_cast<std::uint32_t>(positive),
                             static_cast<std::uint32_t>(negative), true));
        return;
      }
      SwitchToPacked();
    }
    Add(LogsOfEntry(entry, positivePairs.data(), negativePairs.data()), true);
  });
  Skip(count - next);
}

void CWeights::CLoader::Grow() {
  MakeRoom(std::min(d_, std::max<std::size_t>(2 * room_, std::size_t{1} << 16)));
}

void CWeights::CLoader::MakeRoom(std::size_t room) {
  room_ = room;
  if (weights_.packed_.size() != room + 1) {
    CheckFeatureTablesFit(static_cast<std::int64_t>(room), sizeof(PackedLogs));
    weights_.packed_.Resize(room + 1);
  }
  weights_.packedMask_.resize((room + 1 + 63) / 64, 0);
}

void CWeights::CLoader::Finish(double positivePrior, double sumLogAbsentPos, double sumLogAbsentNeg,
                               double threshold) {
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
    weights_.packed_[d_] = PackedLogs{};
  }
  // The entries of features that take no part name id 0, which so always exists.
  if (weights_.positivePairs_.empty()) weights_.positivePairs_.push_back({0.0, 0.0});
  if (weights_.negativePairs_.empty()) weights_.negativePairs_.push_back({0.0, 0.0});
  weights_.SetScalars(positivePrior, sumLogAbsentPos, sumLogAbsentNeg, threshold);
}

}  // namespace redfinch
