#include "eval/fold_sums.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <thread>

#include "data/file_parts.h"
#include "model/class_logs.h"

namespace redfinch {

namespace {

// Counts below this take their logs from a row of the lanes' logs side by side; larger ones, few
// in any file, compute theirs.
constexpr std::size_t kRows = 1024;

// What one sweep reads: the rows of every lane's absent logs by count, and each lane's logs.
struct SweepTables {
  std::size_t lanes = 0;
  std::size_t stride = 0;            // of the rows: the lanes rounded up to whole vectors
  bool dense = false;                // the folds list a good share of the features each
  std::vector<double> positiveRows;  // row v holds each lane's absent log of the count v
  std::vector<double> negativeRows;
  std::vector<CClassLogs> positiveLogs;
  std::vector<CClassLogs> negativeLogs;

  // Every lane's absent log of count.
  template <std::size_t kLanes>
  void Terms(std::array<double, kLanes>& terms, bool positive, std::int64_t count) const {
    const std::vector<double>& rows = positive ? positiveRows : negativeRows;
    if (static_cast<std::uint64_t>(count) < kRows) {
      const double* const row = &rows[static_cast<std::size_t>(count) * kLanes];
      std::copy(row, row + kLanes, terms.begin());
      return;
    }
    terms.fill(0.0);
    for (std::size_t f = 0; f < std::min(lanes, kLanes); ++f)
      terms[f] = (positive ? positiveLogs : negativeLogs)[f].Absent(count);
  }
  // One lane's absent log of count.
  double Term(bool positive, std::int64_t count, std::size_t lane) const {
    if (static_cast<std::uint64_t>(count) < kRows) {
      return (positive ? positiveRows
                       : negativeRows)[static_cast<std::size_t>(count) * stride + lane];
    }
    return (positive ? positiveLogs : negativeLogs)[lane].Absent(count);
  }
};

// Where a sweep leaves its lanes' training counts (in SweptFold::spare): the entry of each lane's
// next feature, and the counts too large for an entry; no entry for a lane that leaves none
// (its fold has large counts of its own, whose places the sweep would have to keep).
class CTrainingCounts {
 public:
  explicit CTrainingCounts(std::span<const SweptFold> folds)
      : folds_(folds), next_(folds.size(), nullptr), large_(folds.size()) {
    for (std::size_t f = 0; f < folds.size(); ++f) {
      CSparseCounts* const spare = folds[f].spare;
      if (spare != nullptr && !spare->HasLargeCounts()) next_[f] = spare->Entries();
    }
  }
  // The training counts of lane f at the next feature its fold lists.
  void Put(std::size_t f, std::int64_t positive, std::int64_t negative) {
    CSparseCounts::Entry* const entry = next_[f];
    if (entry == nullptr) return;
    next_[f] = entry + 1;
    if (std::max(positive, negative) <= CSparseCounts::kMostInEntry) [[likely]] {
      entry->positive = static_cast<std::uint16_t>(positive);
      entry->negative = static_cast<std::uint16_t>(negative);
      return;
    }
    entry->positive = CSparseCounts::kMarked;
    entry->negative = CSparseCounts::kMarked;
    large_[f].push_back({positive, negative});
  }
  // Once the sweep has passed every feature: the spares hold their folds' training counts.
  // Features past the model's dimension (in lines that training refused), which the sweep never
  // reaches, keep their own, which no model reads.
  void HandOver() {
    for (std::size_t f = 0; f < folds_.size(); ++f) {
      if (next_[f] != nullptr) folds_[f].spare->ReplaceLargeCounts(std::move(large_[f]));
    }
  }

 private:
  std::span<const SweptFold> folds_;
  std::vector<CSparseCounts::Entry*> next_;
  std::vector<std::vector<CSparseCounts::Exact>> large_;
};

// The lanes' sums of one class, in vector registers: four doubles a vector (two registers each
// where the machine's vectors are narrower).
using Vector = double __attribute__((vector_size(32)));
// The lanes of a vector, to pick one out.
using LaneIds = std::int64_t __attribute__((vector_size(32)));
constexpr LaneIds kLaneIds = {0, 1, 2, 3};
template <std::size_t kVectors>
struct LaneSums {
  Vector v[kVectors];
};

// Each lane plus its own term: a lane's sum takes the terms of its fold alone, in index order.
template <std::size_t kVectors>
[[gnu::always_inline]] inline void Add(LaneSums<kVectors>& sums, const double* terms) noexcept {
  for (std::size_t i = 0; i < kVectors; ++i) {
    Vector term;
    std::memcpy(&term, terms + 4 * i, sizeof term);
    sums.v[i] += term;
  }
}

// The sweep over every feature for up to kVectors * 4 folds; compiled for each width and twice
// (see Sweep), as each lane's sum is a plain sequence of additions whatever the vectors. The
// features go in blocks: the lanes' folds first mark, for each feature of the block, which of
// them list it, so that the run up to the next such feature is found in a bitmap and the lanes
// that differ there are read off one word.
template <std::size_t kVectors>
[[gnu::always_inline]] inline void SweepBody(const TotalCounts& totals,
                                             std::span<const SweptFold> folds,
                                             const SweepTables& tables, std::span<AbsentSums> out) {
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kWords = kBlock / 64;
  const std::size_t d = totals.size();
  const TotalCounts::Pair* const pairs = totals.Pairs();
  const std::vector<std::uint32_t>& carries = totals.Carries();
  auto carry = carries.begin();
  constexpr std::size_t kLanes = 4 * kVectors;
  static_assert(kLanes <= 32);
  using Lanes = std::array<double, kLanes>;
  const std::size_t lanes = folds.size();
  std::vector<CSparseCounts::CCursor> own;
  for (std::size_t f = 0; f < lanes; ++f)
    own.emplace_back(*folds[f].own);
  // The cursors that mark the blocks, a block ahead of those that take the counts.
  std::vector<CSparseCounts::CCursor> marking = own;
  std::vector<std::uint32_t> lanesAt(kBlock, 0);  // the lanes that list each feature of the block
  std::array<std::uint64_t, kWords> stopsAt{};    // the features where lanes differ or totals carry
  const double* const positiveRows = tables.positiveRows.data();
  const double* const negativeRows = tables.negativeRows.data();
  CTrainingCounts training(folds);

  LaneSums<kVectors> positive{};
  LaneSums<kVectors> negative{};
  for (std::size_t t0 = 0; t0 < d; t0 += kBlock) {
    const std::size_t end = std::min(t0 + kBlock, d);
    for (std::size_t f = 0; f < lanes; ++f) {
      CSparseCounts::CCursor& cursor = marking[f];
      for (std::uint32_t t = cursor.Feature(); t < end; cursor.Take(), t = cursor.Feature()) {
        const std::size_t i = t - t0;
        lanesAt[i] |= std::uint32_t{1} << f;
        stopsAt[i / 64] |= std::uint64_t{1} << (i % 64);
      }
    }
    for (auto c = carry; c != carries.end() && *c / 2 < end; ++c) {
      const std::size_t i = *c / 2 - t0;
      stopsAt[i / 64] |= std::uint64_t{1} << (i % 64);
    }
    std::size_t t = t0;
    while (t < end) {
      // Up to the next feature that a fold lists or whose total carried, every lane reads the
      // logs of the totals.
      std::size_t word = (t - t0) / 64;
      std::uint64_t bits = stopsAt[word] & (~std::uint64_t{0} << ((t - t0) % 64));
      while (bits == 0 && ++word < kWords)
        bits = stopsAt[word];
      const std::size_t next =
          bits == 0
              ? end
              : std::min(end, t0 + word * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
      // (A total too large for the rows stops the run too, and is taken below.)
      for (; t < next; ++t) {
        const std::uint32_t p = pairs[t].positive;
        const std::uint32_t n = pairs[t].negative;
        if ((p | n) >= kRows) [[unlikely]]
          break;
        Add(positive, &positiveRows[p * kLanes]);
        Add(negative, &negativeRows[n * kLanes]);
      }
      if (t == end) break;
      // Here the lanes may differ: each takes the totals less its own fold's counts.
      std::int64_t p = pairs[t].positive;
      std::int64_t n = pairs[t].negative;
      for (; carry != carries.end() && *carry / 2 == t; ++carry)
        (*carry % 2 == 0 ? p : n) += TotalCounts::kCarry;
      LaneSums<kVectors> positiveTerms;
      LaneSums<kVectors> negativeTerms;
      if ((p | n) < static_cast<std::int64_t>(kRows)) [[likely]] {
        std::memcpy(&positiveTerms, &positiveRows[p * kLanes], sizeof positiveTerms);
        std::memcpy(&negativeTerms, &negativeRows[n * kLanes], sizeof negativeTerms);
      } else {
        Lanes terms;
        tables.Terms(terms, true, p);
        std::memcpy(&positiveTerms, terms.data(), sizeof positiveTerms);
        tables.Terms(terms, false, n);
        std::memcpy(&negativeTerms, terms.data(), sizeof negativeTerms);
      }
      std::uint32_t& here = lanesAt[t - t0];
      for (; here != 0; here &= here - 1) {
        const auto f = static_cast<std::size_t>(std::countr_zero(here));
        const auto [ownPositive, ownNegative] = own[f].Take();
        const std::int64_t positiveCount = p - ownPositive;
        const std::int64_t negativeCount = n - ownNegative;
        const double positiveTerm = tables.Term(true, positiveCount, f);
        const double negativeTerm = tables.Term(false, negativeCount, f);
        training.Put(f, positiveCount, negativeCount);
        // Lane f's term put in by a blend in the registers rather than through memory, which the
        // vectors would load back only once the store had left.
        for (std::size_t v = 0; v < kVectors; ++v) {
          const LaneIds lane =
              kLaneIds + static_cast<std::int64_t>(4 * v) == static_cast<std::int64_t>(f);
          positiveTerms.v[v] = lane ? Vector{} + positiveTerm : positiveTerms.v[v];
          negativeTerms.v[v] = lane ? Vector{} + negativeTerm : negativeTerms.v[v];
        }
      }
      for (std::size_t v = 0; v < kVectors; ++v) {
        positive.v[v] += positiveTerms.v[v];
        negative.v[v] += negativeTerms.v[v];
      }
      ++t;
    }
    stopsAt.fill(0);
  }
  for (std::size_t f = 0; f < lanes; ++f)
    out[f] = {positive.v[f / 4][f % 4], negative.v[f / 4][f % 4]};
  training.HandOver();
}

// The sweep for folds that each list a good share of the features, where nearly every feature
// is one at which some lanes differ. The features go in blocks: every lane's terms of the block
// are laid out from the totals' rows, each lane then walks its own counts and puts in its terms
// where they differ, and the lanes add the block's terms in index order. No branch depends on
// which lanes differ, and each lane's terms are stored long before the vectors load them.
template <std::size_t kVectors>
[[gnu::always_inline]] inline void DenseSweepBody(const TotalCounts& totals,
                                                  std::span<const SweptFold> folds,
                                                  const SweepTables& tables,
                                                  std::span<AbsentSums> out) {
  constexpr std::size_t kLanes = 4 * kVectors;
  constexpr std::size_t kBlock = 256;
  using Lanes = std::array<double, kLanes>;
  const std::size_t d = totals.size();
  const TotalCounts::Pair* const pairs = totals.Pairs();
  const std::vector<std::uint32_t>& carries = totals.Carries();
  auto carry = carries.begin();
  const std::size_t lanes = folds.size();
  std::vector<CSparseCounts::CCursor> own;
  for (std::size_t f = 0; f < lanes; ++f)
    own.emplace_back(*folds[f].own);
  const double* const positiveRows = tables.positiveRows.data();
  const double* const negativeRows = tables.negativeRows.data();
  std::vector<double> positiveBlock(kBlock * kLanes);
  std::vector<double> negativeBlock(kBlock * kLanes);
  CTrainingCounts training(folds);

  LaneSums<kVectors> positive{};
  LaneSums<kVectors> negative{};
  for (std::size_t t0 = 0; t0 < d; t0 += kBlock) {
    const std::size_t n = std::min(kBlock, d - t0);
    // Every lane's terms of the totals.
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t p = pairs[t0 + i].positive;
      const std::uint32_t q = pairs[t0 + i].negative;
      double* const positiveTerms = &positiveBlock[i * kLanes];
      double* const negativeTerms = &negativeBlock[i * kLanes];
      if ((p | q) < kRows) [[likely]] {
        std::memcpy(positiveTerms, &positiveRows[p * kLanes], sizeof(Lanes));
        std::memcpy(negativeTerms, &negativeRows[q * kLanes], sizeof(Lanes));
      } else {
        Lanes terms;
        tables.Terms(terms, true, p);
        std::memcpy(positiveTerms, terms.data(), sizeof terms);
        tables.Terms(terms, false, q);
        std::memcpy(negativeTerms, terms.data(), sizeof terms);
      }
    }
    // The totals that carried past 32 bits, few in any file: their terms of the exact counts.
    const auto blockCarries = carry;
    const auto exactAt = [&](std::size_t t) {
      std::pair<std::int64_t, std::int64_t> counts{pairs[t].positive, pairs[t].negative};
      for (auto c = std::lower_bound(blockCarries, carry, static_cast<std::uint32_t>(2 * t));
           c != carry && *c / 2 == t; ++c) {
        (*c % 2 == 0 ? counts.first : counts.second) += TotalCounts::kCarry;
      }
      return counts;
    };
    while (carry != carries.end() && *carry / 2 < t0 + n) {
      const std::size_t t = *carry / 2;
      while (carry != carries.end() && *carry / 2 == t)
        ++carry;
      const auto [p, q] = exactAt(t);
      Lanes terms;
      tables.Terms(terms, true, p);
      std::memcpy(&positiveBlock[(t - t0) * kLanes], terms.data(), sizeof terms);
      tables.Terms(terms, false, q);
      std::memcpy(&negativeBlock[(t - t0) * kLanes], terms.data(), sizeof terms);
    }
    // Each lane's terms where its fold's own counts make its training counts differ.
    for (std::size_t f = 0; f < lanes; ++f) {
      CSparseCounts::CCursor& cursor = own[f];
      while (cursor.Feature() < t0 + n) {
        const std::size_t t = cursor.Feature();
        const auto [ownPositive, ownNegative] = cursor.Take();
        std::pair<std::int64_t, std::int64_t> counts{pairs[t].positive, pairs[t].negative};
        if (blockCarries != carry) counts = exactAt(t);
        const std::int64_t positiveCount = counts.first - ownPositive;
        const std::int64_t negativeCount = counts.second - ownNegative;
        positiveBlock[(t - t0) * kLanes + f] = tables.Term(true, positiveCount, f);
        negativeBlock[(t - t0) * kLanes + f] = tables.Term(false, negativeCount, f);
        training.Put(f, positiveCount, negativeCount);
      }
    }
    // The sums, a feature at a time.
    for (std::size_t i = 0; i < n; ++i) {
      Add(positive, &positiveBlock[i * kLanes]);
      Add(negative, &negativeBlock[i * kLanes]);
    }
  }
  for (std::size_t f = 0; f < lanes; ++f)
    out[f] = {positive.v[f / 4][f % 4], negative.v[f / 4][f % 4]};
  training.HandOver();
}

template <std::size_t kVectors>
__attribute__((target("avx2"))) void SweepWithAvx2(const TotalCounts& totals,
                                                   std::span<const SweptFold> folds,
                                                   const SweepTables& tables,
                                                   std::span<AbsentSums> out) {
  if (tables.dense) {
    DenseSweepBody<kVectors>(totals, folds, tables, out);
  } else {
    SweepBody<kVectors>(totals, folds, tables, out);
  }
}
template <std::size_t kVectors>
void SweepPlain(const TotalCounts& totals, std::span<const SweptFold> folds,
                const SweepTables& tables, std::span<AbsentSums> out) {
  if (tables.dense) {
    DenseSweepBody<kVectors>(totals, folds, tables, out);
  } else {
    SweepBody<kVectors>(totals, folds, tables, out);
  }
}

// The sweep as wide as the lanes need, for the machine's vector units.
template <std::size_t kVectors>
void SweepOfWidth(bool avx2, const TotalCounts& totals, std::span<const SweptFold> folds,
                  const SweepTables& tables, std::span<AbsentSums> out) {
  if constexpr (kVectors * 4 < kSweepLanes) {
    if (tables.stride > kVectors * 4) {
      SweepOfWidth<kVectors + 1>(avx2, totals, folds, tables, out);
      return;
    }
  }
  if (avx2) {
    SweepWithAvx2<kVectors>(totals, folds, tables, out);
  } else {
    SweepPlain<kVectors>(totals, folds, tables, out);
  }
}
// The sweep for the vector units the machine has: the same bits either way. (Chosen here rather
// than by the loader, which the sanitizers' runtimes do not allow for.)
void Sweep(const TotalCounts& totals, std::span<const SweptFold> folds, const SweepTables& tables,
           std::span<AbsentSums> out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  SweepOfWidth<1>(avx2, totals, folds, tables, out);
}

void SweepFolds(const TotalCounts& totals, std::span<const SweptFold> folds, bool dense,
                std::span<AbsentSums> out) {
  SweepTables tables;
  tables.dense = dense;
  tables.lanes = folds.size();
  tables.stride = (folds.size() + 3) / 4 * 4;
  const std::size_t stride = tables.stride;
  tables.positiveRows.assign(kRows * stride, 0.0);
  tables.negativeRows.assign(kRows * stride, 0.0);
  for (std::size_t f = 0; f < folds.size(); ++f) {
    tables.positiveLogs.emplace_back(folds[f].positiveLines, kRows);
    tables.negativeLogs.emplace_back(folds[f].negativeLines, kRows);
    for (std::size_t v = 0; v < kRows; ++v) {
      const auto count = static_cast<std::int64_t>(v);
      tables.positiveRows[v * stride + f] = tables.positiveLogs[f].Absent(count);
      tables.negativeRows[v * stride + f] = tables.negativeLogs[f].Absent(count);
    }
  }
  Sweep(totals, folds, tables, out);
}

}  // namespace

std::vector<SweptSums> SumAbsentLogs(const TotalCounts& totals, std::span<const SweptFold> folds) {
  REDFINCH_ASSERT(std::is_sorted(totals.Carries().begin(), totals.Carries().end()));
  // The spares the sweeps turn into training counts: those of folds with no large counts.
  std::vector<char> takesSpare(folds.size());
  for (std::size_t f = 0; f < folds.size(); ++f) {
    REDFINCH_ASSERT(folds[f].spare == nullptr || folds[f].spare == folds[f].own);
    takesSpare[f] = folds[f].spare != nullptr && !folds[f].spare->HasLargeCounts() ? 1 : 0;
  }
  // As many sweeps as the lanes need, and one for each thread when the folds allow; the folds
  // spread evenly over them.
  const std::size_t threads = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t n = folds.size();
  const std::size_t sweeps =
      n == 0 ? 0 : std::max((n + kSweepLanes - 1) / kSweepLanes, std::min(n, threads));
  std::vector<AbsentSums> sums(n);
  RunParts(sweeps, [&](std::size_t j) {
    const std::size_t first = j * n / sweeps;
    const std::size_t count = (j + 1) * n / sweeps - first;
    const std::span<const SweptFold> swept = folds.subspan(first, count);
    // A sweep where most features are listed by some of its folds goes dense; taken as listed
    // at random, a feature escapes every fold with the product of their shares left out.
    double escapes = 1.0;
    for (const SweptFold& fold : swept) {
      escapes *=
          1.0 - std::min(1.0, static_cast<double>(fold.own->size()) /
                                  static_cast<double>(std::max<std::size_t>(totals.size(), 1)));
    }
    SweepFolds(totals, swept, escapes < 0.5, std::span(sums).subspan(first, count));
  });
  std::vector<SweptSums> swept(n);
  for (std::size_t f = 0; f < n; ++f) {
    swept[f].sums = sums[f];
    if (takesSpare[f] != 0) swept[f].training.emplace(TrainingCounts{std::move(*folds[f].spare)});
  }
  return swept;
}

}  // namespace redfinch
