// Cross-validation in two passes over the data, whatever the number of folds: the dimension scan
// counts the file and its folds (eval/fold_counts.h), and each fold then reads just its own lines
// once more to score them, with a model built from counts at the features those lines list
// (eval/fold_model.h). Both passes share the file among threads: the scan cuts the file into
// parts, and each fold is read in pieces of its lines at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "data/file_parts.h"
#include "data/line_reader.h"
#include "data/sparse_line.h"
#include "eval/auc.h"
#include "eval/fold_counts.h"
#include "eval/fold_model.h"
#include "eval/fold_sums.h"

namespace redfinch {

// The lines [first, last) read in one piece by reader, which walks the file and whose next line
// is readerLine: it skips to first, runs work(reader, first, last - first, 0), and is then at
// last. A file that ends before last stops the program with "Couldn't read file (<name>).".
void ReadInOnePiece(
    LineReader& reader, std::int64_t& readerLine, std::int64_t first, std::int64_t last,
    const InputFile& input,
    const std::function<bool(LineReader&, std::int64_t, std::int64_t, std::size_t)>& work);

// Runs work(reader, first line, lines, piece) at once, each piece with a reader of its own, over
// the pieces the scan placed for fold (pieces, perFold of them a fold: FileTotals::pieces) clipped
// to the lines share: within a run of the file, whose lines are runLines, a piece that starts
// before the run starts with it, and one that ends after it ends with it (for the whole file, a
// run of {0, -1} and every line). A piece whose start the scan did not reach stops the program
// with "Couldn't read file (<name>).". Piece m is read by the reader of place m of readers, which
// the pieces of one fold after another share. beside, when given, runs at the same time on a
// thread of its own.
void ReadInPieces(
    const std::vector<LineStart>& pieces, std::size_t perFold, std::int32_t fold, LineRange share,
    FilePart run, LineRange runLines, PartReaders& readers,
    const std::function<bool(LineReader&, std::int64_t, std::int64_t, std::size_t)>& work,
    const std::function<void()>& beside = {});

// Counts the lines reader gives next, up to lines of them, as a fold that the scan did not keep is
// counted at its turn: each line training takes into tally (sized to the dimension, and left empty
// again), and the features of a line it refuses listed with no counts, as the fold's scoring reads
// the model there. complete: whether the reader held that many lines. labels: how the file writes
// its classes.
CSparseCounts CountFoldLines(LineReader& reader, std::int64_t lines, std::int64_t dimension,
                             CFoldTally& tally, Labels labels, bool& complete);

// Evaluates the folds of one file in order 0, 1, ..., each giving the AUC of training on the
// lines outside the fold and scoring the fold's lines, and stopping the program where that would.
// Folds are taken in groups: the group's counts are at hand (kept by the scan, or counted), one
// sweep over the features gives every fold of the group its absent sums, and then each fold
// builds its model and scores its lines, a thread for each piece of its lines. The next fold's
// model is built beside: with a second model's table, while this fold's lines are scored; with
// one, while its AUC is computed.
class CFoldEvaluator {
 public:
  // Uses the totals of the file (ScanDimensionWithTotals), with the folds' counts and pieces;
  // labels: how the file writes its classes.
  CFoldEvaluator(InputFile input, std::int64_t lineCount, std::int64_t dimension,
                 std::int32_t folds, FileTotals totals, Labels labels = Labels::kMinusOneOne);

  // The AUC of the fold, its curve's points to onPoint when given; called for folds 0, 1, ... in
  // order.
  double Evaluate(std::int32_t fold, const RocPoints& onPoint = {});
  // The prior and the absent sums of the model of the fold evaluated last, and the scores of its
  // lines in file order.
  double PositivePrior() const { return positivePrior_; }
  AbsentSums Sums() const { return sums_; }
  const std::vector<double>& Scores() const { return scores_; }

 private:
  void Start();
  // The counts and sums of the group of folds that starts at fold.
  void PrepareGroup(std::int32_t fold);
  // The counts the scan kept for fold, if it did; for folds in increasing order.
  KeptFold* Kept(std::int32_t fold);
  // The counts of the fold's lines [first, last).
  template <Labels kLabels>
  CSparseCounts CountFold(std::int32_t fold, std::int64_t first, std::int64_t last);
  // Scores the lines [first, last) into the three arrays, running beside (when given) at the
  // same time.
  void ScoreFold(std::int32_t fold, std::int64_t first, std::int64_t last,
                 const std::function<void()>& beside);
  // Builds the model of fold, one of the group, where ModelOf(fold) holds it; a build that runs
  // out of memory is left to the fold's turn, where it stops the program.
  void BuildBeside(std::int32_t fold);
  // The model that fold is scored with: with two, folds take turns.
  CFoldWeights& ModelOf(std::int32_t fold) { return models_[twoModels_ ? fold % 2 : 0]; }
  // Runs work(reader, first line, line count, piece) for each piece of the fold's lines [first,
  // last): at once, each with its own reader, when the scan placed them, else one piece read by
  // reader, which walks the file. A piece that the file ends before stops the program. beside,
  // when given, runs at the same time (after the piece, when there is one piece).
  void ForEachPiece(
      std::int32_t fold, std::int64_t first, std::int64_t last, std::optional<LineReader>& reader,
      std::int64_t& readerLine,
      const std::function<bool(LineReader&, std::int64_t, std::int64_t, std::size_t)>& work,
      const std::function<void()>& beside = {});

  InputFile input_;
  std::int64_t lineCount_;
  std::int64_t dimension_;
  std::int32_t folds_;
  FileTotals totals_;
  Labels fileLabels_;
  std::size_t nextKept_ = 0;  // the first of totals_.keptFolds not used yet
  // The group of folds [groupFirst_, groupFirst_ + groupOwn_.size()): their counts and sums.
  std::int32_t groupFirst_ = 0;
  std::vector<CSparseCounts> groupOwn_;
  std::vector<AbsentSums> groupSums_;
  // The scores, predicted labels and labels of the fold's lines.
  std::vector<double> scores_;
  std::vector<std::int32_t> predicted_;
  std::vector<std::int32_t> labels_;
  // The folds' models: one, or two that folds take turns in, so that the next fold's is built
  // while this fold's lines are scored.
  CFoldWeights models_[2];
  bool twoModels_ = false;
  std::int32_t prebuilt_ = -1;  // the fold whose model ModelOf(fold) already holds
  double positivePrior_ = 0.0;
  AbsentSums sums_;
  // The readers that walk the file when the folds are read in one piece, and their next lines.
  std::optional<LineReader> countReader_;
  std::optional<LineReader> scoreReader_;
  std::int64_t countReaderLine_ = 0;
  std::int64_t scoreReaderLine_ = 0;
  // The readers of the pieces, when the folds are read in pieces.
  PartReaders pieceReaders_;
};

}  // namespace redfinch
