#include "eval/fold_evaluator.h"

#include <algorithm>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "data/file_parts.h"
#include "data/input_files.h"
#include "data/line_pass.h"
#include "eval/fold_model.h"
#include "eval/line_scorer.h"
#include "eval/predictions.h"
#include "model/classifier.h"
#include "output/fatal_error.h"

namespace redfinch {

CFoldEvaluator::CFoldEvaluator(std::string fileName, std::int64_t lineCount, std::int64_t dimension,
                               std::int32_t folds, FileTotals totals)
    : fileName_(std::move(fileName)),
      lineCount_(lineCount),
      dimension_(dimension),
      folds_(folds),
      totals_(std::move(totals)) {}

// Fold 0 starts where its training pass would: the file opens and the model must fit.
void CFoldEvaluator::Start() {
  countReader_.emplace(fileName_);
  scoreReader_.emplace(fileName_);
  if (!countReader_->IsOpen() || !scoreReader_->IsOpen()) FatalError("File not found ...");
  CheckModelFitsInMemory(dimension_, kFoldCountBytesPerFeature);
  if (totals_.countsDropped) throw std::bad_alloc();
  const std::size_t d = static_cast<std::size_t>(dimension_);
  if (totals_.counts.size() != d) totals_.counts.Resize(d);
}

double CFoldEvaluator::Evaluate(std::int32_t fold) {
  if (fold == 0) Start();
  // Fold 0 trains on every line after it, fold 1 on every line of fold 0: between them they meet
  // every refused line, so later folds find none.
  if (fold == 0 && totals_.firstFaultOutsideFold0) {
    totals_.firstFaultOutsideFold0->Raise(dimension_);
  }
  if (fold == 1 && totals_.firstFaultInFold0) totals_.firstFaultInFold0->Raise(dimension_);

  const std::int64_t first = FoldStart(lineCount_, folds_, fold);
  const std::int64_t last = FoldStart(lineCount_, folds_, fold + 1);
  if (prebuilt_ == fold) {
    std::swap(model_, nextModel_);
  } else if (KeptFold* kept = Kept(fold)) {
    BuildFoldWeights(model_, totals_.counts, kept->counts, lineCount_);
    kept->counts = FoldCounts{};  // needed no more
  } else {
    CountFold(fold, first, last);
    BuildFoldWeights(model_, totals_.counts, countTables_, lineCount_);
  }
  prebuilt_ = -1;

  const std::size_t n = static_cast<std::size_t>(last - first);
  scores_.resize(n);
  predicted_.resize(n);
  labels_.resize(n);
  ScoreFold(fold, first, last);
  CPredictions predictions(std::move(scores_), std::move(predicted_), std::move(labels_));
  // The AUC takes one thread: the next fold's model is built beside it when its counts are kept
  // (and no fault stops that fold first). A fold of one class stops the program in ComputeAuc, so
  // then nothing runs beside it: the program never exits under a running thread.
  const std::int64_t positives = predictions.truePositives + predictions.falseNegatives;
  const bool bothClasses = positives > 0 && positives < predictions.count;
  KeptFold* const next =
      bothClasses && fold + 1 < folds_ && !(fold == 0 && totals_.firstFaultInFold0) ? Kept(fold + 1)
                                                                                    : nullptr;
  double auc = 0.0;
  RunParts(next != nullptr ? 2 : 1, [&](std::size_t j) {
    if (j == 0) {
      auc = predictions.ComputeAuc();
      return;
    }
    try {
      BuildFoldWeights(nextModel_, totals_.counts, next->counts, lineCount_);
      next->counts = FoldCounts{};
      prebuilt_ = fold + 1;
    } catch (const std::bad_alloc&) {
      // The next fold builds it at its turn, and fails there.
    }
  });
  // The arrays serve the next fold, which so needs no fresh memory for them.
  scores_ = std::move(predictions.scores);
  predicted_ = std::move(predictions.predictedLabels);
  labels_ = std::move(predictions.trueLabels);
  return auc;
}

KeptFold* CFoldEvaluator::Kept(std::int32_t fold) {
  std::vector<KeptFold>& kept = totals_.keptFolds;
  while (nextKept_ < kept.size() && kept[nextKept_].fold < fold)
    ++nextKept_;
  return nextKept_ < kept.size() && kept[nextKept_].fold == fold ? &kept[nextKept_] : nullptr;
}

namespace {

// The line engine's pass that counts a fold at its turn. A line that training refuses is in no
// count, so it must not come off the totals either.
class CFoldCountPass {
 public:
  explicit CFoldCountPass(WideCounts& counts) : counts_(counts) {}

  template <typename Flush>
  bool Wants(std::int64_t, std::string_view, Flush&) noexcept {
    widest_ = 0;
    return true;
  }
  std::int32_t SlotOf(std::int32_t index) noexcept {
    counts_.Prefetch(index);
    widest_ = std::max(widest_, static_cast<std::uint32_t>(index));
    return index;
  }
  LineUse Check(const ParsedLine<std::int32_t>& line) const noexcept {
    const auto size = static_cast<std::int64_t>(counts_.size());
    return TakesLine(line.label, widest_, size) ? LineUse::kUse : LineUse::kSkip;
  }
  void Use(const ParsedLine<std::int32_t>& line) {
    counts_.Add(line.label, line.slots, line.count);
  }

 private:
  WideCounts& counts_;
  std::uint32_t widest_ = 0;  // of the line being parsed, a negative index above all
};

}  // namespace

void CFoldEvaluator::ForEachPiece(
    std::int32_t fold, std::int64_t first, std::int64_t last, std::optional<LineReader>& reader,
    std::int64_t& readerLine,
    const std::function<bool(LineReader&, std::int64_t, std::int64_t, std::size_t)>& work) {
  const std::vector<LineStart>& pieces = totals_.pieces;
  if (pieces.empty()) {
    std::string_view line;
    bool complete = true;
    for (; readerLine < first && complete; ++readerLine)
      complete = reader->Next(line);
    complete = complete && work(*reader, first, last - first, 0);
    if (!complete) FatalError("Couldn't read file (" + ShownName(fileName_) + ").");
    readerLine = last;
    return;
  }
  const std::size_t count = totals_.piecesPerFold;
  const LineStart* const starts = pieces.data() + static_cast<std::size_t>(fold) * count;
  std::vector<char> complete(count, 1);
  RunParts(count, [&](std::size_t m) {
    const LineStart& from = starts[m];
    const LineStart& to = starts[m + 1];
    if (from.line == to.line) return;
    if (from.offset < 0) {
      complete[m] = 0;
      return;
    }
    // The piece ends where the next one starts, or runs on when that start was not reached.
    LineReader pieceReader = OpenPart(fileName_, FilePart{from.offset, to.offset});
    complete[m] = work(pieceReader, from.line, to.line - from.line, m);
  });
  if (std::find(complete.begin(), complete.end(), 0) != complete.end()) {
    FatalError("Couldn't read file (" + ShownName(fileName_) + ").");
  }
}

void CFoldEvaluator::CountFold(std::int32_t fold, std::int64_t first, std::int64_t last) {
  const std::size_t tables = totals_.pieces.empty() ? 1 : totals_.piecesPerFold;
  if (countTables_.size() != tables) {
    countTables_.resize(tables);
    for (WideCounts& table : countTables_)
      table.Resize(static_cast<std::size_t>(dimension_));
  }
  ForEachPiece(fold, first, last, countReader_, countReaderLine_,
               [&](LineReader& reader, std::int64_t, std::int64_t lines, std::size_t m) {
                 CFoldCountPass pass(countTables_[m]);
                 return RunLinePass<std::int32_t>(reader, 0, lines, pass) == lines;
               });
}

void CFoldEvaluator::ScoreFold(std::int32_t fold, std::int64_t first, std::int64_t last) {
  ForEachPiece(fold, first, last, scoreReader_, scoreReaderLine_,
               [&](LineReader& reader, std::int64_t from, std::int64_t lines, std::size_t) {
                 const auto at = static_cast<std::size_t>(from - first);
                 ArraySink sink{scores_.data() + at, predicted_.data() + at, labels_.data() + at};
                 return ScoreLines(model_, reader, lines, sink) == lines;
               });
}

}  // namespace redfinch
