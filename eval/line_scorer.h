// The scoring pass: data lines scored through the weights core, as CSparrowhawk::Predict scores
// them, bit for bit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "data/line_pass.h"
#include "data/line_reader.h"
#include "model/classifier.h"
#include "model/weights.h"

namespace redfinch {

// What scoring gives for each line, in file order. On cache lines of its own: the parts of a file
// are scored into records side by side, and the arrays' ends move with every line.
struct alignas(64) ScoredLines {
  std::vector<double> scores;
  std::vector<std::int32_t> predicted;
  std::vector<std::int32_t> labels;  // the lines' own labels
};

// The lines of parts one part after another into out, whose lines it replaces; each part's memory
// goes back before the next part is copied.
inline void JoinParts(std::vector<ScoredLines>& parts, ScoredLines& out) {
  std::size_t total = 0;
  for (const ScoredLines& part : parts)
    total += part.scores.size();
  out.scores.clear();
  out.predicted.clear();
  out.labels.clear();
  out.scores.reserve(total);
  out.predicted.reserve(total);
  out.labels.reserve(total);
  for (ScoredLines& part : parts) {
    out.scores.insert(out.scores.end(), part.scores.begin(), part.scores.end());
    out.predicted.insert(out.predicted.end(), part.predicted.begin(), part.predicted.end());
    out.labels.insert(out.labels.end(), part.labels.begin(), part.labels.end());
    part = ScoredLines{};
  }
}

// The scoring pass of the line engine over one layout of the weights (a view of CWeights), so
// that its loop is compiled for each; labels read as kFileLabels says.
template <typename View, typename Sink, Labels kFileLabels = Labels::kMinusOneOne>
struct ScoringPass {
  static constexpr Labels kLabels = kFileLabels;
  View view;
  std::uint32_t outside;  // the slot of every index outside the model
  Sink& sink;

  template <typename Flush>
  bool Wants(std::int64_t, std::string_view line, Flush&) {
    sink.Reading(line);
    return true;
  }
  std::uint32_t SlotOf(std::int32_t index) const noexcept {
    const std::uint32_t slot = std::min(static_cast<std::uint32_t>(index), outside);
    view.Prefetch(slot);
    return slot;
  }
  LineUse Check(const ParsedLine<std::uint32_t>&) const noexcept { return LineUse::kUse; }
  void Use(const ParsedLine<std::uint32_t>& line) {
    std::int32_t predicted = 0;
    double score = 0.0;
    const std::uint32_t* const slots = line.slots;
    view.Predict([slots](std::size_t k) { return slots[k]; }, line.count, predicted, score);
    sink.Put(line.label, predicted, score);
  }
};

// Scores the next lines of reader with weights, up to maxLines of them or to the end of the
// file; returns how many it scored. For each line in order, sink.Put(label, predicted, score),
// after sink.Reading(line) has seen its text.
// weights is a CWeights, or any weights with the same Visit and size(). The labels of a 0/1 file
// (kLabels) come as -1 and 1, and any other as 0.
template <Labels kLabels = Labels::kMinusOneOne, typename Weights, typename Sink>
std::int64_t ScoreLines(const Weights& weights, LineReader& reader, std::int64_t maxLines,
                        Sink& sink) {
  return weights.Visit([&](const auto& view) {
    ScoringPass<std::remove_cvref_t<decltype(view)>, Sink, kLabels> pass{
        view, static_cast<std::uint32_t>(weights.size()), sink};
    return RunLinePass<std::uint32_t>(reader, 0, maxLines, pass);
  });
}

// Scores into the three arrays of a fold, from their start on.
struct ArraySink {
  double* scores;
  std::int32_t* predicted;
  std::int32_t* labels;

  void Reading(std::string_view) const noexcept {}
  void Put(std::int32_t label, std::int32_t predictedLabel, double score) noexcept {
    *labels++ = label;
    *predicted++ = predictedLabel;
    *scores++ = score;
  }
};

// A CSparrowhawk's scoring of data lines in the fastest layout its values allow. Nothing changes
// after construction, so parts of a file may be scored at the same time.
class CLineScorer {
 public:
  explicit CLineScorer(const CSparrowhawk& model) {
    weights_.Build(model);
    weights_.Thin();
  }
  // Scores with weights taken over, thinned where that pays.
  explicit CLineScorer(CWeights&& weights) : weights_(std::move(weights)) { weights_.Thin(); }

  // Scores the next lines of reader, up to maxLines of them or to the end of the file, appending
  // to out; returns how many it scored. bytes, when above 0, is about what the reader has left,
  // and only serves to size out once the first lines show how long a line is. Labels as
  // redfinch::ScoreLines reads them.
  std::int64_t ScoreLines(LineReader& reader, std::int64_t maxLines, std::int64_t bytes,
                          ScoredLines& out, Labels labels = Labels::kMinusOneOne) const;

 private:
  CWeights weights_;
};

}  // namespace redfinch
