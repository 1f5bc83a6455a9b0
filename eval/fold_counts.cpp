// The counting side of cross-validation: the whole file's counts and those of its folds, made in
// the dimension scan by a thread per part of the file.
#include "eval/fold_counts.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "data/line_pass.h"
#include "data/sparse_line.h"
#include "model/classifier.h"
#include "output/clock.h"
#include "output/fatal_error.h"

namespace redfinch {

std::int64_t FoldStart(std::int64_t lineCount, std::int32_t folds, std::int32_t fold) {
  if (fold >= folds) return lineCount;
  const double foldSize = static_cast<double>(lineCount) / static_cast<double>(folds);
  return static_cast<std::int64_t>(std::floor(static_cast<double>(fold) * foldSize));
}

std::int32_t FoldOf(std::int64_t line, std::int64_t lineCount, std::int32_t folds) {
  std::int32_t low = 0;
  std::int32_t high = folds - 1;
  while (low < high) {
    const std::int32_t middle = low + (high - low + 1) / 2;
    if (FoldStart(lineCount, folds, middle) <= line) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return low;
}

namespace {

// The faults of a run of lines: the first in fold 0 and the first outside it.
struct FirstFaults {
  std::optional<LineFault> inFold0;
  std::optional<LineFault> outsideFold0;

  void Note(const LineFault& fault, bool inFold0Now) {
    std::optional<LineFault>& first = inFold0Now ? inFold0 : outsideFold0;
    if (!first) first = fault;
  }
};

// A piece of a fold's counts, from the lines of one part of the file.
struct FoldSegment {
  std::int32_t fold = 0;
  std::size_t part = 0;
  CSparseCounts own;
};

// What the threads of one scan share; the counts under the lock.
struct ScanShared {
  ScanShared(const InputFile& input, std::int64_t lineCount, std::int32_t folds,
             std::vector<LineStart>& pieces)
      : input(input),
        lineCount(lineCount),
        folds(folds),
        fold0End(FoldStart(lineCount, folds, 1)),
        pieces(pieces) {}

  const InputFile& input;
  std::int64_t lineCount;
  std::int32_t folds;
  std::int64_t fold0End;
  std::vector<LineStart>& pieces;  // each part fills in the offsets of its lines

  std::size_t parts = 1;  // read at once, each counting into a tally of its own
  std::mutex mutex;
  TotalCounts totals;        // of the segments not kept; the kept ones are added at the end
  std::size_t features = 0;  // that the segments so far list
  bool countsDropped = false;
  std::uint64_t budget = 0;  // for the kept segments, beside the bytes per feature of the totals
  std::uint64_t budgetPerFeature = 0;
  std::uint64_t kept = 0;  // bytes of the kept segments
  std::vector<FoldSegment> segments;
  std::vector<std::int32_t> givenUp;  // folds with a segment not kept
};

// One part's share of the scan, on cache lines of its own, as the parts' shares lie side by side
// and each is written with every line.
struct alignas(64) PartScan {
  CFoldTally tally;
  // The memory of the part's kept segments: a scan keeps many, written as they are taken.
  std::shared_ptr<CHugePageArena> arena = std::make_shared<CHugePageArena>();
  FirstFaults faults;
  std::int64_t positiveLines = 0;  // of label 1, and of label -1, whether training takes them
  std::int64_t negativeLines = 0;
  std::int32_t largest = 0;
  bool countsDropped = false;
};

// The scan of one part of the file, whose first line is firstLine: a pass of the line engine,
// its labels read as kLabels says.
template <Labels kLabels>
class CPartScanner {
 public:
  CPartScanner(ScanShared& shared, PartScan& scan, std::size_t j, CScanProgress& progress)
      : shared_(shared), scan_(scan), j_(j), progress_(progress) {}

  void Run(const FilePart& part, std::int64_t firstLine) {
    LineReader reader = OpenPart(shared_.input, part);
    const std::vector<LineStart>& pieces = shared_.pieces;
    const auto before = [](const LineStart& start, std::int64_t line) { return start.line < line; };
    nextPiece_ = static_cast<std::size_t>(
        std::lower_bound(pieces.begin(), pieces.end(), firstLine, before) - pieces.begin());
    offset_ = part.begin;
    foldEnd_ = firstLine;
    firstLine_ = firstLine;
    RunLinePass<std::int32_t>(reader, firstLine, shared_.lineCount, *this);
    CloseFold();
  }

  // The hooks of the line engine.
  template <typename Flush>
  bool Wants(std::int64_t n, std::string_view line, Flush& flush) {
    std::vector<LineStart>& pieces = shared_.pieces;
    while (nextPiece_ < pieces.size() && pieces[nextPiece_].line == n) {
      pieces[nextPiece_++].offset = offset_;
    }
    // The byte after a line is the carriage return of its CR LF, or its line feed.
    offset_ += static_cast<std::int64_t>(line.size()) + 1 + (line.data()[line.size()] == '\r');
    if (n >= foldEnd_) {
      flush();  // the line before belongs to the fold before
      CloseFold();
      fold_ = FoldOf(n, shared_.lineCount, shared_.folds);
      foldEnd_ = FoldStart(shared_.lineCount, shared_.folds, fold_ + 1);
    }
    widest_ = 0;
    return true;
  }
  template <typename OnIndex>
  std::int32_t Parse(std::string_view line, OnIndex&& onIndex) {
    return ParseAndScanDataLine<true, kLabels>(line, scan_.largest, onIndex);
  }
  std::int32_t SlotOf(std::int32_t index) {
    scan_.tally.Prefetch(index);
    widest_ = std::max(widest_, static_cast<std::uint32_t>(index));
    return index;
  }
  LineUse Check(const ParsedLine<std::int32_t>& line) {
    progress_.LineDone(j_, line.number - firstLine_ + 1);
    // The lines of each class, for folds dealt class by class.
    scan_.positiveLines += line.label == 1 ? 1 : 0;
    scan_.negativeLines += line.label == -1 ? 1 : 0;
    // Every index is at most largest, below the dimension, so only the label and the signs can
    // make training refuse the line.
    const auto anyDimension = std::int64_t{INT_MAX} + 1;
    if (TakesLine(line.label, widest_, anyDimension)) return LineUse::kUse;
    scan_.faults.Note(*FaultOf(line.label, line.slots, line.count, anyDimension),
                      line.number < shared_.fold0End);
    // The fold's scoring still reads the model at the features of a refused line.
    if (MakeRoom()) scan_.tally.Note(line.slots, line.count);
    return LineUse::kSkip;
  }
  bool CountsOnce(const ParsedLine<std::int32_t>&) const noexcept { return true; }
  void Use(const ParsedLine<std::int32_t>& line) {
    if (MakeRoom()) scan_.tally.Count(line.label, line.slots, line.count);
  }

 private:
  // Room in the tally for every index the part has read, if the memory allows; else the counts
  // are dropped for good, and the check after the scan stops the run for the same reason.
  bool MakeRoom() {
    if (scan_.countsDropped) return false;
    const std::size_t needed = static_cast<std::size_t>(scan_.largest) + 1;
    if (needed <= scan_.tally.size()) return true;
    const std::size_t old = scan_.tally.size();
    for (const std::size_t size : {std::max(needed, old + old / 4), needed}) {
      try {
        CheckFeatureTablesFit(static_cast<std::int64_t>(size), FoldBytesPerFeature(shared_.parts));
        scan_.tally.Resize(size);
        return true;
      } catch (const std::bad_alloc&) {
      }
    }
    scan_.countsDropped = true;
    scan_.tally = CFoldTally{};
    return false;
  }

  // Keeps the counts of the part's lines of the current fold while the budget lasts, and else adds
  // them to the totals.
  void CloseFold() {
    if (fold_ < 0 || scan_.countsDropped) return;
    CSparseCounts own = scan_.tally.Take(scan_.arena);
    const std::lock_guard lock(shared_.mutex);
    if (shared_.countsDropped) return;
    TotalCounts& totals = shared_.totals;
    const std::size_t needed = own.empty() ? 0 : std::size_t{own.Last()} + 1;
    try {
      if (needed > shared_.features) {
        CheckFeatureTablesFit(static_cast<std::int64_t>(needed),
                              FoldBytesPerFeature(shared_.parts));
        shared_.features = needed;
      }
      own.ShrinkToFit();
      const std::uint64_t bytes = own.Bytes();
      if (shared_.kept + bytes <= shared_.budget + shared_.budgetPerFeature * shared_.features) {
        // Added to the totals once every part is read, by all threads at once, into a table
        // made once at its full size (AddKeptSegments).
        shared_.kept += bytes;
        shared_.segments.push_back({fold_, j_, std::move(own)});
        return;
      }
      if (needed > totals.size()) totals.Resize(shared_.features);
    } catch (const std::bad_alloc&) {
      shared_.countsDropped = true;
      totals = TotalCounts{};
      return;
    }
    AddTo(totals, own);
    shared_.givenUp.push_back(fold_);
  }

  ScanShared& shared_;
  PartScan& scan_;
  std::size_t j_;
  CScanProgress& progress_;
  std::int32_t fold_ = -1;     // of the lines being read
  std::size_t nextPiece_ = 0;  // the first of the pieces not placed yet
  std::int64_t offset_ = 0;    // of the line about to be read
  std::int64_t foldEnd_ = 0;   // the first line after the current fold
  std::int64_t firstLine_ = 0;
  std::uint32_t widest_ =
      0;  // the largest index of the line being parsed, a negative one above all
};

// Adds the kept segments to the totals, which hold their features: the features shared out among
// threads in ranges, each thread adding every segment's counts in its range, so the pages of the
// totals are first touched, and the counts added, by all threads at once.
void AddKeptSegments(TotalCounts& totals, const std::vector<FoldSegment>& segments,
                     std::size_t threads) {
  for (const FoldSegment& segment : segments) {
    totals.positiveLines += segment.own.positiveLines;
    totals.negativeLines += segment.own.negativeLines;
  }
  const std::size_t d = totals.size();
  // Ranges of whole huge pages, so no two threads touch one page first.
  constexpr std::size_t kStep = (std::size_t{2} << 20) / sizeof(TotalCounts::Pair);
  const std::size_t steps = (d + kStep - 1) / kStep;
  threads = std::max<std::size_t>(1, std::min(threads, steps));
  std::vector<std::vector<SlowAdd>> slow(threads);
  RunParts(threads, [&](std::size_t j) {
    const auto begin = static_cast<std::uint32_t>(std::min(d, steps * j / threads * kStep));
    const auto end = static_cast<std::uint32_t>(std::min(d, steps * (j + 1) / threads * kStep));
    for (const FoldSegment& segment : segments)
      AddRangeTo(totals, segment.own, begin, end, slow[j]);
  });
  for (const std::vector<SlowAdd>& adds : slow) {
    for (const SlowAdd& add : adds)
      totals.AddAt(add.feature, add.positive, add.negative);
  }
}

// The kept segments as one set of counts per fold, for the folds whose every segment was kept.
std::vector<KeptFold> JoinSegments(std::vector<FoldSegment>& segments,
                                   std::vector<std::int32_t>& givenUp) {
  std::sort(givenUp.begin(), givenUp.end());
  std::sort(segments.begin(), segments.end(), [](const FoldSegment& a, const FoldSegment& b) {
    return a.fold != b.fold ? a.fold < b.fold : a.part < b.part;
  });
  std::vector<KeptFold> joined;
  for (FoldSegment& segment : segments) {
    if (std::binary_search(givenUp.begin(), givenUp.end(), segment.fold)) continue;
    if (!joined.empty() && joined.back().fold == segment.fold) {
      joined.back().own = Merge(joined.back().own, segment.own);  // a fold that spans parts
    } else {
      joined.push_back({segment.fold, std::move(segment.own)});
    }
    segment.own = CSparseCounts{};
  }
  return joined;
}

}  // namespace

ScannedFile ScanDimensionWithTotals(const InputFile& input, const FileLayout& layout,
                                    std::int32_t folds, const ScanSettings& settings) {
  const MillisecondClock clock =
      settings.clock != nullptr ? settings.clock : &MonotonicMilliseconds;
  const std::int64_t lineCount = layout.lineCount;
  std::vector<LineStart> pieces;
  const std::size_t perFold = settings.piecesPerFold;
  if (perFold > 1 && folds <= kMostPiecedFolds) {
    for (std::int32_t i = 0; i < folds; ++i) {
      const std::int64_t first = FoldStart(lineCount, folds, i);
      const std::int64_t lines = FoldStart(lineCount, folds, i + 1) - first;
      for (std::size_t m = 0; m < perFold; ++m) {
        pieces.push_back(
            {first + lines * static_cast<std::int64_t>(m) / static_cast<std::int64_t>(perFold),
             -1});
      }
    }
    pieces.push_back({lineCount, -1});
  }

  ScanShared shared(input, lineCount, folds, pieces);
  shared.parts = layout.parts.size();
  shared.budget = settings.foldCountBudget;
  shared.budgetPerFeature = settings.foldCountBudgetPerFeature;
  const std::size_t parts = layout.parts.size();
  std::vector<PartScan> scans(parts);
  CScanProgress progress(clock, lineCount, parts);
  RunParts(
      parts,
      [&](std::size_t j) {
        if (settings.labels == Labels::kZeroOne) {
          CPartScanner<Labels::kZeroOne>(shared, scans[j], j, progress)
              .Run(layout.parts[j], layout.firstLines[j]);
        } else {
          CPartScanner<Labels::kMinusOneOne>(shared, scans[j], j, progress)
              .Run(layout.parts[j], layout.firstLines[j]);
        }
      },
      [&] { progress.Waiting(); });

  ScannedFile scanned;
  ScanCounts& totals = scanned.counts;
  std::int32_t largest = 0;
  totals.countsDropped = shared.countsDropped;
  for (const PartScan& scan : scans) {
    scanned.partClasses.push_back({scan.positiveLines, scan.negativeLines});
    largest = std::max(largest, scan.largest);
    // The parts lie in file order: the first fault of the lowest part is the first of all.
    if (!totals.firstFaultInFold0) totals.firstFaultInFold0 = scan.faults.inFold0;
    if (!totals.firstFaultOutsideFold0) totals.firstFaultOutsideFold0 = scan.faults.outsideFold0;
    totals.countsDropped = totals.countsDropped || scan.countsDropped;
  }
  scanned.dimension = static_cast<std::int64_t>(largest) + 1;
  if (totals.countsDropped) return scanned;
  // With every fold's counts kept, no fold counts its lines again and one table serves the folds'
  // models (see CFoldDriver): the others are given back before the totals take memory, which
  // so comes from pages just used rather than fresh ones.
  std::vector<bool> keptFold(static_cast<std::size_t>(std::max(folds, 0)), false);
  for (const FoldSegment& segment : shared.segments)
    keptFold[static_cast<std::size_t>(segment.fold)] = true;
  const bool everyFoldKept = shared.givenUp.empty() &&
                             std::find(keptFold.begin(), keptFold.end(), false) == keptFold.end();
  if (everyFoldKept) {
    for (std::size_t j = 1; j < parts; ++j)
      scans[j].tally = CFoldTally{};
  }
  totals.counts = std::move(shared.totals);
  if (totals.counts.size() != static_cast<std::size_t>(scanned.dimension)) {
    totals.counts.Resize(static_cast<std::size_t>(scanned.dimension));
  }
  AddKeptSegments(totals.counts, shared.segments, std::max<std::size_t>(parts, 1));
  totals.counts.SortCarries();
  totals.keptFolds = JoinSegments(shared.segments, shared.givenUp);
  // The parts' tables serve the folds counted at their turn, a piece each.
  const std::size_t tables = pieces.empty() || everyFoldKept ? 1 : perFold;
  for (std::size_t j = 0; j < tables && j < parts; ++j)
    totals.tallies.push_back(std::move(scans[j].tally));
  scanned.pieces.perFold = pieces.empty() ? 1 : perFold;
  scanned.pieces.starts = std::move(pieces);
  return scanned;
}

ScannedFile ScanDimensionWithTotals(const InputFile& input, std::int64_t lineCount,
                                    std::int32_t folds, MillisecondClock clock) {
  FileLayout layout;
  layout.parts = {FilePart{0, -1}};
  layout.firstLines = {0};
  layout.lineCount = lineCount;
  ScanSettings settings;
  settings.clock = clock;
  return ScanDimensionWithTotals(input, layout, folds, settings);
}

}  // namespace redfinch
