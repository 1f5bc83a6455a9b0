#include "eval/stratified_folds.h"

#include <algorithm>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "data/file_parts.h"
#include "data/input_file.h"
#include "data/line_pass.h"
#include "data/line_reader.h"
#include "eval/line_scorer.h"
#include "eval/predictions.h"
#include "model/classifier.h"
#include "model/training.h"
#include "output/fatal_error.h"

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

  // scoreFold or countFold may be -2: no line is taken for it.
  CScoreAndCountPass(const View* view, std::uint32_t outside, ScoredLines& out, CFoldTally& tally,
                     std::int64_t dimension, CLineFolds<kLabels> folds, std::int32_t scoreFold,
                     std::int32_t countFold)
      : view_(view),
        outside_(outside),
        out_(out),
        tally_(tally),
        dimension_(dimension),
        folds_(folds),
        scoreFold_(scoreFold),
        countFold_(countFold) {}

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

}  // namespace

CStratifiedFolds::CStratifiedFolds(InputFile input, FileLayout layout, std::int64_t dimension,
                                   std::int32_t folds, std::uint64_t seed, Labels labels,
                                   FileTotals totals)
    : input_(std::move(input)),
      layout_(std::move(layout)),
      dimension_(dimension),
      folds_(folds),
      labels_(labels),
      totals_(std::move(totals)),
      deal_(folds, seed, {}) {
  ClassLines all;
  for (const ClassLines& part : totals_.partClasses) {
    before_.push_back(all);
    all.positive += part.positive;
    all.negative += part.negative;
  }
  before_.resize(layout_.parts.size(), all);
  deal_ = CStratifiedDeal(folds, seed, all);
}

// Fold 0 starts where its training pass would: the file opens, the model must fit, and a line
// that training refuses stops it, wherever the line lies.
void CStratifiedFolds::Start() {
  if (!LineReader(input_).IsOpen()) FatalError(kFileNotFound);
  const std::size_t parts = layout_.parts.size();
  CheckFeatureTablesFit(dimension_, FoldBytesPerFeature(parts));
  if (totals_.countsDropped) throw std::bad_alloc();
  if (totals_.firstFaultInFold0) totals_.firstFaultInFold0->Raise(dimension_, labels_);
  if (totals_.firstFaultOutsideFold0) totals_.firstFaultOutsideFold0->Raise(dimension_, labels_);
  const auto d = static_cast<std::size_t>(dimension_);
  if (totals_.counts.size() != d) totals_.counts.Resize(d);
  tallies_ = std::move(totals_.tallies);
  tallies_.resize(parts);
  for (CFoldTally& tally : tallies_) {
    if (tally.size() < d) tally.Resize(d);
  }
}

template <Labels kLabels>
CSparseCounts CStratifiedFolds::Pass(std::int32_t scoreFold, std::int32_t countFold) {
  const std::size_t parts = layout_.parts.size();
  std::vector<ScoredLines> scored(parts);
  std::vector<CSparseCounts> counted(parts);
  std::vector<char> complete(parts, 1);
  model_.Visit([&](const auto& view) {
    using View = std::remove_cvref_t<decltype(view)>;
    RunParts(parts, [&](std::size_t j) {
      LineReader reader = OpenPart(input_, layout_.parts[j]);
      const std::int64_t first = layout_.firstLines[j];
      const std::int64_t end = j + 1 < parts ? layout_.firstLines[j + 1] : layout_.lineCount;
      CScoreAndCountPass<kLabels, View> pass(
          &view, static_cast<std::uint32_t>(model_.size()), scored[j], tallies_[j], dimension_,
          CLineFolds<kLabels>(deal_, before_[j]), scoreFold, countFold);
      complete[j] = RunLinePass<std::int32_t>(reader, first, end, pass) == end;
      counted[j] = tallies_[j].Take();
    });
  });
  if (std::find(complete.begin(), complete.end(), 0) != complete.end()) {
    FatalError(CouldntReadFile(input_.shownName));
  }
  // The parts in file order: the fold's scores, and its counts.
  std::size_t total = 0;
  for (const ScoredLines& part : scored)
    total += part.scores.size();
  scores_.clear();
  predicted_.clear();
  trueLabels_.clear();
  scores_.reserve(total);
  predicted_.reserve(total);
  trueLabels_.reserve(total);
  for (ScoredLines& part : scored) {
    scores_.insert(scores_.end(), part.scores.begin(), part.scores.end());
    predicted_.insert(predicted_.end(), part.predicted.begin(), part.predicted.end());
    trueLabels_.insert(trueLabels_.end(), part.labels.begin(), part.labels.end());
    part = ScoredLines{};
  }
  CSparseCounts own = std::move(counted[0]);
  for (std::size_t j = 1; j < parts; ++j) {
    if (!counted[j].empty() || counted[j].positiveLines + counted[j].negativeLines > 0) {
      own = Merge(own, counted[j]);
    }
  }
  return own;
}

double CStratifiedFolds::Evaluate(std::int32_t fold, const RocPoints& onPoint) {
  // No fold is scored before the model of fold 0 exists: the first pass counts its lines alone.
  constexpr std::int32_t kNone = -2;
  const bool zeroOne = labels_ == Labels::kZeroOne;
  if (fold == 0) {
    Start();
    own_ = zeroOne ? Pass<Labels::kZeroOne>(kNone, 0) : Pass<Labels::kMinusOneOne>(kNone, 0);
  }
  const SweptFold swept{&own_, totals_.counts.positiveLines - own_.positiveLines,
                        totals_.counts.negativeLines - own_.negativeLines};
  const AbsentSums sums = SumAbsentLogs(totals_.counts, std::span(&swept, 1))[0];
  model_.Build(totals_.counts, own_, layout_.lineCount, sums);
  own_ = CSparseCounts{};
  // This fold's lines are scored in the pass that counts the next fold's.
  const std::int32_t next = fold + 1 < folds_ ? fold + 1 : kNone;
  own_ = zeroOne ? Pass<Labels::kZeroOne>(fold, next) : Pass<Labels::kMinusOneOne>(fold, next);
  CPredictions predictions(std::move(scores_), std::move(predicted_), std::move(trueLabels_));
  const double auc = predictions.ComputeAuc(onPoint);
  scores_ = std::move(predictions.scores);
  predicted_ = std::move(predictions.predictedLabels);
  trueLabels_ = std::move(predictions.trueLabels);
  return auc;
}

}  // namespace redfinch
