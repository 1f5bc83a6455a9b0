#include "eval/cross_validation.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "data/data_scan.h"
#include "data/sparse_line.h"
#include "eval/predictions.h"
#include "output/fatal_error.h"
#include "output/number_format.h"
#include "output/tee_log.h"

namespace redfinch {

std::int64_t FoldStart(std::int64_t lineCount, std::int32_t folds, std::int32_t fold) {
  if (fold >= folds) return lineCount;
  const double foldSize = static_cast<double>(lineCount) / static_cast<double>(folds);
  return static_cast<std::int64_t>(std::floor(static_cast<double>(fold) * foldSize));
}

double EvaluateFold(const std::string& fileName, std::int64_t lineCount, std::int64_t dimension,
                    std::int32_t folds, std::int32_t fold) {
  const LineRange held{FoldStart(lineCount, folds, fold), FoldStart(lineCount, folds, fold + 1)};
  CSparrowhawk classifier;
  classifier.TrainOnRange(fileName, lineCount, dimension, {0, lineCount}, held);
  const std::unique_ptr<CPredictions> predictions = PredictRange(classifier, fileName, held);
  return predictions->ComputeAuc();
}

CFoldEvaluator::CFoldEvaluator(std::string fileName, std::int64_t lineCount, std::int64_t dimension,
                               std::int32_t folds)
    : fileName_(std::move(fileName)), lineCount_(lineCount), dimension_(dimension), folds_(folds) {}

CFoldEvaluator::CFoldEvaluator(std::string fileName, std::int64_t lineCount, std::int64_t dimension,
                               std::int32_t folds, FileTotals totals)
    : CFoldEvaluator(std::move(fileName), lineCount, dimension, folds) {
  totals_ = std::move(totals);
}

// Fold 0 starts where its training pass would: the file opens, the model must fit, and only then
// are the counts made.
void CFoldEvaluator::Start() {
  countReader_.emplace(fileName_);
  scoreReader_.emplace(fileName_);
  if (!countReader_->IsOpen() || !scoreReader_->IsOpen()) FatalError("File not found ...");
  CheckModelFitsInMemory(dimension_, kFoldCountBytesPerFeature);
  if (!totals_) {
    totals_ = CountFileTotals(fileName_, lineCount_, dimension_, FoldStart(lineCount_, folds_, 1));
  }
  if (totals_->countsDropped) throw std::bad_alloc();
  const std::size_t d = static_cast<std::size_t>(dimension_);
  if (totals_->counts.features.size() != d) totals_->counts.features.Resize(d);
}

double CFoldEvaluator::Evaluate(std::int32_t fold) {
  if (fold == 0) Start();
  // Fold 0 trains on every line after it, fold 1 on every line of fold 0: between them they meet
  // every refused line, so later folds find none.
  if (fold == 0 && totals_->firstFaultOutsideFold0) {
    totals_->firstFaultOutsideFold0->Raise(dimension_);
  }
  if (fold == 1 && totals_->firstFaultInFold0) totals_->firstFaultInFold0->Raise(dimension_);

  const std::int64_t first = FoldStart(lineCount_, folds_, fold);
  const std::int64_t last = FoldStart(lineCount_, folds_, fold + 1);
  if (prebuilt_ == fold) {
    std::swap(model_, nextModel_);
  } else if (KeptFold* kept = Kept(fold)) {
    model_.Build(totals_->counts, kept->counts, lineCount_);
    kept->counts = FoldCounts{};  // needed no more
  } else {
    CountFold(fold, first, last);
    model_.Build(totals_->counts, countTables_, lineCount_);
  }
  prebuilt_ = -1;

  const std::size_t n = static_cast<std::size_t>(last - first);
  scores_.resize(n);
  predicted_.resize(n);
  labels_.resize(n);
  ScoreFold(fold, first, last, scores_, predicted_, labels_);
  CPredictions predictions(std::move(scores_), std::move(predicted_), std::move(labels_));
  // The AUC takes one thread: the next fold's model is built beside it when its counts are kept
  // (and no fault stops that fold first). A fold of one class stops the program in ComputeAuc, so
  // then nothing runs beside it: the program never exits under a running thread.
  const std::int64_t positives = predictions.truePositives + predictions.falseNegatives;
  const bool bothClasses = positives > 0 && positives < predictions.count;
  KeptFold* const next =
      bothClasses && fold + 1 < folds_ && !(fold == 0 && totals_->firstFaultInFold0)
          ? Kept(fold + 1)
          : nullptr;
  double auc = 0.0;
  RunParts(next != nullptr ? 2 : 1, [&](std::size_t j) {
    if (j == 0) {
      auc = predictions.ComputeAuc();
      return;
    }
    try {
      nextModel_.Build(totals_->counts, next->counts, lineCount_);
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
  std::vector<KeptFold>& kept = totals_->keptFolds;
  while (nextKept_ < kept.size() && kept[nextKept_].fold < fold)
    ++nextKept_;
  return nextKept_ < kept.size() && kept[nextKept_].fold == fold ? &kept[nextKept_] : nullptr;
}

namespace {

// The next line of reader, or false at the end of the file, with room for its indices.
bool NextLine(LineReader& reader, std::string_view& line, std::vector<std::int32_t>& indices) {
  if (!reader.Next(line)) return false;
  RoomForIndices(line, indices);
  return true;
}

// Whether every index lies in 0 .. size-1: one unsigned maximum for the whole line.
bool AllBelowSize(const std::int32_t* indices, std::size_t count, std::size_t size) {
  std::uint32_t largest = 0;
  for (std::size_t k = 0; k < count; ++k)
    largest = std::max(largest, static_cast<std::uint32_t>(indices[k]));
  return count == 0 || largest < size;
}

// Scores the next count lines of reader into scores, predicted and labels; false when the file
// ends first. A line is scored while the next one is parsed: the weights its indices need were
// asked for during its own parse and have arrived by then.
template <typename Weights>
bool ScoreLines(LineReader& reader, std::size_t count, const Weights& weights, double* scores,
                std::int32_t* predicted, std::int32_t* labels) {
  std::vector<std::int32_t> parsed;
  std::vector<std::int32_t> pending;
  std::size_t pendingCount = 0;
  std::string_view line;
  for (std::size_t j = 0; j < count; ++j) {
    if (!NextLine(reader, line, parsed)) return false;
    std::int32_t* out = parsed.data();
    labels[j] = ParseDataLine<true>(line, [&](std::int32_t index) {
      weights.Prefetch(index);
      *out++ = index;
    });
    if (j > 0) weights.Predict(pending.data(), pendingCount, predicted[j - 1], scores[j - 1]);
    pendingCount = static_cast<std::size_t>(out - parsed.data());
    std::swap(parsed, pending);
  }
  if (count > 0) {
    weights.Predict(pending.data(), pendingCount, predicted[count - 1], scores[count - 1]);
  }
  return true;
}

}  // namespace

void CFoldEvaluator::ForEachPiece(
    std::int32_t fold, std::int64_t first, std::int64_t last, std::optional<LineReader>& reader,
    std::int64_t& readerLine,
    const std::function<bool(LineReader&, std::int64_t, std::int64_t, std::size_t)>& work) {
  const std::vector<LineStart>& pieces = totals_->pieces;
  if (pieces.empty()) {
    std::string_view line;
    bool complete = true;
    for (; readerLine < first && complete; ++readerLine)
      complete = reader->Next(line);
    complete = complete && work(*reader, first, last - first, 0);
    if (!complete) FatalError("Couldn't read file (" + fileName_ + ").");
    readerLine = last;
    return;
  }
  const std::size_t count = totals_->piecesPerFold;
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
    LineReader pieceReader(fileName_, FilePart{from.offset, to.offset});
    complete[m] = pieceReader.IsOpen() && work(pieceReader, from.line, to.line - from.line, m);
  });
  if (std::find(complete.begin(), complete.end(), 0) != complete.end()) {
    FatalError("Couldn't read file (" + fileName_ + ").");
  }
}

void CFoldEvaluator::CountFold(std::int32_t fold, std::int64_t first, std::int64_t last) {
  const std::size_t tables = totals_->pieces.empty() ? 1 : totals_->piecesPerFold;
  if (countTables_.size() != tables) {
    countTables_.resize(tables);
    for (LineCounts& table : countTables_)
      table.features.Resize(static_cast<std::size_t>(dimension_));
  }
  ForEachPiece(fold, first, last, countReader_, countReaderLine_,
               [&](LineReader& reader, std::int64_t, std::int64_t lines, std::size_t m) {
                 LineCounts& counts = countTables_[m];
                 const std::size_t size = counts.features.size();
                 std::vector<std::int32_t> indices;
                 std::string_view line;
                 for (std::int64_t n = 0; n < lines; ++n) {
                   if (!NextLine(reader, line, indices)) return false;
                   std::int32_t* out = indices.data();
                   const std::int32_t label = ParseDataLine<true>(line, [&](std::int32_t index) {
                     counts.Prefetch(index);
                     *out++ = index;
                   });
                   const std::size_t count = static_cast<std::size_t>(out - indices.data());
                   // A refused line is in no count, so it must not come off the totals either.
                   if ((label == 1 || label == -1) && AllBelowSize(indices.data(), count, size)) {
                     counts.Add(label, indices.data(), count);
                   }
                 }
                 return true;
               });
}

void CFoldEvaluator::ScoreFold(std::int32_t fold, std::int64_t first, std::int64_t last,
                               std::vector<double>& scores, std::vector<std::int32_t>& predicted,
                               std::vector<std::int32_t>& labels) {
  ForEachPiece(fold, first, last, scoreReader_, scoreReaderLine_,
               [&](LineReader& reader, std::int64_t from, std::int64_t lines, std::size_t) {
                 const auto at = static_cast<std::size_t>(from - first);
                 return model_.Visit([&](const auto& weights) {
                   return ScoreLines(reader, static_cast<std::size_t>(lines), weights,
                                     scores.data() + at, predicted.data() + at, labels.data() + at);
                 });
               });
}

}  // namespace redfinch
