// The weights core: the one way counts become a model's logs, and the one way a line is scored.
// Every mode and every fold scores through ScoreListed, so that scores agree to the bit however
// the weights are stored.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "data/huge_array.h"
#include "model/class_logs.h"
#include "output/invariant.h"

namespace redfinch {

class CSparrowhawk;

// The four logs of one feature.
struct FeatureLogs {
  double presentPos;
  double absentPos;
  double presentNeg;
  double absentNeg;
};

// A feature takes part in scoring when lines of both classes list it.
inline bool TakesPart(std::int64_t positive, std::int64_t negative) noexcept {
  return positive > 0 && negative > 0;
}

// The probability of class 1: its lines among the lineCount lines training was asked for.
inline double PriorOf(std::int64_t positiveLines, std::int64_t lineCount) noexcept {
  return static_cast<double>(positiveLines) / static_cast<double>(lineCount);
}

// a + b and a - b with a as the operand whose NaN the result carries when both are NaNs. IEEE
// arithmetic leaves that case to the machine, and a compiler may swap the operands of a sum, so
// two loops written alike could give NaNs of different signs ("nan" and "-nan" in a scores
// file); with the order fixed, every scoring loop gives the same bits for the same model.
inline double AddInOrder(double a, double b) noexcept {
#if defined(__x86_64__) && defined(__SSE2__)
  asm("addsd %1, %0" : "+x"(a) : "x"(b));
  return a;
#else
  return a + b;
#endif
}
inline double SubtractInOrder(double a, double b) noexcept {
#if defined(__x86_64__) && defined(__SSE2__)
  asm("subsd %1, %0" : "+x"(a) : "x"(b));
  return a;
#else
  return a - b;
#endif
}

// Where every line's two sums start: ln p and ln (1 - p), each plus its class's absent sum.
struct ScoreStart {
  double positive = 0.0;
  double negative = 0.0;
};
inline ScoreStart StartOf(double positivePrior, double sumLogAbsentPos,
                          double sumLogAbsentNeg) noexcept {
  return {AddInOrder(std::log(positivePrior), sumLogAbsentPos),
          AddInOrder(std::log(SubtractInOrder(1.0, positivePrior)), sumLogAbsentNeg)};
}

// The scoring kernel: the log-odds of class 1 for a line of count listed features, in line order.
// find(k, logs) gives the logs of the k-th listed feature and whether it takes part (one that does
// not, or an index outside the model, leaves the sums as they are).
template <typename Find>
inline double ScoreListed(ScoreStart start, std::size_t count, Find&& find) noexcept {
  double positive = start.positive;
  double negative = start.negative;
  for (std::size_t k = 0; k < count; ++k) {
    FeatureLogs w;
    if (!find(k, w)) continue;
    positive = SubtractInOrder(AddInOrder(w.presentPos, positive), w.absentPos);
    negative = SubtractInOrder(AddInOrder(negative, w.presentNeg), w.absentNeg);
  }
  return SubtractInOrder(positive, negative);
}

// The label a score gives: 1 above the threshold; -1 at it, below it, or for NaN.
inline std::int32_t LabelOf(double score, double threshold) noexcept {
  return score - threshold > 0 ? 1 : -1;
}

// What every view of weights shares: where scores start, the threshold, and the kernel over the
// view's lookup, View::Find(slot, logs).
template <typename View>
struct ScoringView {
  ScoreStart start;
  double threshold;

  // The score and label of a line of count listed features; slotAt(k) gives the slot of the
  // k-th.
  template <typename SlotAt>
  void Predict(SlotAt&& slotAt, std::size_t count, std::int32_t& label,
               double& score) const noexcept {
    const View& view = static_cast<const View&>(*this);
    score = ScoreListed(start, count,
                        [&](std::size_t k, FeatureLogs& w) { return view.Find(slotAt(k), w); });
    label = LabelOf(score, threshold);
  }
};

// A model's weights in the layout scoring wants. Compact when the logs take few values, as the
// logs of counts do (one value per count a feature can have): each class's distinct (present,
// absent) pairs are stored once and a feature holds the ids of its two pairs in four bytes, so the
// table scoring reads at random is an eighth of the four doubles per feature it stands for and
// stays in the caches far more; thinned, when few features take part, as in wide data: the
// entries of those alone, and a bit per feature. Packed otherwise: the four logs of a feature side
// by side, one cache line instead of four. Either way the logs are those of the model, bit for bit.
class CWeights {
 public:
  // The two logs of one class for one feature.
  struct Pair {
    double present;
    double absent;
  };
  // Ids are 15 bits per class.
  static constexpr std::size_t kMostPairs = std::size_t{1} << 15;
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
    REDFINCH_ASSERT(compact_ && t < size());
    return thinned_ ? thin_.EntryOf(t) : entries_[t];
  }

  // The weights as a few numbers and tables of plain bytes, for a copy in another process (a rank
  // of a cluster): weights given the same shape (Reshape) and then the same bytes in each table
  // (ForEachTable) are the same weights, bit for bit.
  struct Shape {
    std::uint64_t compact;
    std::uint64_t thinned;
    std::uint64_t dimension;
    std::uint64_t entries;
    std::uint64_t thinBlocks;
    std::uint64_t thinEntries;
    std::uint64_t thinCount;
    std::uint64_t positivePairs;
    std::uint64_t negativePairs;
    std::uint64_t packed;
    std::uint64_t packedMask;
    double scalars[4];  // the prior, the two absent sums and the threshold
  };
  Shape GetShape() const;
  // Room for tables of the shape's sizes, their contents to be filled; throws std::bad_alloc.
  void Reshape(const Shape& shape);
  // visit(bytes, size) for each table in turn; const weights give const bytes.
  template <typename Visit>
  void ForEachTable(Visit&& visit) const {
    Tables(*this, visit);
  }
  template <typename Visit>
  void ForEachTable(Visit&& visit) {
    Tables(*this, visit);
  }

  class CLoader;
  class CPart;

 private:
  // A compact feature: the ids of its two pairs, and whether it takes part.
  static constexpr std::uint32_t kTakesPart = std::uint32_t{1} << 31;
  // The entry of a feature with these logs: the ids that positive and negative give its two
  // pairs (the positive pair's first, as Build(const CSparrowhawk&) gives them); 0 for a feature
  // that takes no part, -1 when the ids have run out.
  template <typename PairIds>
  static std::int64_t EntryOfIds(PairIds& positive, PairIds& negative, const FeatureLogs& logs,
                                 bool takesPart);
  static constexpr std::uint32_t Entry(std::uint32_t positiveId, std::uint32_t negativeId,
                                       bool takesPart) noexcept {
    return positiveId | negativeId << 16 | (takesPart ? kTakesPart : 0);
  }
  static constexpr std::uint32_t PositiveId(std::uint32_t entry) noexcept { return entry & 0x7FFF; }
  static constexpr std::uint32_t NegativeId(std::uint32_t entry) noexcept {
    return (entry >> 16) & 0x7FFF;
  }
  struct alignas(32) Packed {
    FeatureLogs logs;
  };
  // The set bits of a word, without the instruction, which the build does not assume.
  static constexpr std::uint32_t PopCount(std::uint64_t x) noexcept {
    x -= (x >> 1) & 0x5555555555555555u;
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<std::uint32_t>((x * 0x0101010101010101u) >> 56);
  }
  // The features t of one 64 of thinned weights: bit t % 64 when t takes part, and how many
  // features that take part lie before them.
  struct alignas(16) ThinBlock {
    std::uint64_t takesPart;
    std::uint32_t before;
  };
  // The entries of the features that take part, in index order, and the blocks that tell which
  // those are; filled feature by feature.
  struct CThinEntries {
    std::vector<ThinBlock, CHugePageAllocator<ThinBlock>> blocks;
    std::vector<std::uint32_t, CHugePageAllocator<std::uint32_t>> entries;
    std::size_t count = 0;  // the features added

    // The next feature, by its entry: kept when it takes part.
    void Add(std::uint32_t entry) {
      if (count % 64 == 0) blocks.push_back({0, static_cast<std::uint32_t>(entries.size())});
      if ((entry & kTakesPart) != 0) {
        blocks.back().takesPart |= std::uint64_t{1} << (count % 64);
        entries.push_back(entry);
      }
      ++count;
    }
    // The next n features, which take no part.
    void Skip(std::size_t n);
    // The entry of feature t: 0 for one that takes no part.
    std::uint32_t EntryOf(std::size_t t) const noexcept {
      REDFINCH_ASSERT(t < count);
      const ThinBlock& block = blocks[t / 64];
      const std::uint64_t upTo = block.takesPart << (63 - t % 64);  // t's bit on top
      return (upTo >> 63) == 0 ? 0 : entries[block.before + PopCount(upTo) - 1];
    }
    // Calls visit(t, entry) for every feature t below most that takes part, in index order.
    template <typename Visit>
    void ForEachTakingPart(std::size_t most, Visit&& visit) const {
      for (std::size_t b = 0; b < blocks.size() && 64 * b < most; ++b) {
        std::uint64_t bits = blocks[b].takesPart;
        std::uint32_t k = blocks[b].before;
        for (; bits != 0; bits &= bits - 1, ++k) {
          const std::size_t t = 64 * b + static_cast<std::size_t>(std::countr_zero(bits));
          if (t >= most) return;
          visit(t, entries[k]);
        }
      }
    }
  };

  template <typename View>
  using ViewBase = ScoringView<View>;
  struct CompactView : ViewBase<CompactView> {
    const std::uint32_t* entries;
    const Pair* positivePairs;
    const Pair* negativePairs;

    void Prefetch(std::uint32_t slot) const noexcept { __builtin_prefetch(&entries[slot]); }
    bool Find(std::uint32_t slot, FeatureLogs& w) const noexcept {
      const std::uint32_t entry = entries[slot];
      if ((entry & kTakesPart) == 0) return false;
      const Pair& p = positivePairs[PositiveId(entry)];
      const Pair& n = negativePairs[NegativeId(entry)];
      w = {p.present, p.absent, n.present, n.absent};
      return true;
    }
  };
  struct PackedView : ViewBase<PackedView> {
    const Packed* packed;
    const std::uint64_t* mask;  // bit t: feature t takes part

    void Prefetch(std::uint32_t slot) const noexcept { __builtin_prefetch(&packed[slot]); }
    bool Find(std::uint32_t slot, FeatureLogs& w) const noexcept {
      if (((mask[slot / 64] >> (slot % 64)) & 1) == 0) return false;
      w = packed[slot].logs;
      return true;
    }
  };

  struct ThinView : ViewBase<ThinView> {
    const ThinBlock* blocks;
    const std::uint32_t* entries;  // of the features that take part, in index order
    const Pair* positivePairs;
    const Pair* negativePairs;

    void Prefetch(std::uint32_t slot) const noexcept { __builtin_prefetch(&blocks[slot / 64]); }
    bool Find(std::uint32_t slot, FeatureLogs& w) const noexcept {
      const ThinBlock& block = blocks[slot / 64];
      const std::uint64_t upTo = block.takesPart << (63 - slot % 64);  // slot's bit on top
      if ((upTo >> 63) == 0) return false;
      const std::uint32_t entry = entries[block.before + PopCount(upTo) - 1];
      const Pair& p = positivePairs[PositiveId(entry)];
      const Pair& n = negativePairs[NegativeId(entry)];
      w = {p.present, p.absent, n.present, n.absent};
      return true;
    }
  };

  template <typename Self, typename Visit>
  static void Tables(Self& self, Visit& visit) {
    const auto table = [&visit](auto* data, std::size_t count) {
      visit(data, count * sizeof(*data));
    };
    table(self.entries_.data(), self.entries_.size());
    table(self.thin_.blocks.data(), self.thin_.blocks.size());
    table(self.thin_.entries.data(), self.thin_.entries.size());
    table(self.positivePairs_.data(), self.positivePairs_.size());
    table(self.negativePairs_.data(), self.negativePairs_.size());
    table(self.packed_.data(), self.packed_.size());
    table(self.packedMask_.data(), self.packedMask_.size());
  }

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
  CHugeArray<Packed> packed_;  // packed: one per slot
  std::vector<std::uint64_t, CHugePageAllocator<std::uint64_t>> packedMask_;
  double positivePrior_ = 0.0;
  double sumLogAbsentPos_ = 0.0;
  double sumLogAbsentNeg_ = 0.0;
  double threshold_ = 0.0;
  ScoreStart start_;
};

// Weights set one feature at a time in index order, as a model file lists them: what
// Build(const CSparrowhawk&) gives for the same model, its layout included, thinned where few
// features take part. Compact while the features that take part hold few enough distinct pairs,
// packed from the first feature that does not fit on (the earlier ones are moved over); the logs
// of features that take no part are not kept. While compact, only the entries of the features that
// take part are kept as they come, so that a wide model never holds an entry per feature; the
// packed table gets room as the features come, so that a dimension never reached costs nothing.
class CWeights::CLoader {
 public:
  // Loads d features into weights, with room for the first room of them at once when packed.
  CLoader(CWeights& weights, std::size_t d, std::size_t room);
  ~CLoader();
  CLoader(const CLoader&) = delete;
  CLoader& operator=(const CLoader&) = delete;

  // Whether the weights are still compact: Add with entries then, with logs after.
  bool IsCompact() const noexcept { return weights_.compact_; }
  // The entry of a feature with these logs, or -1 when it would need an id beyond the last: then
  // SwitchToPacked, and add the feature by its logs.
  std::int64_t EntryFor(const FeatureLogs& logs, bool takesPart);
  void SwitchToPacked();

  // The next feature, in the compact layout by an entry EntryFor gave, in the packed one by its
  // logs.
  void Add(std::uint32_t entry) {
    REDFINCH_ASSERT(IsCompact() && size() < d_);
    weights_.thin_.Add(entry);
  }
  void Add(const FeatureLogs& logs, bool takesPart) {
    REDFINCH_ASSERT(!IsCompact() && size() < d_);
    if (count_ == room_) Grow();
    weights_.packed_[count_].logs = logs;
    if (takesPart) weights_.packedMask_[count_ / 64] |= std::uint64_t{1} << (count_ % 64);
    ++count_;
  }
  // The features added so far.
  std::size_t size() const noexcept { return IsCompact() ? weights_.thin_.count : count_; }

  // The first count features of part (one that has not given up) after those added so far: as if
  // they were added one by one, the layout changing where it would.
  void AddPart(const CPart& part, std::size_t count);

  // Once all d features are in: the scalars, and the weights are ready to score.
  void Finish(double positivePrior, double sumLogAbsentPos, double sumLogAbsentNeg,
              double threshold);

 private:
  struct Ids;

  // The next n features, which take no part.
  void Skip(std::size_t n);
  // Room for twice as many packed features, or all d.
  void Grow();
  // Room for room packed features and the slot after them, the features so far kept.
  void MakeRoom(std::size_t room);

  CWeights& weights_;
  std::size_t d_;
  std::size_t room_ = 0;   // packed
  std::size_t count_ = 0;  // packed: the features added
  std::unique_ptr<Ids> ids_;
};

// The features of one part of a model file, read on a thread of its own while the other parts
// are read on theirs: the entries of those that take part, with ids of the part's own, which
// CLoader::AddPart turns into those of the weights, in the order a reader of the whole file
// would have given them. A part whose pairs run out of ids gives up, and cannot be added.
class CWeights::CPart {
 public:
  CPart();
  ~CPart();
  CPart(const CPart&) = delete;
  CPart& operator=(const CPart&) = delete;

  // Whether the part still holds its features: while it does, add them by EntryFor's entries.
  bool IsCompact() const noexcept { return compact_; }
  // The part's entry of a feature with these logs, or -1 when the ids ran out: then GiveUp.
  std::int64_t EntryFor(const FeatureLogs& logs, bool takesPart);
  void GiveUp();

  void Add(std::uint32_t entry) { features_.Add(entry); }
  std::size_t size() const noexcept { return features_.count; }

 private:
  friend class CLoader;
  struct Ids;

  std::unique_ptr<Ids> ids_;
  CThinEntries features_;
  bool compact_ = true;
};

namespace weights_detail {

// Nearly every feature of a sparse file has a small count: those logs are looked up.
inline constexpr std::size_t kCachedLogs = 1024;

// Hands out the ids of one class's counts in the order they are met, and keeps each count's pair
// of logs under its id, so that each distinct count's logs are computed once.
class CCountIds {
 public:
  CCountIds(const CClassLogs& logs, std::vector<CWeights::Pair>& pairs, std::size_t mostIds)
      : logs_(logs), pairs_(pairs), mostIds_(mostIds), small_(kSmall, 0) {
    pairs_.clear();
  }

  // The id of count, or -1 when the ids have run out.
  std::int32_t IdOf(std::int64_t count) {
    if (static_cast<std::uint64_t>(count) < kSmall) {
      const std::uint16_t held = small_[static_cast<std::size_t>(count)];
      if (held != 0) return held - 1;
    }
    return NewId(count);
  }

 private:
  static constexpr std::size_t kSmall = std::size_t{1} << 16;

  // IdOf for a count met for the first time, or a large one.
  [[gnu::noinline]] std::int32_t NewId(std::int64_t count) {
    const bool small = static_cast<std::uint64_t>(count) < kSmall;
    if (!small) {
      const auto found = large_.find(count);
      if (found != large_.end()) return found->second;
    }
    if (pairs_.size() == mostIds_) return -1;
    const auto id = static_cast<std::int32_t>(pairs_.size());
    pairs_.push_back({logs_.Present(count), logs_.Absent(count)});
    if (small) {
      small_[static_cast<std::size_t>(count)] = static_cast<std::uint16_t>(id + 1);
    } else {
      large_.emplace(count, id);
    }
    return id;
  }

  const CClassLogs& logs_;
  std::vector<CWeights::Pair>& pairs_;
  std::size_t mostIds_;
  std::vector<std::uint16_t> small_;  // id + 1 of the counts below kSmall; 0 for none yet
  std::unordered_map<std::int64_t, std::int32_t> large_;
};

}  // namespace weights_detail

template <typename MakeCounts>
void CWeights::Build(std::size_t d, std::int64_t positiveLines, std::int64_t negativeLines,
                     std::int64_t lineCount, MakeCounts&& counts) {
  const CClassLogs positiveLogs(positiveLines, weights_detail::kCachedLogs);
  const CClassLogs negativeLogs(negativeLines, weights_detail::kCachedLogs);
  Prepare(d, true);
  weights_detail::CCountIds positiveIds(positiveLogs, positivePairs_, kMostPairs);
  weights_detail::CCountIds negativeIds(negativeLogs, negativePairs_, kMostPairs);
  std::uint32_t* const entries = entries_.data();
  auto countsOf = counts();
  for (std::size_t t = 0; t < d; ++t) {
    const auto [positive, negative] = countsOf(t);
    const std::int32_t positiveId = positiveIds.IdOf(positive);
    const std::int32_t negativeId = negativeIds.IdOf(negative);
    if (positiveId < 0 || negativeId < 0) {
      BuildPacked(d, positiveLogs, negativeLogs, PriorOf(positiveLines, lineCount), counts);
      return;
    }
    entries[t] = Entry(static_cast<std::uint32_t>(positiveId),
                       static_cast<std::uint32_t>(negativeId), TakesPart(positive, negative));
  }
  // The absent logs are added up in index order, in a loop of their own, so that the sums stay
  // in registers.
  const Pair* const positivePairs = positivePairs_.data();
  const Pair* const negativePairs = negativePairs_.data();
  double sumPositive = 0.0;
  double sumNegative = 0.0;
  for (std::size_t t = 0; t < d; ++t) {
    sumPositive += positivePairs[PositiveId(entries[t])].absent;
    sumNegative += negativePairs[NegativeId(entries[t])].absent;
  }
  SetScalars(PriorOf(positiveLines, lineCount), sumPositive, sumNegative, 0.0);
}

template <typename MakeCounts>
void CWeights::BuildPacked(std::size_t d, const CClassLogs& positiveLogs,
                           const CClassLogs& negativeLogs, double positivePrior,
                           MakeCounts&& counts) {
  Prepare(d, false);
  auto countsOf = counts();
  double sumPositive = 0.0;
  double sumNegative = 0.0;
  for (std::size_t t = 0; t < d; ++t) {
    const auto [positive, negative] = countsOf(t);
    FeatureLogs& w = packed_[t].logs;
    w.absentPos = positiveLogs.Absent(positive);
    w.presentPos = positiveLogs.Present(positive);
    w.absentNeg = negativeLogs.Absent(negative);
    w.presentNeg = negativeLogs.Present(negative);
    if (TakesPart(positive, negative)) packedMask_[t / 64] |= std::uint64_t{1} << (t % 64);
    sumPositive += w.absentPos;
    sumNegative += w.absentNeg;
  }
  SetScalars(positivePrior, sumPositive, sumNegative, 0.0);
}

}  // namespace redfinch
