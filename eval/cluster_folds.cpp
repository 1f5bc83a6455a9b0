/*
 * Scores each fold of a cross-validation whose lines are spread over ranks, building the fold's
 * model from the whole file's counts and the fold's own. Scan comes first and fixes the dimension
 * and every rank's run. Then every rank calls Score for folds 0, 1, 2 and so on, in rising order:
 * fold 0 sums the totals, and the cursor over the kept folds only moves forward. A fold that spans
 * several runs has one leading rank, which merges its holders' counts and sends each of the others
 * what it needs; each holder then scores its own lines.
 */
#include "eval/cluster_folds.h"

#include <algorithm>
#include <new>
#include <utility>

#include "data/file_parts.h"
#include "data/input_file.h"
#include "eval/fold_evaluator.h"
#include "eval/line_scorer.h"
#include "eval/rank_folds.h"
#include "model/classifier.h"
#include "output/fatal_error.h"

namespace redfinch {

CClusterFolds::CClusterFolds(const RankLines& lines, std::int32_t folds, Labels labels,
                             ICluster& cluster)
    : lines_(lines),
      folds_(folds),
      labels_(labels),
      cluster_(cluster),
      pieceReaders_(lines.input) {}

std::int64_t CClusterFolds::Scan() {
  ScannedFile scanned;
  cluster_.Step([&] {
    // The run's lines are numbered in the file, so that they fall in the file's folds; the file's
    // line count also sets the first rank's progress lines, against the whole file.
    FileLayout layout = lines_.layout;
    for (std::int64_t& first : layout.firstLines)
      first += lines_.firstLine;
    layout.lineCount = lines_.lineCount;
    ScanSettings settings;
    settings.piecesPerFold = layout.parts.size();
    settings.labels = labels_;
    scanned = ScanDimensionWithTotals(lines_.input, layout, folds_, settings);
  });
  // A rank has seen only the features of its own lines, so the dimension is the largest that any
  // rank found.
  dimension_ = cluster_.Max(scanned.dimension);
  totals_ = std::move(scanned.totals);
  const std::vector<std::int64_t> runs = cluster_.GatherEverywhere(
      std::vector<std::int64_t>{lines_.firstLine, lines_.layout.lineCount});
  // The gathered list holds a first line and a line count for each rank: 0, 40, 40, 60 becomes the
  // runs [0, 40) and [40, 100).
  for (std::size_t r = 0; r + 1 < runs.size(); r += 2)
    runs_.push_back({runs[r], runs[r] + runs[r + 1]});
  const LineRange run = Run();
  countReaderLine_ = run.first;
  scoreReaderLine_ = run.first;
  return dimension_;
}

LineRange CClusterFolds::FoldLines(std::int32_t fold) const {
  return {FoldStart(lines_.lineCount, folds_, fold), FoldStart(lines_.lineCount, folds_, fold + 1)};
}

std::vector<int> CClusterFolds::Holders(std::int32_t fold) const {
  return HoldersOf(FoldLines(fold), runs_);
}

// The holder at the front of the list leads the fold. A fold without holders has no leader, and
// front() must not be called on its empty list.
bool CClusterFolds::Leads(std::int32_t fold) const {
  const std::vector<int> holders = Holders(fold);
  return !holders.empty() && holders.front() == cluster_.Rank();
}

// Returns predictions for this rank's share of the fold alone, which may be empty. A rank that
// holds none of the fold still has to call it, to take part in the cluster steps and exchanges.
std::unique_ptr<CPredictions> CClusterFolds::Score(std::int32_t fold) {
  if (fold == 0) Start();
  // Fold 0 trains on every line after it, fold 1 on every line of fold 0: between them they meet
  // every refused line. Each rank knows the first of its own; the lowest rank's is the file's.
  if (fold == 1) {
    cluster_.Step([&] {
      if (totals_.firstFaultInFold0) totals_.firstFaultInFold0->Raise(dimension_, labels_);
    });
  }
  const std::vector<int> holders = Holders(fold);
  const bool holds = std::find(holders.begin(), holders.end(), cluster_.Rank()) != holders.end();
  cluster_.Step([&] {
    // An earlier call may have prepared this fold as part of its group; only a leader that finds
    // nothing ready starts a new group.
    if (holds && holders.front() == cluster_.Rank() && Find(fold) == nullptr) PrepareGroup(fold);
  });
  if (holders.size() > 1) ShareFold(fold, holders);
  std::unique_ptr<CPredictions> predictions;
  cluster_.Step([&] {
    const LineRange share = ShareOf(FoldLines(fold), Run());
    const auto n = static_cast<std::size_t>(share.last - share.first);
    std::vector<double> scores(n);
    std::vector<std::int32_t> predicted(n);
    std::vector<std::int32_t> labels(n);
    if (holds) {
      // Find can't give null here: the leader prepared the fold above, and any other holder got it
      // in ShareFold.
      Ready& ready = *Find(fold);
      model_.Build(totals_.counts, ready.own, lines_.lineCount, ready.sums);
      ready.own = CSparseCounts{};  // needed no more
      ForEachPiece(fold, share, scoreReader_, scoreReaderLine_,
                   [&](LineReader& reader, std::int64_t from, std::int64_t count, std::size_t) {
                     // Each piece writes from its own offset in the share, so the pieces fill
                     // separate stretches of the three arrays, in line order.
                     const auto at = static_cast<std::size_t>(from - share.first);
                     ArraySink sink{scores.data() + at, predicted.data() + at, labels.data() + at};
                     return ScoreLines(model_, reader, count, sink) == count;
                   });
    }
    predictions =
        std::make_unique<CPredictions>(std::move(scores), std::move(predicted), std::move(labels));
  });
  return predictions;
}

void CClusterFolds::Start() {
  cluster_.Step([&] {
    const std::size_t tables = totals_.pieces.empty() ? 1 : totals_.piecesPerFold;
    CheckFeatureTablesFit(dimension_, FoldBytesPerFeature(tables));
    if (totals_.countsDropped) throw std::bad_alloc();
    const auto d = static_cast<std::size_t>(dimension_);
    // The scan sized the counts by this rank's own lines. The element-by-element sum in SumTotals
    // needs the same length on every rank, so shorter tables grow to the common dimension.
    if (totals_.counts.size() != d) totals_.counts.Resize(d);
    totals_.tallies.resize(tables);
    if (totals_.pieces.empty()) {
      // The folds are read one after another by a reader that walks the run.
      countReader_.emplace(lines_.input, lines_.run);
      scoreReader_.emplace(lines_.input, lines_.run);
      if (!countReader_->IsOpen() || !scoreReader_->IsOpen()) FatalError(kFileNotFound);
    }
  });
  // Every rank learns of a refused line in fold 0, even if another rank holds it, because
  // PrepareGroup sizes its first group by this.
  faultInFold0_ = cluster_.Max(totals_.firstFaultInFold0 ? 1 : 0) > 0;
  cluster_.Step([&] {
    if (totals_.firstFaultOutsideFold0) {
      totals_.firstFaultOutsideFold0->Raise(dimension_, labels_);
    }
  });
  SumTotals();
  GatherEdgeShares();
}

// Replaces each rank's counts with the whole file's, on every rank, since each builds models
// itself. Counts too large for the summed pairs are taken out into wide before the reduction
// overwrites the pairs, and are put right at the end.
void CClusterFolds::SumTotals() {
  TotalCounts& counts = totals_.counts;
  std::vector<WideCount> wide;
  cluster_.Step([&] {
    auto exact = counts.Counts();
    TakeForSum(exact, 0, counts.size(), cluster_.Size(), counts.Pairs(), wide);
  });
  wide = cluster_.GatherEverywhere(wide);
  std::int64_t classLines[2] = {counts.positiveLines, counts.negativeLines};
  cluster_.SumEverywhere(classLines, 2);
  cluster_.SumEverywhere(&counts.Pairs()->positive, 2 * counts.size());
  cluster_.Step([&] { MendSummedCounts(counts, std::move(wide), classLines[0], classLines[1]); });
}

void CClusterFolds::GatherEdgeShares() {
  // Only the first fold of a run can start in an earlier run, and only the last can go on into a
  // later one: every other fold lies in one run, whose rank leads it alone.
  const LineRange run = Run();
  std::vector<Parcel> outgoing;
  std::vector<Parcel> incoming;
  std::int32_t first = -1;
  if (run.first < run.last) {
    first = FoldOf(run.first, lines_.lineCount, folds_);
    const std::int32_t last = FoldOf(run.last - 1, lines_.lineCount, folds_);
    const std::vector<int> firstHolders = Holders(first);
    if (firstHolders.front() != cluster_.Rank()) outgoing.push_back({firstHolders.front(), {}});
    const std::vector<int> lastHolders = Holders(last);
    if (lastHolders.front() == cluster_.Rank()) {
      partnersFold_ = last;
      for (std::size_t h = 1; h < lastHolders.size(); ++h)
        incoming.push_back({lastHolders[h], {}});
    }
  }
  cluster_.Step([&] {
    // This is the lowest fold the run touches, so counting it before all others keeps the reading
    // in rising order.
    if (!outgoing.empty()) outgoing.front().bytes = EncodeCounts(OwnCounts(first));
  });
  cluster_.Exchange(outgoing, incoming);
  cluster_.Step([&] {
    for (Parcel& parcel : incoming) {
      partners_.push_back({parcel.peer, DecodeCounts(parcel.bytes)});
      parcel.bytes = std::vector<char>();
    }
  });
}

void CClusterFolds::PrepareGroup(std::int32_t fold) {
  // As in the single run: a group fills the lanes of a sweep on each thread, and a fold 0 with a
  // refused line goes alone, since the run stops in fold 1.
  const std::int32_t most =
      fold == 0 && faultInFold0_ ? 1 : static_cast<std::int32_t>(kSweepLanes * 2);
  const std::uint64_t budget =
      kFoldCountBudget + kFoldCountBudgetPerFeature * static_cast<std::uint64_t>(dimension_);
  std::uint64_t counted = 0;
  ready_.clear();
  // A group is a stretch of consecutive folds that this rank leads; the first fold it doesn't lead
  // ends it.
  for (std::int32_t i = fold; i < folds_ && i - fold < most && Leads(i); ++i) {
    const bool kept = Kept(i) != nullptr;
    // The budget is tested before a fold is counted, so the last one may overrun it: with a budget
    // of 100 and folds of 60, two are taken (0, then 60 so far) and the third stops at 120. Kept
    // folds cost nothing here, and the first fold is taken whatever its size.
    if (!kept && i > fold && counted > budget) break;
    CSparseCounts own = OwnCounts(i);
    if (!kept) counted += own.Bytes();
    // The partners' counts are merged but not given up, because ShareFold still needs them to cut
    // down what each partner is sent.
    if (i == partnersFold_) {
      for (const Partner& partner : partners_)
        own = Merge(own, partner.own);
    }
    ready_.push_back({i, std::move(own), {}});
  }
  std::vector<SweptFold> swept;
  // The pointers into ready_ are taken only after the loop above has filled it, since a growing
  // vector would move its elements.
  for (const Ready& ready : ready_) {
    // A fold trains on the lines outside it: 600 positive lines in the file and 50 in the fold
    // leave 550.
    swept.push_back({&ready.own, totals_.counts.positiveLines - ready.own.positiveLines,
                     totals_.counts.negativeLines - ready.own.negativeLines});
  }
  const std::vector<AbsentSums> sums = SumAbsentLogs(totals_.counts, swept);
  for (std::size_t j = 0; j < ready_.size(); ++j)
    ready_[j].sums = sums[j];
}

void CClusterFolds::ShareFold(std::int32_t fold, const std::vector<int>& holders) {
  std::vector<Parcel> outgoing;
  std::vector<Parcel> incoming;
  const bool leads = holders.front() == cluster_.Rank();
  if (!leads && std::find(holders.begin(), holders.end(), cluster_.Rank()) != holders.end()) {
    incoming.push_back({holders.front(), {}});
  }
  cluster_.Step([&] {
    if (!leads) return;
    const Ready& ready = *Find(fold);
    // A fold led here with further holders runs on past the end of this run, so it is the run's
    // last fold, the one partners_ was gathered for.
    for (Partner& partner : partners_) {
      // A partner scores only its own lines, so the merged counts are restricted by the counts it
      // sent. The sums go along, which spares it the sweep over the totals.
      outgoing.push_back(
          {partner.rank, EncodeHolderCounts(ready.sums, Restrict(ready.own, partner.own))});
      partner.own = CSparseCounts{};
    }
    partners_.clear();
  });
  cluster_.Exchange(outgoing, incoming);
  cluster_.Step([&] {
    if (incoming.empty()) return;
    Ready ready;
    ready.fold = fold;
    ready.own = DecodeHolderCounts(incoming.front().bytes, ready.sums);
    ready_.push_back(std::move(ready));
  });
}

// Moves a cursor forward to the fold, so keptFolds must be in rising order and no call may ask for
// a lower fold than the one before. Asking again for the same fold gives the same entry.
KeptFold* CClusterFolds::Kept(std::int32_t fold) {
  std::vector<KeptFold>& kept = totals_.keptFolds;
  while (nextKept_ < kept.size() && kept[nextKept_].fold < fold)
    ++nextKept_;
  return nextKept_ < kept.size() && kept[nextKept_].fold == fold ? &kept[nextKept_] : nullptr;
}

CClusterFolds::Ready* CClusterFolds::Find(std::int32_t fold) {
  for (Ready& ready : ready_) {
    if (ready.fold == fold) return &ready;
  }
  return nullptr;
}

CSparseCounts CClusterFolds::OwnCounts(std::int32_t fold) {
  // The kept counts are moved out, so a fold's counts can be taken only once.
  if (KeptFold* kept = Kept(fold)) return std::move(kept->own);
  std::vector<CFoldTally>& tallies = totals_.tallies;
  for (CFoldTally& tally : tallies) {
    // Tallies grow only when a fold really has to be counted, so a rank whose folds were all kept
    // never pays for them here.
    if (tally.size() < static_cast<std::size_t>(dimension_)) {
      tally.Resize(static_cast<std::size_t>(dimension_));
    }
  }
  std::vector<CSparseCounts> pieces(tallies.size());
  ForEachPiece(fold, ShareOf(FoldLines(fold), Run()), countReader_, countReaderLine_,
               [&](LineReader& reader, std::int64_t, std::int64_t count, std::size_t m) {
                 bool complete = false;
                 // Each piece has its own tally and result, picked by m, so no piece touches
                 // another's counts before they are merged.
                 pieces[m] =
                     CountFoldLines(reader, count, dimension_, tallies[m], labels_, complete);
                 return complete;
               });
  return MergePieces(pieces);
}

template <typename Work>
void CClusterFolds::ForEachPiece(std::int32_t fold, LineRange share,
                                 std::optional<LineReader>& reader, std::int64_t& readerLine,
                                 Work&& work) {
  // An empty share leaves before the reader is touched, and the caller's results stay as they were
  // made.
  if (share.first == share.last) return;
  const std::vector<LineStart>& pieces = totals_.pieces;
  const FilePart run = lines_.run;
  const LineRange runLines = Run();
  if (pieces.empty()) {
    // With no placed pieces, one reader serves fold after fold, and readerLine carries its
    // position from call to call. Counting and scoring each have their own pair, as they pass the
    // same lines at different times.
    ReadInOnePiece(*reader, readerLine, share.first, share.last, lines_.input, work);
    return;
  }
  // The scan placed the pieces of every fold that start in this run.
  ReadInPieces(pieces, totals_.piecesPerFold, fold, share, run, runLines, pieceReaders_, work);
}

}  // namespace redfinch
