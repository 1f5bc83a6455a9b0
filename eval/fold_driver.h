// Cross-validation, on one process or on the ranks of a cluster, with contiguous or stratified
// folds: one driver for all. The dimension scan counts the file and (for contiguous folds) the
// folds it can keep (eval/fold_counts.h); a fold's model is the file's counts less the fold's own
// (eval/fold_model.h, with the absent sums of a sweep, eval/fold_sums.h), built at the features
// the fold's lines list, and each rank scores the lines of the fold that lie in its run.
//
// A fold's own counts: kept by the scan, or counted at its turn from its lines (contiguous folds,
// a thread for each piece), or counted by the pass that scored the fold before (stratified folds,
// whose lines lie all over the file, so that each fold takes one pass over the whole run). On a
// cluster, the first rank that holds lines of a fold leads it: the other holders send it their
// counts of the fold, it merges them, sums the fold's absent logs, and sends each holder the sums
// and the merged counts at that holder's features. A single process is the cluster of one rank,
// where nothing travels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "data/file_parts.h"
#include "data/line_reader.h"
#include "data/rank_lines.h"
#include "data/sparse_line.h"
#include "eval/auc.h"
#include "eval/fold_counts.h"
#include "eval/fold_model.h"
#include "eval/fold_plan.h"
#include "eval/fold_reading.h"
#include "eval/fold_sums.h"

namespace redfinch {

// What the scan of every rank's run gives the folds: the file's dimension (the same on every
// rank), the plan, and this rank's counts.
struct FoldScan {
  std::int64_t dimension = 1;
  FoldPlan plan;
  ScanCounts counts;
};

// How the lines are dealt to folds: contiguous runs of lines, or stratified by class with a seed.
struct FoldKind {
  std::int32_t folds = 10;
  bool stratified = false;
  std::uint64_t seed = 0;
};

// Reads this rank's run once (a thread for each part of its layout): the dimension of the whole
// file, the counts of the run, and (contiguous folds) its share of each fold the budget keeps.
// Every rank calls it.
FoldScan ScanForFolds(const RankLines& lines, FoldKind kind, Labels labels, ICluster& cluster);

// Evaluates the folds in order 0, 1, ..., each giving the AUC of training on the lines outside
// the fold and scoring the fold's lines, and stopping the run where training and scoring would.
// Contiguous folds are taken in groups: the group's counts are at hand (kept by the scan, or
// counted), one sweep over the features gives every fold of the group its absent sums, and then
// each fold builds its model and scores its lines. The next fold's model is built beside: with a
// second model's table, while this fold's lines are scored; with one, while its AUC is computed.
class CFoldDriver {
 public:
  // lines: this rank's run of the file; scan: of ScanForFolds (or made alike, for tests); labels:
  // how the file writes its classes.
  CFoldDriver(const RankLines& lines, FoldScan scan, Labels labels, ICluster& cluster);

  // The AUC of the fold (on the first rank), its curve's points to onPoint when given (given on
  // every rank or on none). Every rank calls it for folds 0, 1, ... in order.
  double Evaluate(std::int32_t fold, const RocPoints& onPoint = {});
  // The prior and the absent sums of the model of the fold evaluated last, and the scores of this
  // rank's lines of it in file order.
  double PositivePrior() const { return positivePrior_; }
  AbsentSums Sums() const { return sums_; }
  const std::vector<double>& Scores() const { return scores_; }

 private:
  // A fold whose model this rank builds: its counts (merged over its holders; on a holder that
  // does not lead the fold, at that holder's features alone) and its absent sums.
  struct Ready {
    std::int32_t fold = 0;
    CSparseCounts own;  // empty once the sweep turned it into training
    std::optional<TrainingCounts> training;
    AbsentSums sums;
  };
  // A holder of a fold that does not lead it, and its share of the fold's counts, on the leader.
  struct Partner {
    std::int32_t fold = 0;
    int rank = 0;
    CSparseCounts own;
  };

  // Fold 0's start: the checks of the first fold's training, the file's counts summed over the
  // ranks, and the counts of the contiguous folds that cross into a run sent to their leaders.
  void Start();
  void SumTotals();
  // Raises the refused lines that the training of fold 0 or 1 meets first.
  void RaiseFaults(std::int32_t fold);
  // The counts of folds travel to their leaders: this rank's own counts of a fold it does not
  // lead go to rank to (when to is not below 0), and as the leader of fold led it receives the
  // counts of the ranks from, kept as its partners'. Every rank calls it.
  void ExchangeCounts(int to, CSparseCounts own, std::int32_t led, const std::vector<int>& from);
  // On the fold's leader: the counts and sums of the folds from fold on that this rank leads, as
  // many at once as a sweep takes.
  void PrepareGroup(std::int32_t fold);
  // The leader of a fold held by several ranks sends each of them its sums and counts.
  void ShareFold(std::int32_t fold, const std::vector<int>& holders);
  // This rank's counts of fold: kept by the scan, counted now, or counted by the last pass.
  CSparseCounts OwnCounts(std::int32_t fold);
  CSparseCounts CountFold(std::int32_t fold);
  Ready* Find(std::int32_t fold);
  // Builds the model of ready's fold in model.
  void Build(CFoldWeights& model, const Ready& ready) const;
  // Builds the model of fold, which this rank has Ready, where ModelOf(fold) holds it; a build
  // that runs out of memory is left to the fold's turn, where it stops the run.
  void BuildBeside(std::int32_t fold);
  // The model that fold is scored with: with two, folds take turns.
  CFoldWeights& ModelOf(std::int32_t fold) { return models_[twoModels_ ? fold % 2 : 0]; }
  // The AUC of this rank's scored lines with every other rank's, on the first rank; with the model
  // of fold buildBeside (when not below 0) built meanwhile, on a thread of its own on one rank.
  double Auc(std::int32_t buildBeside, const RocPoints& onPoint);
  // Scores this rank's lines of a contiguous fold, running beside (when given) at the same time.
  void ScoreFold(std::int32_t fold, const std::function<void()>& beside);
  // One pass over the run's parts: scores the lines of stratified fold scoreFold with its model
  // into the arrays below, and returns this rank's counts of the lines of countFold.
  template <Labels kLabels>
  CSparseCounts StratifiedPass(std::int32_t scoreFold, std::int32_t countFold);
  CSparseCounts StratifiedPass(std::int32_t scoreFold, std::int32_t countFold);
  // Runs work(reader, first line, lines, piece) over the lines share of a contiguous fold, which
  // lie in this rank's run: in the pieces the scan placed, at once, or else by reader, which walks
  // the run and whose next line is readerLine; beside, when given, at the same time (after the
  // piece, when there is one). A share the file ends before stops the program.
  void ForEachPiece(
      std::int32_t fold, LineRange share, std::optional<LineReader>& reader,
      std::int64_t& readerLine,
      const std::function<bool(LineReader&, std::int64_t, std::int64_t, std::size_t)>& work,
      const std::function<void()>& beside = {});

  const RankLines& lines_;
  std::int64_t dimension_;
  FoldPlan plan_;
  ScanCounts counts_;
  Labels labels_;
  ICluster& cluster_;
  bool faultInFold0_ = false;  // on any rank
  std::size_t nextKept_ = 0;   // the first of counts_.keptFolds not used yet
  std::vector<Ready> ready_;
  std::vector<Partner> partners_;
  CSparseCounts passCounts_;  // stratified: this rank's counts of the fold to be evaluated next
  // The scores, predicted labels and labels of this rank's lines of the fold.
  std::vector<double> scores_;
  std::vector<std::int32_t> predicted_;
  std::vector<std::int32_t> trueLabels_;
  // The folds' models: one, or two that folds take turns in, so that the next fold's is built
  // while this fold's lines are scored.
  CFoldWeights models_[2];
  bool twoModels_ = false;
  std::int32_t prebuilt_ = -1;  // the fold whose model ModelOf(fold) already holds
  double positivePrior_ = 0.0;
  AbsentSums sums_;
  // The readers that walk the run when folds are read in one piece, and their next lines.
  std::optional<LineReader> countReader_;
  std::optional<LineReader> scoreReader_;
  std::int64_t countReaderLine_ = 0;
  std::int64_t scoreReaderLine_ = 0;
  PartReaders pieceReaders_;  // of the pieces, when the folds are read in pieces
};

}  // namespace redfinch
