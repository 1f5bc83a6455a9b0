// Cross-validation on a cluster, on the single run's pieces: each rank counts its run of the file
// once (the file's counts and, sparsely, its share of every fold it holds), the file's counts are
// summed over the ranks once, and a fold's own counts are merged among the ranks that hold its
// lines, where the first of them sums the fold's absent logs for all. Each holder then builds the
// fold's model at the features its own lines list and scores them. What travels is the file's
// counts once (8 bytes a feature), and a fold's sparse counts where the fold crosses from one run
// into the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "data/data_scan.h"
#include "data/file_parts.h"
#include "data/line_reader.h"
#include "data/rank_lines.h"
#include "data/sparse_line.h"
#include "eval/fold_counts.h"
#include "eval/fold_model.h"
#include "eval/fold_sums.h"
#include "eval/predictions.h"
#include "eval/sparse_counts.h"

namespace redfinch {

class CClusterFolds {
 public:
  // labels: how the file writes its classes.
  CClusterFolds(const RankLines& lines, std::int32_t folds, Labels labels, ICluster& cluster);

  // Reads this rank's run once: the dimension of the whole file, which every rank gets, and the
  // counts of the run and of its share of each fold. Every rank calls it.
  std::int64_t Scan();

  // The scores of this rank's lines of fold (none when it holds none), by the model of training on
  // every line outside the fold. Every rank calls it for folds 0, 1, ... in order; the run stops
  // where a single process's cross-validation stops.
  std::unique_ptr<CPredictions> Score(std::int32_t fold);

 private:
  // A fold this rank builds: its counts (merged over its holders; on a holder that does not lead
  // the fold, at that holder's features alone) and its absent sums.
  struct Ready {
    std::int32_t fold = 0;
    CSparseCounts own;
    AbsentSums sums;
  };
  // A holder of this rank's last fold that does not lead it, and its share of the fold's counts.
  struct Partner {
    int rank = 0;
    CSparseCounts own;
  };

  LineRange FoldLines(std::int32_t fold) const;
  LineRange Run() const { return runs_[static_cast<std::size_t>(cluster_.Rank())]; }
  std::vector<int> Holders(std::int32_t fold) const;
  bool Leads(std::int32_t fold) const;

  // Fold 0's start: the checks of the single run's first fold, the file's counts summed, and the
  // shares of the folds that cross into a run sent to the rank that leads them.
  void Start();
  void SumTotals();
  void GatherEdgeShares();
  // On the fold's leader: the counts and sums of the folds from fold on that this rank leads, as
  // many at once as a sweep takes.
  void PrepareGroup(std::int32_t fold);
  // The leader of a fold held by several ranks sends each of them its sums and counts.
  void ShareFold(std::int32_t fold, const std::vector<int>& holders);
  // This rank's counts of fold: kept by the scan, or counted now.
  CSparseCounts OwnCounts(std::int32_t fold);
  KeptFold* Kept(std::int32_t fold);
  Ready* Find(std::int32_t fold);
  // Runs work(reader, first line, lines, piece) over the lines share of the fold, which lie in this
  // rank's run: in the pieces the scan placed, at once, or else by reader, which walks the run
  // and whose next line is readerLine. A share the file ends before stops the program.
  template <typename Work>
  void ForEachPiece(std::int32_t fold, LineRange share, std::optional<LineReader>& reader,
                    std::int64_t& readerLine, Work&& work);

  const RankLines& lines_;
  std::int32_t folds_;
  Labels labels_;
  ICluster& cluster_;
  std::int64_t dimension_ = 1;
  std::vector<LineRange> runs_;  // of every rank
  FileTotals totals_;
  bool faultInFold0_ = false;  // on any rank
  std::size_t nextKept_ = 0;
  std::vector<Ready> ready_;
  std::int32_t partnersFold_ = -1;
  std::vector<Partner> partners_;
  CFoldWeights model_;
  std::optional<LineReader> countReader_;
  std::optional<LineReader> scoreReader_;
  PartReaders pieceReaders_;  // of the pieces, when the folds are read in pieces
  std::int64_t countReaderLine_ = 0;
  std::int64_t scoreReaderLine_ = 0;
};

}  // namespace redfinch
