// Weights loaded one feature at a time, as a model file lists them, and the parts of a file read
// side by side and then added in file order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "model/scoring_kernel.h"
#include "model/weight_layouts.h"
#include "model/weights.h"

namespace redfinch {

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
  void Add(std::uint32_t entry) { weights_.thin_.Add(entry); }
  void Add(const FeatureLogs& logs, bool takesPart) {
    if (count_ == room_) Grow();
    weights_.packed_[count_].logs = logs;
    if (takesPart) weights_.packedMask_[count_ / 64] |= std::uint64_t{1} << (count_ % 64);
    ++count_;
  }
  // The features added so far.
  std::size_t size() const noexcept { return IsCompact() ? weights_.thin_.count : count_; }

  // The first count features of part, which must not have given up, after those added so far:
  // as if they were added one by one, the layout changing where it would.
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

}  // namespace redfinch
