#include "eval/stratified_folds.h"

#include <algorithm>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "data/file_parts.h"
#include "data/input_files.h"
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

// The lines of one fold among those of a part: each line's class read from its label, and
// ranked within its class from the lines of each class before the part.
template <Labels kLabels>
class CFoldLines {
 public:
  CFoldLines(const CStratifiedDeal& deal, ClassLines before, std::int32_t fold)
      : deal_(deal), positives_(before.positive), negatives_(before.negative), fold_(fold) {}

  bool Holds(std::string_view line) noexcept {
    bool hasTokens = false;
    const std::int32_t label = ReadLabel<kLabels>(line, hasTokens);
    if (label == 1) return deal_.FoldOf(true, positives_++) == fold_;
    // A line of neither class is in no fold; training refused it, and the run stopped.
    if (label == -1) return deal_.FoldOf(false, negatives_++) == fold_;
    return false;
  }

 private:
  const CStratifiedDeal& deal_;
  std::int64_t positives_;
  std::int64_t negatives_;
  std::int32_t fold_;
};

// The line engine's pass that counts the lines of one fold in a part.
template <Labels kFileLabels>
class CStratifiedCountPass {
 public:
  static constexpr Labels kLabels = kFileLabels;

  CStratifiedCountPass(CFoldTally& tally, std::int64_t dimension, CFoldLines<kLabels> lines)
      : tally_(tally), dimension_(dimension), lines_(lines) {}

  template <typename Flush>
  bool Wants(std::int64_t, std::string_view line, Flush&) noexcept {
    widest_ = 0;
    return lines_.Holds(line);
  }
  std::int32_t SlotOf(std::int32_t index) noexcept {
    tally_.Prefetch(index);
    widest_ = std::max(widest_, static_cast<std::uint32_t>(index));
    return index;
  }
  LineUse Check(const ParsedLine<std::int32_t>& line) {
    if (TakesLine(line.label, widest_, dimension_)) return LineUse::kUse;
    tally_.Note(line.slots, line.count);
    return LineUse::kSkip;
  }
  void Use(const ParsedLine<std::int32_t>& line) {
    tally_.Count(line.label, line.slots, line.count);
  }

 private:
  CFoldTally& tally_;
  std::int64_t dimension_;
  CFoldLines<kLabels> lines_;
  std::uint32_t widest_ = 0;  // of the line being parsed, a negative index above all
};

// Scores the lines of one fold in a part, in file order.
template <Labels kLabels>
struct FoldSink {
  CFoldLines<kLabels> lines;
  ScoredLines& out;

  bool Reading(std::string_view line) noexcept { return lines.Holds(line); }
  void Put(std::int32_t label, std::int32_t predicted, double score) {
    out.labels.push_back(label);
    out.predicted.push_back(predicted);
    out.scores.push_back(score);
  }
};

}  // namespace

CStratifiedFolds::CStratifiedFolds(std::string fileName, FileLayout layout, std::int64_t dimension,
                                   std::int32_t folds, std::uint64_t seed, Labels labels,
                                   FileTotals totals)
    : fileName_(std::move(fileName)),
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
  if (!LineReader(fileName_).IsOpen()) FatalError("File not found ...");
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
CFoldDelta CStratifiedFolds::CountFold(std::int32_t fold) {
  const std::size_t parts = layout_.parts.size();
  std::vector<CFoldDelta> pieces(parts);
  std::vector<char> complete(parts, 1);
  RunParts(parts, [&](std::size_t j) {
    LineReader reader = OpenPart(fileName_, layout_.parts[j]);
    const std::int64_t first = layout_.firstLines[j];
    const std::int64_t end = j + 1 < parts ? layout_.firstLines[j + 1] : layout_.lineCount;
    CStratifiedCountPass<kLabels> pass(tallies_[j], dimension_,
                                       CFoldLines<kLabels>(deal_, before_[j], fold));
    complete[j] = RunLinePass<std::int32_t>(reader, first, end, pass) == end;
    pieces[j] = tallies_[j].Take();
  });
  if (std::find(complete.begin(), complete.end(), 0) != complete.end()) {
    FatalError("Couldn't read file (" + ShownName(fileName_) + ").");
  }
  CFoldDelta own = std::move(pieces[0]);
  for (std::size_t j = 1; j < parts; ++j) {
    if (!pieces[j].empty() || pieces[j].positiveLines + pieces[j].negativeLines > 0) {
      own = Merge(own, pieces[j]);
    }
  }
  return own;
}

template <Labels kLabels>
void CStratifiedFolds::ScoreFold(std::int32_t fold) {
  const std::size_t parts = layout_.parts.size();
  std::vector<ScoredLines> scored(parts);
  std::vector<char> complete(parts, 1);
  RunParts(parts, [&](std::size_t j) {
    LineReader reader = OpenPart(fileName_, layout_.parts[j]);
    const std::int64_t first = layout_.firstLines[j];
    const std::int64_t end = j + 1 < parts ? layout_.firstLines[j + 1] : layout_.lineCount;
    FoldSink<kLabels> sink{CFoldLines<kLabels>(deal_, before_[j], fold), scored[j]};
    // The scores need no mapping of a 0/1 file's labels: 0 counts as negative already.
    complete[j] = ScoreLines(model_, reader, end - first, sink) == end - first;
  });
  if (std::find(complete.begin(), complete.end(), 0) != complete.end()) {
    FatalError("Couldn't read file (" + ShownName(fileName_) + ").");
  }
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
}

double CStratifiedFolds::Evaluate(std::int32_t fold, const RocPoints& onPoint) {
  if (fold == 0) Start();
  CFoldDelta own = labels_ == Labels::kZeroOne ? CountFold<Labels::kZeroOne>(fold)
                                               : CountFold<Labels::kMinusOneOne>(fold);
  const SweptFold swept{&own, totals_.counts.positiveLines - own.positiveLines,
                        totals_.counts.negativeLines - own.negativeLines};
  const AbsentSums sums = SumAbsentLogs(totals_.counts, std::span(&swept, 1))[0];
  model_.Build(totals_.counts, own, layout_.lineCount, sums);
  own = CFoldDelta{};
  if (labels_ == Labels::kZeroOne) {
    ScoreFold<Labels::kZeroOne>(fold);
  } else {
    ScoreFold<Labels::kMinusOneOne>(fold);
  }
  CPredictions predictions(std::move(scores_), std::move(predicted_), std::move(trueLabels_));
  const double auc = predictions.ComputeAuc(onPoint);
  scores_ = std::move(predictions.scores);
  predicted_ = std::move(predictions.predictedLabels);
  trueLabels_ = std::move(predictions.trueLabels);
  return auc;
}

}  // namespace redfinch
