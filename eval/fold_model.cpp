#include "eval/fold_model.h"

#include <utility>

namespace redfinch {

namespace {

// The weights of totals minus the counts of the fold that own() reads, feature by feature.
template <typename MakeOwn>
void BuildWithout(CWeights& weights, const WideCounts& totals, std::int64_t foldPositiveLines,
                  std::int64_t foldNegativeLines, std::int64_t lineCount, MakeOwn&& own) {
  weights.Build(
      totals.size(), totals.positiveLines - foldPositiveLines,
      totals.negativeLines - foldNegativeLines, lineCount, [&] {
        // The totals hold every feature and no carries: read straight.
        return [all = totals.Pairs(), fold = own()](std::size_t t) mutable {
          const auto [foldPositive, foldNegative] = fold(t);
          return std::pair{all[t].positive - foldPositive, all[t].negative - foldNegative};
        };
      });
}

}  // namespace

void BuildFoldWeights(CWeights& weights, const WideCounts& totals, const FoldCounts& fold,
                      std::int64_t lineCount) {
  BuildWithout(weights, totals, fold.positiveLines, fold.negativeLines, lineCount,
               [&fold] { return fold.Counts(); });
}

void BuildFoldWeights(CWeights& weights, const WideCounts& totals, std::span<WideCounts> fold,
                      std::int64_t lineCount) {
  std::int64_t positiveLines = 0;
  std::int64_t negativeLines = 0;
  for (const WideCounts& part : fold) {
    positiveLines += part.positiveLines;
    negativeLines += part.negativeLines;
  }
  BuildWithout(weights, totals, positiveLines, negativeLines, lineCount, [fold] {
    return [fold](std::size_t t) {
      std::pair<std::int64_t, std::int64_t> own{0, 0};
      for (const WideCounts& part : fold) {
        own.first += part.Pairs()[t].positive;
        own.second += part.Pairs()[t].negative;
      }
      return own;
    };
  });
  for (WideCounts& part : fold)
    part.Clear();
}

}  // namespace redfinch
