#include "eval/fold_plan.h"

#include <algorithm>

#include "eval/rank_folds.h"

namespace redfinch {

namespace {

// The finalizer of splitmix64: every bit of the result depends on every bit of x.
constexpr std::uint64_t Mix(std::uint64_t x) noexcept {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

}  // namespace

CStratifiedDeal::CStratifiedDeal(std::int32_t folds, std::uint64_t seed, ClassLines lines)
    : folds_(std::max(folds, 1)), seeded_(seed != 0) {
  const auto k = static_cast<std::int64_t>(folds_);
  classes_[1].lines = lines.positive;
  classes_[1].offset = 0;
  classes_[0].lines = lines.negative;
  classes_[0].offset = lines.positive % k;
  for (int c = 0; c < 2; ++c) {
    Class& each = classes_[c];
    each.key = Mix(seed * 2 + static_cast<std::uint64_t>(c));
    while (each.halfBits < 31 && (std::int64_t{1} << (2 * each.halfBits)) < each.lines)
      ++each.halfBits;
  }
}

std::int64_t CStratifiedDeal::Permute(const Class& c, std::int64_t rank) noexcept {
  // A rank past the class's lines (a file that changed under the run) keeps its place.
  if (rank >= c.lines) return rank;
  const int half = c.halfBits;
  const std::uint64_t mask = (std::uint64_t{1} << half) - 1;
  auto x = static_cast<std::uint64_t>(rank);
  do {
    std::uint64_t left = x >> half;
    std::uint64_t right = x & mask;
    for (std::uint64_t round = 0; round < 4; ++round) {
      const std::uint64_t next = left ^ (Mix(c.key ^ (round << 56) ^ right) & mask);
      left = right;
      right = next;
    }
    x = left << half | right;
  } while (x >= static_cast<std::uint64_t>(c.lines));
  return static_cast<std::int64_t>(x);
}

std::vector<int> FoldPlan::Holders(std::int32_t fold) const {
  if (!Stratified()) return HoldersOf(FoldLines(fold), runs);
  std::vector<int> holders;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (runs[r].first < runs[r].last) holders.push_back(static_cast<int>(r));
  }
  return holders;
}

bool FoldPlan::IsKept(std::int32_t fold) const {
  return std::binary_search(keptFolds.begin(), keptFolds.end(), fold);
}

// Every fold reads its own lines to score them, and a fold whose counts the scan did not keep
// reads them once more to count them first; read in one piece, the folds' counting walks the
// file from its start to the last such fold. Stratified folds read the whole file once a fold,
// and once more to count the first. Lines are taken to be alike in length.
std::int64_t FoldPlan::BytesRead(std::int64_t bytes) const {
  if (Stratified()) return bytes * (folds + 1);
  if (lineCount <= 0) return bytes;
  std::int64_t countedLines = 0;
  for (std::int32_t fold = 0; fold < folds; ++fold) {
    if (IsKept(fold)) continue;
    const std::int64_t end = FoldStart(lineCount, folds, fold + 1);
    countedLines =
        pieces.starts.empty() ? end : countedLines + end - FoldStart(lineCount, folds, fold);
  }
  return bytes +
         static_cast<std::int64_t>(static_cast<double>(bytes) * static_cast<double>(countedLines) /
                                   static_cast<double>(lineCount));
}

FoldPlan PlanOfWholeFile(std::int32_t folds, std::int64_t lineCount, std::int64_t dimension,
                         FoldPieces pieces, const std::vector<KeptFold>& kept) {
  FoldPlan plan;
  plan.folds = folds;
  plan.lineCount = lineCount;
  plan.runs = {{0, lineCount}};
  plan.pieces = std::move(pieces);
  plan.countBudget = FoldCountBudget(dimension);
  for (const KeptFold& fold : kept)
    plan.keptFolds.push_back(fold.fold);
  return plan;
}

}  // namespace redfinch
