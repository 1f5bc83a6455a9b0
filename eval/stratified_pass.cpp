#include "eval/stratified_pass.h"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <utility>

#include "data/file_parts.h"
#include "data/input_file.h"
#include "data/line_pass.h"
#include "data/line_reader.h"
#include "model/training.h"
#include "output/fatal_error.h"

namespace redfinch {

namespace {

// The folds of the lines of a part: each line's class read from its label, and ranked within its
// class from the lines of each class before the part.
template <Labels kLabels>
class CLineFolds {
 public:
  CLineFolds(const CStratifiedDeal& deal, ClassLines before)
      : deal_(deal), positives_(before.positive), negatives_(before.negative) {}

  // The fold of the next line; -1 for a line of neither class, which is in no fold (training
  // refused it, and the run stopped).
  std::int32_t FoldOf(std::string_view line) noexcept {
    bool hasTokens = false;
    const std::int32_t label = ReadLabel<kLabels>(line, hasTokens);
    if (label == 1) return deal_.FoldOf(true, positives_++);
    if (label == -1) return deal_.FoldOf(false, negatives_++);
    return -1;
  }

 private:
  const CStratifiedDeal& deal_;
  std::int64_t positives_;
  std::int64_t negatives_;
};

// The line engine's pass over a part that scores the lines of one fold (with view, a fold model's
// weights, into out) and counts those of another (into tally), so that each fold takes one pass.
// A line is used one line late, so a line of the other kind first sends the waiting one where it
// belongs.
template <Labels kFileLabels, typename View>
class CScoreAndCountPass {
 public:
  static constexpr Labels kLabels = kFileLabels;

  // Either of folds may be kNoFold: no line is taken for it.
  CScoreAndCountPass(const View* view, std::uint32_t outside, ScoredLines& out, CFoldTally& tally,
                     std::int64_t dimension, CLineFolds<kLabels> lineFolds, PassFolds folds)
      : view_(view),
        outside_(outside),
        out_(out),
        tally_(tally),
        dimension_(dimension),
        folds_(lineFolds),
        scoreFold_(folds.scored),
        countFold_(folds.counted) {}

  template <typename Flush>
  bool Wants(std::int64_t, std::string_view line, Flush& flush) {
    const std::int32_t fold = folds_.FoldOf(line);
    const bool scoring = fold == scoreFold_;
    if (!scoring && fold != countFold_) return false;
    if (scoring != waitingScored_) {
      flush();
      waitingScored_ = scoring;
    }
    scoring_ = scoring;
    widest_ = 0;
    return true;
  }
  std::int32_t SlotOf(std::int32_t index) noexcept {
    if (scoring_) {
      view_->Prefetch(std::min(static_cast<std::uint32_t>(index), outside_));
    } else {
      tally_.Prefetch(index);
      widest_ = std::max(widest_, static_cast<std::uint32_t>(index));
    }
    return index;
  }
  LineUse Check(const ParsedLine<std::int32_t>& line) {
    if (scoring_ || TakesLine(line.label, widest_, dimension_)) return LineUse::kUse;
    // Not counted, but its features noted: the fold's scoring reads the model there.
    tally_.Note(line.slots, line.count);
    return LineUse::kSkip;
  }
  // A counted line lists each feature once; a scored one keeps its repeats, as scoring adds them.
  bool CountsOnce(const ParsedLine<std::int32_t>&) const noexcept { return !scoring_; }
  void Use(const ParsedLine<std::int32_t>& line) {
    if (!waitingScored_) {
      tally_.Count(line.label, line.slots, line.count);
      return;
    }
    std::int32_t predicted = 0;
    double score = 0.0;
    const std::int32_t* const indices = line.slots;
    const std::uint32_t outside = outside_;
    view_->Predict(
        [indices, outside](std::size_t k) {
          return std::min(static_cast<std::uint32_t>(indices[k]), outside);
        },
        line.count, predicted, score);
    out_.labels.push_back(line.label);
    out_.predicted.push_back(predicted);
    out_.scores.push_back(score);
  }

 private:
  const View* view_;
  std::uint32_t outside_;  // the slot of every index outside the model
  ScoredLines& out_;
  CFoldTally& tally_;
  std::int64_t dimension_;
  CLineFolds<kLabels> folds_;
  std::int32_t scoreFold_;
  std::int32_t countFold_;
  bool scoring_ = false;        // the line being parsed is scored, else counted
  bool waitingScored_ = false;  // the line waiting to be used is scored, else counted
  std::uint32_t widest_ = 0;    // of the line being counted, a negative index above all
};

template <Labels kLabels>
CSparseCounts ScoreAndCount(const RankLines& lines, const FoldPlan& plan, std::int64_t dimension,
                            const CFoldWeights& model, PassFolds folds,
                            std::vector<CFoldTally>& tallies, ScoredLines& out) {
  const FileLayout& layout = lines.layout;
  const std::size_t parts = layout.parts.size();
  REDFINCH_ASSERT(tallies.size() >= parts && plan.classesBefore.size() >= parts);
  std::vector<ScoredLines> scored(parts);
  std::vector<CSparseCounts> counted(parts);
  std::vector<char> complete(parts, 1);
  model.Visit([&](const auto& view) {
    using View = std::remove_cvref_t<decltype(view)>;
    RunParts(parts, [&](std::size_t j) {
      LineReader reader = OpenPart(lines.input, layout.parts[j]);
      const std::int64_t first = lines.firstLine + layout.firstLines[j];
      const std::int64_t end =
          lines.firstLine + (j + 1 < parts ? layout.firstLines[j + 1] : layout.lineCount);
      CScoreAndCountPass<kLabels, View> pass(
          &view, static_cast<std::uint32_t>(model.size()), scored[j], tallies[j], dimension,
          CLineFolds<kLabels>(*plan.deal, plan.classesBefore[j]), folds);
      complete[j] = RunLinePass<std::int32_t>(reader, first, end, pass) == end;
      counted[j] = tallies[j].Take();
    });
  });
  if (std::find(complete.begin(), complete.end(), 0) != complete.end()) {
    FatalError(CouldntReadFile(lines.input.shownName));
  }
  // The parts in file order: the fold's scores, and its counts.
  JoinParts(scored, out);
  CSparseCounts own = parts > 0 ? std::move(counted[0]) : CSparseCounts{};
  for (std::size_t j = 1; j < parts; ++j) {
    if (!counted[j].empty() || counted[j].positiveLines + counted[j].negativeLines > 0) {
      own = Merge(own, counted[j]);
    }
  }
  return own;
}

}  // namespace

CSparseCounts ScoreAndCountStratified(const RankLines& lines, const FoldPlan& plan,
                                      std::int64_t dimension, Labels labels,
                                      const CFoldWeights& model, PassFolds folds,
                                      std::vector<CFoldTally>& tallies, ScoredLines& scored) {
  if (labels == Labels::kZeroOne) {
    return ScoreAndCount<Labels::kZeroOne>(lines, plan, dimension, model, folds, tallies, scored);
  }
  return ScoreAndCount<Labels::kMinusOneOne>(lines, plan, dimension, model, folds, tallies, scored);
}

}  // namespace redfinch
