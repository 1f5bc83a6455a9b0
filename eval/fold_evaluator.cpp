#include "eval/fold_evaluator.h"

#include <algorithm>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "data/file_parts.h"
#include "data/input_file.h"
#include "data/line_pass.h"
#include "eval/line_scorer.h"
#include "eval/predictions.h"
#include "model/classifier.h"
#include "output/fatal_error.h"

namespace redfinch {

namespace {

// The largest second model's table whose fresh pages the folds win back (4 million features).
constexpr std::uint64_t kMostSecondModelBytes = std::uint64_t{16} << 20;

}  // namespace

CFoldEvaluator::CFoldEvaluator(InputFile input, std::int64_t lineCount, std::int64_t dimension,
                               std::int32_t folds, FileTotals totals, Labels labels)
    : input_(std::move(input)),
      lineCount_(lineCount),
      dimension_(dimension),
      folds_(folds),
      totals_(std::move(totals)),
      fileLabels_(labels),
      pieceReaders_(input_) {}

// Fold 0 starts where its training pass would: the file opens and the model must fit.
void CFoldEvaluator::Start() {
  countReader_.emplace(input_);
  scoreReader_.emplace(input_);
  if (!countReader_->IsOpen() || !scoreReader_->IsOpen()) FatalError(kFileNotFound);
  const std::size_t tables = totals_.pieces.empty() ? 1 : totals_.piecesPerFold;
  CheckFeatureTablesFit(dimension_, FoldBytesPerFeature(tables));
  if (totals_.countsDropped) throw std::bad_alloc();
  const std::size_t d = static_cast<std::size_t>(dimension_);
  if (totals_.counts.size() != d) totals_.counts.Resize(d);
  // With every fold's counts kept, no fold counts its lines: the scan's table, all zero, becomes
  // the model's.
  const bool everyFoldKept = totals_.keptFolds.size() == static_cast<std::size_t>(folds_);
  if (everyFoldKept && !totals_.tallies.empty()) {
    models_[0].ReuseTable(totals_.tallies.front().ReleaseTable());
  }
  totals_.tallies.resize(tables);
  // A second model's table lets the next fold's model be built while this fold's lines are
  // scored, which fills the time that the threads of small folds spend waiting for one another.
  // Its pages are fresh, and on a large dimension they cost more than that saves.
  const std::uint64_t secondTable = (d + 1) * sizeof(std::uint32_t);
  twoModels_ = everyFoldKept && !totals_.pieces.empty() && secondTable <= kMostSecondModelBytes &&
               d * FoldBytesPerFeature(tables) + secondTable <= MemoryWithinReach();
}

double CFoldEvaluator::Evaluate(std::int32_t fold, const RocPoints& onPoint) {
  if (fold == 0) Start();
  // Fold 0 trains on every line after it, fold 1 on every line of fold 0: between them they meet
  // every refused line, so later folds find none.
  if (fold == 0 && totals_.firstFaultOutsideFold0) {
    totals_.firstFaultOutsideFold0->Raise(dimension_, fileLabels_);
  }
  if (fold == 1 && totals_.firstFaultInFold0) {
    totals_.firstFaultInFold0->Raise(dimension_, fileLabels_);
  }

  if (fold < groupFirst_ || static_cast<std::size_t>(fold - groupFirst_) >= groupOwn_.size()) {
    PrepareGroup(fold);
  }
  const auto inGroup = static_cast<std::size_t>(fold - groupFirst_);
  const std::int64_t first = FoldStart(lineCount_, folds_, fold);
  const std::int64_t last = FoldStart(lineCount_, folds_, fold + 1);
  CFoldWeights& model = ModelOf(fold);
  if (prebuilt_ != fold) {
    model.Build(totals_.counts, groupOwn_[inGroup], lineCount_, groupSums_[inGroup]);
  }
  prebuilt_ = -1;
  groupOwn_[inGroup] = CSparseCounts{};  // needed no more
  positivePrior_ = model.PositivePrior();
  sums_ = model.Sums();

  const std::size_t n = static_cast<std::size_t>(last - first);
  scores_.resize(n);
  predicted_.resize(n);
  labels_.resize(n);
  // A fold 0 with a refused line goes alone in its group: fold 1 stops the run at its start.
  const bool nextInGroup = inGroup + 1 < groupOwn_.size();
  const bool buildWhileScoring = twoModels_ && nextInGroup;
  ScoreFold(fold, first, last,
            buildWhileScoring ? std::function<void()>([&] { BuildBeside(fold + 1); })
                              : std::function<void()>{});
  CPredictions predictions(std::move(scores_), std::move(predicted_), std::move(labels_));
  // The AUC takes one thread: the next fold's model is built beside it when the group holds its
  // counts (and no fault stops that fold first), as this fold's scoring is done with the model.
  // A fold of one class, or a curve whose file fails, stops the run once the build is done.
  const bool buildNext =
      !buildWhileScoring && nextInGroup && !(fold == 0 && totals_.firstFaultInFold0);
  double auc = 0.0;
  RunParts(buildNext ? 2 : 1, [&](std::size_t j) {
    if (j == 0) {
      auc = predictions.ComputeAuc(onPoint);
      return;
    }
    BuildBeside(fold + 1);
  });
  // The arrays serve the next fold, which so needs no fresh memory for them.
  scores_ = std::move(predictions.scores);
  predicted_ = std::move(predictions.predictedLabels);
  labels_ = std::move(predictions.trueLabels);
  return auc;
}

void CFoldEvaluator::PrepareGroup(std::int32_t fold) {
  // A group fills the lanes of a sweep on each thread; a fold 0 with a refused line stops the run
  // in fold 1, so then it goes alone.
  const std::int32_t most =
      fold == 0 && totals_.firstFaultInFold0 ? 1 : static_cast<std::int32_t>(kSweepLanes * 2);
  // The counts of folds that were not kept may take the scan's budget.
  const std::uint64_t budget =
      kFoldCountBudget + kFoldCountBudgetPerFeature * static_cast<std::uint64_t>(dimension_);
  std::uint64_t counted = 0;
  groupOwn_.clear();
  groupFirst_ = fold;
  for (std::int32_t i = fold; i < folds_ && i - fold < most; ++i) {
    if (KeptFold* kept = Kept(i)) {
      groupOwn_.push_back(std::move(kept->own));
      continue;
    }
    if (i > fold && counted > budget) break;
    const std::int64_t first = FoldStart(lineCount_, folds_, i);
    const std::int64_t last = FoldStart(lineCount_, folds_, i + 1);
    groupOwn_.push_back(fileLabels_ == Labels::kZeroOne
                            ? CountFold<Labels::kZeroOne>(i, first, last)
                            : CountFold<Labels::kMinusOneOne>(i, first, last));
    counted += groupOwn_.back().Bytes();
  }
  std::vector<SweptFold> swept;
  for (CSparseCounts& own : groupOwn_) {
    swept.push_back({&own, totals_.counts.positiveLines - own.positiveLines,
                     totals_.counts.negativeLines - own.negativeLines, &own});
  }
  groupSums_ = SumAbsentLogs(totals_.counts, swept);
}

void CFoldEvaluator::BuildBeside(std::int32_t fold) {
  const auto inGroup = static_cast<std::size_t>(fold - groupFirst_);
  try {
    ModelOf(fold).Build(totals_.counts, groupOwn_[inGroup], lineCount_, groupSums_[inGroup]);
    prebuilt_ = fold;
  } catch (const std::bad_alloc&) {
    // The fold builds it at its turn, and fails there.
  }
}

KeptFold* CFoldEvaluator::Kept(std::int32_t fold) {
  std::vector<KeptFold>& kept = totals_.keptFolds;
  while (nextKept_ < kept.size() && kept[nextKept_].fold < fold)
    ++nextKept_;
  return nextKept_ < kept.size() && kept[nextKept_].fold == fold ? &kept[nextKept_] : nullptr;
}

namespace {

// The line engine's pass that counts a fold at its turn. A line that training refuses is in no
// count, so it must not come off the totals either; its features are noted, as the fold's scoring
// reads the model there. Labels read as kFileLabels says.
template <Labels kFileLabels>
class CFoldCountPass {
 public:
  static constexpr Labels kLabels = kFileLabels;

  CFoldCountPass(CFoldTally& tally, std::int64_t dimension)
      : tally_(tally), dimension_(dimension) {}

  template <typename Flush>
  bool Wants(std::int64_t, std::string_view, Flush&) noexcept {
    widest_ = 0;
    return true;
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
  bool CountsOnce(const ParsedLine<std::int32_t>&) const noexcept { return true; }
  void Use(const ParsedLine<std::int32_t>& line) {
    tally_.Count(line.label, line.slots, line.count);
  }

 private:
  CFoldTally& tally_;
  std::int64_t dimension_;
  std::uint32_t widest_ = 0;  // of the line being parsed, a negative index above all
};

}  // namespace

CSparseCounts CountFoldLines(LineReader& reader, std::int64_t lines, std::int64_t dimension,
                             CFoldTally& tally, Labels labels, bool& complete) {
  const auto count = [&](auto pass) {
    complete = RunLinePass<std::int32_t>(reader, 0, lines, pass) == lines;
    return tally.Take();
  };
  if (labels == Labels::kZeroOne) return count(CFoldCountPass<Labels::kZeroOne>(tally, dimension));
  return count(CFoldCountPass<Labels::kMinusOneOne>(tally, dimension));
}

void ReadInOnePiece(
    LineReader& reader, std::int64_t& readerLine, std::int64_t first, std::int64_t last,
    const InputFile& input,
    const std::function<bool(LineReader&, std::int64_t, std::int64_t, std::size_t)>& work) {
  std::string_view line;
  bool complete = true;
  for (; readerLine < first && complete; ++readerLine)
    complete = reader.Next(line);
  complete = complete && work(reader, first, last - first, 0);
  if (!complete) FatalError(CouldntReadFile(input.shownName));
  readerLine = last;
}

void ReadInPieces(
    const std::vector<LineStart>& pieces, std::size_t perFold, std::int32_t fold, LineRange share,
    FilePart run, LineRange runLines, PartReaders& readers,
    const std::function<bool(LineReader&, std::int64_t, std::int64_t, std::size_t)>& work,
    const std::function<void()>& beside) {
  const LineStart* const starts = pieces.data() + static_cast<std::size_t>(fold) * perFold;
  std::vector<char> complete(perFold, 1);
  readers.MakePlaces(perFold);
  RunParts(perFold + (beside ? 1 : 0), [&](std::size_t m) {
    if (m == perFold) {
      beside();
      return;
    }
    const LineStart& from = starts[m];
    const LineStart& to = starts[m + 1];
    const std::int64_t first = std::max(from.line, share.first);
    const std::int64_t last = std::min(to.line, share.last);
    if (first >= last) return;
    // The piece ends where the next one starts, or runs on when that start was not reached.
    const std::int64_t begin = from.line < runLines.first ? run.begin : from.offset;
    const std::int64_t end = to.line < runLines.last ? to.offset : run.end;
    if (begin < 0) {
      complete[m] = 0;
      return;
    }
    LineReader pieceReader = readers.Open(m, FilePart{begin, end});
    complete[m] = work(pieceReader, first, last - first, m) ? 1 : 0;
    readers.Keep(m, std::move(pieceReader));
  });
  if (std::find(complete.begin(), complete.end(), 0) != complete.end()) {
    FatalError(CouldntReadFile(readers.Input().shownName));
  }
}

void CFoldEvaluator::ForEachPiece(
    std::int32_t fold, std::int64_t first, std::int64_t last, std::optional<LineReader>& reader,
    std::int64_t& readerLine,
    const std::function<bool(LineReader&, std::int64_t, std::int64_t, std::size_t)>& work,
    const std::function<void()>& beside) {
  const std::vector<LineStart>& pieces = totals_.pieces;
  if (pieces.empty()) {
    ReadInOnePiece(*reader, readerLine, first, last, input_, work);
    if (beside) beside();
    return;
  }
  ReadInPieces(pieces, totals_.piecesPerFold, fold, {first, last}, FilePart{}, {0, lineCount_},
               pieceReaders_, work, beside);
}

template <Labels kLabels>
CSparseCounts CFoldEvaluator::CountFold(std::int32_t fold, std::int64_t first, std::int64_t last) {
  if (first == last) return CSparseCounts{};
  std::vector<CFoldTally>& tallies = totals_.tallies;
  for (CFoldTally& tally : tallies) {
    if (tally.size() < static_cast<std::size_t>(dimension_)) {
      tally.Resize(static_cast<std::size_t>(dimension_));
    }
  }
  std::vector<CSparseCounts> pieces(tallies.size());
  ForEachPiece(fold, first, last, countReader_, countReaderLine_,
               [&](LineReader& reader, std::int64_t, std::int64_t lines, std::size_t m) {
                 bool complete = false;
                 pieces[m] =
                     CountFoldLines(reader, lines, dimension_, tallies[m], kLabels, complete);
                 return complete;
               });
  return MergePieces(pieces);
}

void CFoldEvaluator::ScoreFold(std::int32_t fold, std::int64_t first, std::int64_t last,
                               const std::function<void()>& beside) {
  const CFoldWeights& model = ModelOf(fold);
  ForEachPiece(
      fold, first, last, scoreReader_, scoreReaderLine_,
      [&](LineReader& reader, std::int64_t from, std::int64_t lines, std::size_t) {
        const auto at = static_cast<std::size_t>(from - first);
        ArraySink sink{scores_.data() + at, predicted_.data() + at, labels_.data() + at};
        return ScoreLines(model, reader, lines, sink) == lines;
      },
      beside);
}

}  // namespace redfinch
