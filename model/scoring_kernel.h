// The scoring kernel: the one way a line is scored. Every mode and every fold scores through
// ScoreListed, so that scores agree to the bit however the weights are stored.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace redfinch {

// The four logs of one feature.
struct FeatureLogs {
  double presentPos;
  double absentPos;
  double presentNeg;
  double absentNeg;
};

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
}  // namespace redfinch
