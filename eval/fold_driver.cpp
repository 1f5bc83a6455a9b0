#include "eval/fold_driver.h"

#include <algorithm>
#include <new>
#include <utility>

#include "data/input_file.h"
#include "data/memory_reach.h"
#include "eval/cluster_auc.h"
#include "eval/line_scorer.h"
#include "eval/rank_folds.h"
#include "eval/stratified_pass.h"
#include "output/fatal_error.h"

namespace redfinch {

namespace {

// The largest second model's table whose fresh pages the folds win back (4 million features).
constexpr std::uint64_t kMostSecondModelBytes = std::uint64_t{16} << 20;

}  // namespace

FoldScan ScanForFolds(const RankLines& lines, FoldKind kind, Labels labels, ICluster& cluster) {
  ScannedFile scanned;
  cluster.Step([&] {
    // The run's lines are numbered in the file, so that they fall in the file's folds; the file's
    // line count also sets the first rank's progress lines, against the whole file.
    FileLayout layout = lines.layout;
    for (std::int64_t& first : layout.firstLines)
      first += lines.firstLine;
    layout.lineCount = lines.lineCount;
    ScanSettings settings;
    settings.labels = labels;
    if (kind.stratified) {
      // Stratified folds lie all over the file: the scan counts the whole file and the lines of
      // each class in each part, and the folds are counted at their turn.
      settings.foldCountBudget = 0;
      settings.foldCountBudgetPerFeature = 0;
    } else {
      // The dimension scan counts the folds too, so they need no pass over the whole file.
      settings.piecesPerFold = layout.parts.size();
    }
    scanned =
        ScanDimensionWithTotals(lines.input, layout, kind.stratified ? 1 : kind.folds, settings);
  });
  FoldScan scan;
  scan.dimension = cluster.Max(scanned.dimension);
  FoldPlan& plan = scan.plan;
  plan.folds = kind.folds;
  plan.lineCount = lines.lineCount;
  plan.rank = cluster.Rank();
  const std::vector<std::int64_t> runs =
      cluster.GatherEverywhere(std::vector<std::int64_t>{lines.firstLine, lines.layout.lineCount});
  for (std::size_t r = 0; r + 1 < runs.size(); r += 2)
    plan.runs.push_back({runs[r], runs[r] + runs[r + 1]});
  plan.pieces = std::move(scanned.pieces);
  for (const KeptFold& kept : scanned.counts.keptFolds)
    plan.keptFolds.push_back(kept.fold);
  plan.countBudget = FoldCountBudget(scan.dimension);
  if (kind.stratified) {
    // A line's fold follows from its rank within its class: each part of the run knows the lines
    // of each class before it, in the runs before and in the run's parts before.
    ClassLines run;
    for (const ClassLines& part : scanned.partClasses) {
      plan.classesBefore.push_back(run);
      run.positive += part.positive;
      run.negative += part.negative;
    }
    const ClassLines before{cluster.SumBefore(run.positive), cluster.SumBefore(run.negative)};
    const ClassLines all{cluster.Sum(run.positive), cluster.Sum(run.negative)};
    plan.classesBefore.resize(lines.layout.parts.size(), run);
    for (ClassLines& part : plan.classesBefore) {
      part.positive += before.positive;
      part.negative += before.negative;
    }
    plan.deal.emplace(kind.folds, kind.seed, all);
  }
  scan.counts = std::move(scanned.counts);
  return scan;
}

CFoldDriver::CFoldDriver(const RankLines& lines, FoldScan scan, Labels labels, ICluster& cluster)
    : lines_(lines),
      dimension_(scan.dimension),
      plan_(std::move(scan.plan)),
      counts_(std::move(scan.counts)),
      labels_(labels),
      cluster_(cluster),
      countReaderLine_(plan_.Run().first),
      scoreReaderLine_(plan_.Run().first),
      pieceReaders_(lines.input) {}

// Fold 0 starts where its training pass would: the file opens and the model must fit.
void CFoldDriver::Start() {
  const std::size_t tables = plan_.Tables(lines_.layout.parts.size());
  const auto d = static_cast<std::size_t>(dimension_);
  cluster_.Step([&] {
    // Contiguous folds read in one piece are read by readers that walk the run.
    const bool walk = !plan_.Stratified() && plan_.pieces.starts.empty();
    if (walk) {
      countReader_.emplace(lines_.input, lines_.run);
      scoreReader_.emplace(lines_.input, lines_.run);
    }
    if (walk ? !countReader_->IsOpen() || !scoreReader_->IsOpen()
             : !LineReader(lines_.input, lines_.run).IsOpen()) {
      FatalError(kFileNotFound);
    }
    CheckFeatureTablesFit(dimension_, FoldBytesPerFeature(tables));
    if (counts_.countsDropped) throw std::bad_alloc();
    if (counts_.counts.size() != d) counts_.counts.Resize(d);
  });
  faultInFold0_ = cluster_.Max(counts_.firstFaultInFold0 ? 1 : 0) > 0;
  RaiseFaults(0);
  if (cluster_.Size() > 1) SumTotals();
  cluster_.Step([&] {
    std::vector<CFoldTally>& tallies = counts_.tallies;
    // With every fold's counts kept, no fold counts its lines: the scan's table, all zero, becomes
    // the model's.
    const bool everyFoldKept =
        !plan_.Stratified() && counts_.keptFolds.size() == static_cast<std::size_t>(plan_.folds);
    if (everyFoldKept && !tallies.empty()) {
      models_[0].ReuseTable(tallies.front().ReleaseTable());
    }
    tallies.resize(tables);
    // Each stratified pass counts a fold, a table for each part.
    if (plan_.Stratified()) {
      for (CFoldTally& tally : tallies) {
        if (tally.size() < d) tally.Resize(d);
      }
    }
    // A second model's table lets the next fold's model be built while this fold's lines are
    // scored, which fills the time that the threads of small folds spend waiting for one another.
    // Its pages are fresh, and on a large dimension they cost more than that saves.
    const std::uint64_t secondTable = (d + 1) * sizeof(std::uint32_t);
    twoModels_ = everyFoldKept && !plan_.pieces.starts.empty() &&
                 secondTable <= kMostSecondModelBytes &&
                 d * FoldBytesPerFeature(tables) + secondTable <= MemoryWithinReach();
  });
  if (!plan_.Stratified() && cluster_.Size() > 1) {
    // Only the first fold of a run can start in an earlier run, and only the last can go on into a
    // later one: every other fold lies in one run, whose rank leads it alone. The counts of a
    // rank's first fold go to its leader now, once, before any fold is evaluated.
    const LineRange run = plan_.Run();
    std::int32_t sent = -1;
    int to = -1;
    std::int32_t led = -1;
    std::vector<int> from;
    if (run.first < run.last) {
      const std::int32_t first = FoldOf(run.first, plan_.lineCount, plan_.folds);
      const std::int32_t last = FoldOf(run.last - 1, plan_.lineCount, plan_.folds);
      const std::vector<int> firstHolders = plan_.Holders(first);
      if (firstHolders.front() != cluster_.Rank()) {
        sent = first;
        to = firstHolders.front();
      }
      const std::vector<int> lastHolders = plan_.Holders(last);
      if (lastHolders.front() == cluster_.Rank()) {
        led = last;
        from.assign(lastHolders.begin() + 1, lastHolders.end());
      }
    }
    CSparseCounts own;
    cluster_.Step([&] {
      if (to >= 0) own = OwnCounts(sent);
    });
    ExchangeCounts(to, std::move(own), led, from);
  }
}

void CFoldDriver::SumTotals() {
  TotalCounts& counts = counts_.counts;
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

// Fold 0 trains on every line after it, fold 1 on every line of fold 0: between them they meet
// every refused line, so later folds find none. A stratified fold 0 may train on any line: a
// refused line stops it, wherever it lies. Each rank knows the first of its own; the lowest rank's
// is the file's.
void CFoldDriver::RaiseFaults(std::int32_t fold) {
  std::optional<LineFault>* faults[2] = {nullptr, nullptr};
  if (fold == 0 && plan_.Stratified()) {
    faults[0] = &counts_.firstFaultInFold0;
    faults[1] = &counts_.firstFaultOutsideFold0;
  } else if (fold == 0) {
    faults[0] = &counts_.firstFaultOutsideFold0;
  } else if (fold == 1 && !plan_.Stratified()) {
    faults[0] = &counts_.firstFaultInFold0;
  }
  if (faults[0] == nullptr) return;
  cluster_.Step([&] {
    for (std::optional<LineFault>* fault : faults) {
      if (fault != nullptr && *fault) (*fault)->Raise(dimension_, labels_);
    }
  });
}

void CFoldDriver::ExchangeCounts(int to, CSparseCounts own, std::int32_t led,
                                 const std::vector<int>& from) {
  std::vector<Parcel> outgoing;
  std::vector<Parcel> incoming;
  if (to >= 0) outgoing.push_back({to, {}});
  incoming.reserve(from.size());
  for (const int rank : from)
    incoming.push_back({rank, {}});
  cluster_.Step([&] {
    if (!outgoing.empty()) outgoing.front().bytes = EncodeCounts(own);
    own = CSparseCounts{};
  });
  cluster_.Exchange(outgoing, incoming);
  cluster_.Step([&] {
    for (Parcel& parcel : incoming) {
      partners_.push_back({led, parcel.peer, DecodeCounts(parcel.bytes)});
      parcel.bytes = std::vector<char>();
    }
  });
}

double CFoldDriver::Evaluate(std::int32_t fold, const RocPoints& onPoint) {
  if (fold == 0) Start();
  if (fold == 1) RaiseFaults(1);
  const std::vector<int> holders = plan_.Holders(fold);
  const bool holds = std::find(holders.begin(), holders.end(), cluster_.Rank()) != holders.end();
  const bool leads = holds && holders.front() == cluster_.Rank();
  if (plan_.Stratified()) {
    // A stratified fold's counts come from the pass that scored the fold before; no fold is scored
    // before the model of fold 0 exists, so a first pass counts its lines alone.
    if (fold == 0) {
      cluster_.Step([&] {
        ScoredLines none;
        passCounts_ = ScoreAndCountStratified(lines_, plan_, dimension_, labels_, ModelOf(0),
                                              {kNoFold, 0}, counts_.tallies, none);
      });
    }
    if (holders.size() > 1) {
      if (leads) {
        ExchangeCounts(-1, {}, fold, std::vector<int>(holders.begin() + 1, holders.end()));
      } else {
        ExchangeCounts(holds ? holders.front() : -1, std::move(passCounts_), -1, {});
      }
    }
  }
  cluster_.Step([&] {
    if (leads && Find(fold) == nullptr) PrepareGroup(fold);
  });
  if (holders.size() > 1) ShareFold(fold, holders);

  // The fold's model: built at this rank's features of the fold, unless built beside already.
  cluster_.Step([&] {
    if (!holds) return;
    Ready& ready = *Find(fold);
    if (prebuilt_ != fold) Build(ModelOf(fold), ready);
    prebuilt_ = -1;
    positivePrior_ = ModelOf(fold).PositivePrior();
    sums_ = ModelOf(fold).Sums();
    ready_.erase(ready_.begin() + (&ready - ready_.data()));  // needed no more
  });

  // A contiguous fold's lines, scored in its pieces; the next fold's model is built meanwhile
  // when this rank has its counts and a second model to build it in.
  const bool nextReady = Find(fold + 1) != nullptr;
  const bool buildWhileScoring = twoModels_ && nextReady;
  cluster_.Step([&] {
    if (plan_.Stratified()) {
      // This fold's lines are scored in the pass that counts the next fold's.
      const std::int32_t next = fold + 1 < plan_.folds ? fold + 1 : kNoFold;
      ScoredLines scored{std::move(scores_), std::move(predicted_), std::move(trueLabels_)};
      passCounts_ = ScoreAndCountStratified(lines_, plan_, dimension_, labels_, ModelOf(fold),
                                            {fold, next}, counts_.tallies, scored);
      scores_ = std::move(scored.scores);
      predicted_ = std::move(scored.predicted);
      trueLabels_ = std::move(scored.labels);
      return;
    }
    ScoreFold(fold, buildWhileScoring ? std::function<void()>([&] { BuildBeside(fold + 1); })
                                      : std::function<void()>{});
  });

  // The AUC takes one thread: the next fold's model is built beside it when this rank has its
  // counts (and no fault stops that fold first), as this fold's scoring is done with the model.
  const bool buildNext = !buildWhileScoring && nextReady && !(fold == 0 && faultInFold0_);
  return Auc(buildNext ? fold + 1 : -1, onPoint);
}

double CFoldDriver::Auc(std::int32_t buildBeside, const RocPoints& onPoint) {
  if (cluster_.Size() > 1) {
    const double auc = AreaUnderCurveOnCluster(scores_, trueLabels_, cluster_, onPoint);
    if (buildBeside >= 0) BuildBeside(buildBeside);
    return auc;
  }
  double auc = 0.0;
  const auto work = [&](std::size_t j) {
    if (j == 0) {
      auc = AreaUnderCurve(scores_, trueLabels_, onPoint);
    } else {
      BuildBeside(buildBeside);
    }
  };
  cluster_.Step([&] { RunParts(buildBeside >= 0 ? 2 : 1, work); });
  return auc;
}

void CFoldDriver::PrepareGroup(std::int32_t fold) {
  // A group fills the lanes of a sweep on each thread; a fold 0 with a refused line stops the run
  // in fold 1, so then it goes alone. A stratified fold's counts come one pass at a time.
  const std::int32_t most = plan_.Stratified() || (fold == 0 && faultInFold0_)
                                ? 1
                                : static_cast<std::int32_t>(kSweepLanes * 2);
  std::uint64_t counted = 0;
  const std::size_t start = ready_.size();
  for (std::int32_t i = fold; i < plan_.folds && i - fold < most; ++i) {
    if (i > fold) {
      const std::vector<int> holders = plan_.Holders(i);
      if (holders.empty() || holders.front() != cluster_.Rank()) break;
    }
    const bool kept = plan_.IsKept(i);
    if (!kept && i > fold && counted > plan_.countBudget) break;
    CSparseCounts own = OwnCounts(i);
    if (!kept) counted += own.Bytes();
    for (auto partner = partners_.begin(); partner != partners_.end(); ++partner) {
      if (partner->fold == i) own = Merge(own, partner->own);
    }
    ready_.push_back({i, std::move(own), std::nullopt, {}});
  }
  std::vector<SweptFold> swept;
  for (std::size_t j = start; j < ready_.size(); ++j) {
    CSparseCounts& own = ready_[j].own;
    // The sweep may turn own into the fold's training counts, unless own must still go to the
    // fold's other holders as the fold's counts.
    const std::int32_t i = ready_[j].fold;
    const bool shared = std::any_of(partners_.begin(), partners_.end(),
                                    [i](const Partner& partner) { return partner.fold == i; });
    swept.push_back({&own, counts_.counts.positiveLines - own.positiveLines,
                     counts_.counts.negativeLines - own.negativeLines, shared ? nullptr : &own});
  }
  std::vector<SweptSums> sums = SumAbsentLogs(counts_.counts, swept);
  for (std::size_t j = start; j < ready_.size(); ++j) {
    ready_[j].sums = sums[j - start].sums;
    ready_[j].training = std::move(sums[j - start].training);
  }
}

void CFoldDriver::Build(CFoldWeights& model, const Ready& ready) const {
  if (ready.training) {
    model.Build(counts_.counts, *ready.training, plan_.lineCount, ready.sums);
  } else {
    model.Build(counts_.counts, ready.own, plan_.lineCount, ready.sums);
  }
}

void CFoldDriver::ShareFold(std::int32_t fold, const std::vector<int>& holders) {
  std::vector<Parcel> outgoing;
  std::vector<Parcel> incoming;
  const bool leads = holders.front() == cluster_.Rank();
  if (!leads && std::find(holders.begin(), holders.end(), cluster_.Rank()) != holders.end()) {
    incoming.push_back({holders.front(), {}});
  }
  cluster_.Step([&] {
    if (!leads) return;
    const Ready& ready = *Find(fold);
    REDFINCH_ASSERT(!ready.training);  // a shared fold's counts stay its own
    for (auto partner = partners_.begin(); partner != partners_.end();) {
      if (partner->fold != fold) {
        ++partner;
        continue;
      }
      outgoing.push_back(
          {partner->rank, EncodeHolderCounts(ready.sums, Restrict(ready.own, partner->own))});
      partner = partners_.erase(partner);
    }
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

void CFoldDriver::BuildBeside(std::int32_t fold) {
  const Ready* const ready = Find(fold);
  if (ready == nullptr) return;
  try {
    Build(ModelOf(fold), *ready);
    prebuilt_ = fold;
  } catch (const std::bad_alloc&) {
    // The fold builds it at its turn, and fails there.
  }
}

CFoldDriver::Ready* CFoldDriver::Find(std::int32_t fold) {
  for (Ready& ready : ready_) {
    if (ready.fold == fold) return &ready;
  }
  return nullptr;
}

CSparseCounts CFoldDriver::OwnCounts(std::int32_t fold) {
  if (plan_.Stratified()) return std::move(passCounts_);
  std::vector<KeptFold>& kept = counts_.keptFolds;
  while (nextKept_ < kept.size() && kept[nextKept_].fold < fold)
    ++nextKept_;
  if (nextKept_ < kept.size() && kept[nextKept_].fold == fold)
    return std::move(kept[nextKept_].own);
  return CountFold(fold);
}

CSparseCounts CFoldDriver::CountFold(std::int32_t fold) {
  const LineRange share = ShareOf(plan_.FoldLines(fold), plan_.Run());
  if (share.first == share.last) return CSparseCounts{};
  std::vector<CFoldTally>& tallies = counts_.tallies;
  for (CFoldTally& tally : tallies) {
    if (tally.size() < static_cast<std::size_t>(dimension_)) {
      tally.Resize(static_cast<std::size_t>(dimension_));
    }
  }
  std::vector<CSparseCounts> pieces(tallies.size());
  ForEachPiece(fold, share, countReader_, countReaderLine_,
               [&](LineReader& reader, std::int64_t, std::int64_t count, std::size_t m) {
                 bool complete = false;
                 pieces[m] =
                     CountFoldLines(reader, count, dimension_, tallies[m], labels_, complete);
                 return complete;
               });
  return MergePieces(pieces);
}

void CFoldDriver::ScoreFold(std::int32_t fold, const std::function<void()>& beside) {
  const LineRange share = ShareOf(plan_.FoldLines(fold), plan_.Run());
  const auto n = static_cast<std::size_t>(share.last - share.first);
  scores_.resize(n);
  predicted_.resize(n);
  trueLabels_.resize(n);
  const CFoldWeights& model = ModelOf(fold);
  ForEachPiece(
      fold, share, scoreReader_, scoreReaderLine_,
      [&](LineReader& reader, std::int64_t from, std::int64_t count, std::size_t) {
        const auto at = static_cast<std::size_t>(from - share.first);
        ArraySink sink{scores_.data() + at, predicted_.data() + at, trueLabels_.data() + at};
        return ScoreLines(model, reader, count, sink) == count;
      },
      beside);
}

void CFoldDriver::ForEachPiece(
    std::int32_t fold, LineRange share, std::optional<LineReader>& reader, std::int64_t& readerLine,
    const std::function<bool(LineReader&, std::int64_t, std::int64_t, std::size_t)>& work,
    const std::function<void()>& beside) {
  if (share.first == share.last) {
    if (beside) beside();
    return;
  }
  if (plan_.pieces.starts.empty()) {
    ReadInOnePiece(*reader, readerLine, share.first, share.last, lines_.input, work);
    if (beside) beside();
    return;
  }
  // The scan placed the pieces of every fold that starts in this run.
  ReadInPieces(plan_.pieces, fold, share, lines_.run, plan_.Run(), pieceReaders_, work, beside);
}

}  // namespace redfinch
