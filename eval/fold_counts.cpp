// The counting side of cross-validation: the whole file's counts and those of its folds, made in
// the dimension scan by a thread per part of the file.
#include "eval/fold_counts.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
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

// Makes room for index in the counts, unless that would not fit in memory: then the counts are
// dropped for good, and the check after the scan stops the run for the same reason.
bool MakeRoomFor(std::int32_t index, WideCounts& counts, bool& dropped) {
  if (dropped) return false;
  const std::size_t needed = static_cast<std::size_t>(index) + 1;
  if (needed <= counts.size()) return true;
  // Grow geometrically, but never refuse an exact fit that a doubling would overshoot.
  for (const std::size_t size : {std::max(needed, 2 * counts.size()), needed}) {
    try {
      CheckModelFitsInMemory(static_cast<std::int64_t>(size), kFoldCountBytesPerFeature);
      counts.Resize(size);
      return true;
    } catch (const std::bad_alloc&) {
    }
  }
  dropped = true;
  counts.Resize(0);
  return false;
}

// The fold that holds line: the last one that starts at or before it.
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

// Every fold table costs at least this much of the budget, which so bounds their number too.
constexpr std::uint64_t kLeastTableCharge = 4096;

// What the threads of one scan share.
struct ScanShared {
  const std::string& fileName;
  std::int64_t lineCount;
  std::int32_t folds;
  std::int64_t fold0End;
  std::vector<LineStart>& pieces;       // each part fills in the offsets of its lines
  std::atomic<std::int64_t> budget{0};  // bytes left for fold tables
};

// One part's share of the scan, on cache lines of its own, as the parts' shares lie side by side
// and each is written with every line.
struct alignas(64) PartScan {
  WideCounts rest;                      // the lines of folds without a table of their own
  std::vector<KeptFold> kept;           // in fold order
  std::vector<std::uint64_t> listings;  // of each kept table
  std::vector<std::int32_t> givenUp;    // folds with lines in rest
  bool tablesClosed = false;            // the budget ran out: later folds go to rest
  FirstFaults faults;
  std::int32_t largest = 0;
  bool countsDropped = false;
};

// Lines done by one part, for the progress lines; on a cache line of its own.
struct alignas(64) PartProgress {
  std::atomic<std::int64_t> lines{0};
};

// Progress lines for all parts, written by the calling thread as ScanDimension writes them: after
// each line of part 0, which it reads, and while it waits for the other parts.
class CScanProgress {
 public:
  CScanProgress(MillisecondClock clock, std::int64_t lineCount, std::size_t parts)
      : clock_(clock), lineCount_(lineCount), progress_(parts) {
    start_ = clock_();
    lastReport_ = start_;
  }

  // After each line of part j.
  void LineDone(std::size_t j, std::int64_t linesDone) {
    progress_[j].lines.store(linesDone, std::memory_order_relaxed);
    if (j == 0) Check();
  }
  // While the calling thread waits for the other parts.
  void Waiting() { Check(); }

 private:
  void Check() {
    const std::int64_t now = clock_();
    if ((now - lastReport_) / 1000 > 5) {
      std::int64_t done = 0;
      for (const PartProgress& part : progress_)
        done += part.lines.load(std::memory_order_relaxed);
      if (done == 0) return;
      // Numbered from 0, as the scan numbers the line it has just read.
      WriteScanProgress(done - 1, lineCount_, now - start_);
      lastReport_ = now;
    }
  }

  MillisecondClock clock_;
  std::int64_t lineCount_;
  std::int64_t start_ = 0;
  std::int64_t lastReport_ = 0;
  std::vector<PartProgress> progress_;
};

// The scan of one part of the file, whose first line is firstLine: a pass of the line engine.
class CPartScanner {
 public:
  CPartScanner(ScanShared& shared, PartScan& scan, std::size_t j, CScanProgress& progress)
      : shared_(shared), scan_(scan), j_(j), progress_(progress) {}

  void Run(const FilePart& part, std::int64_t firstLine) {
    LineReader reader = OpenPart(shared_.fileName, part);
    const std::vector<LineStart>& pieces = shared_.pieces;
    const auto before = [](const LineStart& start, std::int64_t line) { return start.line < line; };
    nextPiece_ = static_cast<std::size_t>(
        std::lower_bound(pieces.begin(), pieces.end(), firstLine, before) - pieces.begin());
    offset_ = part.begin;
    foldEnd_ = firstLine;
    firstLine_ = firstLine;
    RunLinePass<std::int32_t>(reader, firstLine, shared_.lineCount, *this);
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
      const std::int32_t fold = FoldOf(n, shared_.lineCount, shared_.folds);
      foldEnd_ = FoldStart(shared_.lineCount, shared_.folds, fold + 1);
      OpenFold(fold);
    }
    widest_ = 0;
    return true;
  }
  template <typename OnIndex>
  std::int32_t Parse(std::string_view line, OnIndex&& onIndex) {
    return ParseAndScanDataLine(line, scan_.largest, onIndex);
  }
  std::int32_t SlotOf(std::int32_t index) {
    if (table_ != nullptr) {
      table_->Prefetch(index);
    } else {
      scan_.rest.Prefetch(index);
    }
    widest_ = std::max(widest_, static_cast<std::uint32_t>(index));
    return index;
  }
  LineUse Check(const ParsedLine<std::int32_t>& line) {
    progress_.LineDone(j_, line.number - firstLine_ + 1);
    // Every index is at most largest, below the dimension, so only the label and the signs can
    // make training refuse the line.
    const auto anyDimension = std::int64_t{INT_MAX} + 1;
    if (TakesLine(line.label, widest_, anyDimension)) return LineUse::kUse;
    scan_.faults.Note(*FaultOf(line.label, line.slots, line.count, anyDimension),
                      line.number < shared_.fold0End);
    return LineUse::kSkip;
  }
  void Use(const ParsedLine<std::int32_t>& line) {
    // Every index the part has read is at most largest, so the table fits the line when it holds
    // that many; only a table that may be too small needs the line's own largest index.
    std::size_t span = line.count == 0 ? 0 : static_cast<std::size_t>(scan_.largest) + 1;
    if (span > (table_ != nullptr ? table_->size() : scan_.rest.size())) {
      std::uint32_t widest = 0;
      for (std::size_t k = 0; k < line.count; ++k)
        widest = std::max(widest, static_cast<std::uint32_t>(line.slots[k]));
      span = std::size_t{widest} + 1;
    }
    Count(line.label, line.slots, line.count, span);
  }

 private:
  // The lines of fold go to a table of their own while the budget lasts.
  void OpenFold(std::int32_t fold) {
    table_ = nullptr;
    if (scan_.tablesClosed) {
      scan_.givenUp.push_back(fold);
      return;
    }
    scan_.kept.push_back({fold, {}});
    scan_.listings.push_back(0);
    table_ = &scan_.kept.back().counts;
  }

  // Counts a used line whose indices all lie below span.
  void Count(std::int32_t label, const std::int32_t* indices, std::size_t count, std::size_t span) {
    if (table_ != nullptr) {
      std::uint64_t& listings = scan_.listings.back();
      if (listings + count <= kMostFoldListings && (span <= table_->size() || GrowTable(span))) {
        listings += count;
        table_->Add(label, indices, count);
        return;
      }
      GiveUpTable();
    }
    if (span <= scan_.rest.size() ||
        MakeRoomFor(static_cast<std::int32_t>(span - 1), scan_.rest, scan_.countsDropped)) {
      scan_.rest.Add(label, indices, count);
    }
  }

  // Grows the current table to hold needed features, or more as the part has seen larger
  // indices, if the budget and the memory allow.
  bool GrowTable(std::size_t needed) {
    const std::size_t old = table_->size();
    const std::size_t roomy =
        std::max({needed, static_cast<std::size_t>(scan_.largest) + 1, old + old / 4});
    for (const std::size_t size : {roomy, needed}) {
      const auto charge = static_cast<std::int64_t>((size - old) * sizeof(FoldCounts::Pair) +
                                                    (old == 0 ? kLeastTableCharge : 0));
      if (shared_.budget.fetch_sub(charge, std::memory_order_relaxed) < charge) {
        shared_.budget.fetch_add(charge, std::memory_order_relaxed);
        continue;
      }
      try {
        CheckModelFitsInMemory(static_cast<std::int64_t>(size), kFoldCountBytesPerFeature);
        table_->Resize(size);
        return true;
      } catch (const std::bad_alloc&) {
        shared_.budget.fetch_add(charge, std::memory_order_relaxed);
      }
    }
    return false;
  }

  // Moves the current fold's counts into rest, where the rest of its lines go too, and every
  // later fold's.
  void GiveUpTable() {
    const KeptFold& fold = scan_.kept.back();
    const std::size_t size = fold.counts.size();
    if (size == 0 ||
        MakeRoomFor(static_cast<std::int32_t>(size - 1), scan_.rest, scan_.countsDropped)) {
      scan_.rest.Add(fold.counts);
    }
    scan_.givenUp.push_back(fold.fold);
    scan_.kept.pop_back();
    scan_.listings.pop_back();
    scan_.tablesClosed = true;
    table_ = nullptr;
  }

  ScanShared& shared_;
  PartScan& scan_;
  std::size_t j_;
  CScanProgress& progress_;
  FoldCounts* table_ = nullptr;  // of the current fold, or none: rest
  std::size_t nextPiece_ = 0;    // the first of the pieces not placed yet
  std::int64_t offset_ = 0;      // of the line about to be read
  std::int64_t foldEnd_ = 0;     // the first line after the current fold
  std::int64_t firstLine_ = 0;
  std::uint32_t widest_ =
      0;  // the largest index of the line being parsed, a negative one above all
};

// The totals of every part's counts, a block of features at a time, so that the block of sums
// stays in the cache while each table passes through it; the blocks are shared among threads.
void SumCounts(const std::vector<PartScan>& scans, std::size_t threads, WideCounts& totals) {
  const std::size_t d = totals.size();
  constexpr std::size_t kBlock = 8192;
  const std::size_t blocks = (d + kBlock - 1) / kBlock;
  const std::size_t workers = std::clamp<std::size_t>(blocks, 1, threads);
  RunParts(workers, [&](std::size_t j) {
    for (std::size_t b = j * blocks / workers; b < (j + 1) * blocks / workers; ++b) {
      const std::size_t begin = b * kBlock;
      const std::size_t end = std::min(d, begin + kBlock);
      for (const PartScan& scan : scans) {
        totals.AddCounts(scan.rest, begin, end);
        for (const KeptFold& fold : scan.kept)
          totals.AddCounts(fold.counts, begin, end);
      }
    }
  });
  for (const PartScan& scan : scans) {
    totals.AddLinesAndCarries(scan.rest);
    for (const KeptFold& fold : scan.kept)
      totals.AddLinesAndCarries(fold.counts);
  }
}

// The fold tables of all parts as one table per fold, for the folds that no part gave up and
// whose joined counts cannot wrap.
std::vector<KeptFold> JoinFoldTables(std::vector<PartScan>& scans) {
  std::vector<std::int32_t> givenUp;
  for (const PartScan& scan : scans)
    givenUp.insert(givenUp.end(), scan.givenUp.begin(), scan.givenUp.end());
  std::sort(givenUp.begin(), givenUp.end());
  std::vector<KeptFold> joined;
  std::uint64_t joinedListings = 0;
  for (PartScan& scan : scans) {
    for (std::size_t f = 0; f < scan.kept.size(); ++f) {
      KeptFold& fold = scan.kept[f];
      if (std::binary_search(givenUp.begin(), givenUp.end(), fold.fold)) continue;
      if (joined.empty() || joined.back().fold != fold.fold) {
        joined.push_back(std::move(fold));
        joinedListings = scan.listings[f];
        continue;
      }
      // A fold that spans parts.
      joinedListings += scan.listings[f];
      if (joinedListings > kMostFoldListings) {
        givenUp.insert(std::upper_bound(givenUp.begin(), givenUp.end(), fold.fold), fold.fold);
        joined.pop_back();
        continue;
      }
      FoldCounts& into = joined.back().counts;
      if (fold.counts.size() > into.size()) std::swap(into, fold.counts);
      into.Add(fold.counts);
    }
  }
  for (KeptFold& fold : joined)
    fold.counts.SortCarries();
  return joined;
}

}  // namespace

ScannedFile ScanDimensionWithTotals(const std::string& fileName, const FileLayout& layout,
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

  ScanShared shared{fileName, lineCount, folds, FoldStart(lineCount, folds, 1), pieces};
  // Never more than a quarter of the machine's memory: the model and the totals need the rest.
  std::uint64_t budget = std::min<std::uint64_t>(settings.foldCountBudget, INT64_MAX);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    budget = std::min(budget,
                      static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 4);
  }
  shared.budget = static_cast<std::int64_t>(budget);
  const std::size_t parts = layout.parts.size();
  std::vector<PartScan> scans(parts);
  CScanProgress progress(clock, lineCount, parts);
  RunParts(
      parts,
      [&](std::size_t j) {
        CPartScanner(shared, scans[j], j, progress).Run(layout.parts[j], layout.firstLines[j]);
      },
      [&] { progress.Waiting(); });

  ScannedFile scanned;
  FileTotals& totals = scanned.totals;
  std::int32_t largest = 0;
  for (const PartScan& scan : scans) {
    largest = std::max(largest, scan.largest);
    // The parts lie in file order: the first fault of the lowest part is the first of all.
    if (!totals.firstFaultInFold0) totals.firstFaultInFold0 = scan.faults.inFold0;
    if (!totals.firstFaultOutsideFold0) totals.firstFaultOutsideFold0 = scan.faults.outsideFold0;
    totals.countsDropped = totals.countsDropped || scan.countsDropped;
  }
  scanned.dimension = static_cast<std::int64_t>(largest) + 1;
  if (totals.countsDropped) return scanned;
  totals.counts.Resize(static_cast<std::size_t>(scanned.dimension));
  SumCounts(scans, std::max<std::size_t>(perFold, 1), totals.counts);
  totals.keptFolds = JoinFoldTables(scans);
  totals.pieces = std::move(pieces);
  totals.piecesPerFold = totals.pieces.empty() ? 1 : perFold;
  return scanned;
}

ScannedFile ScanDimensionWithTotals(const std::string& fileName, std::int64_t lineCount,
                                    std::int32_t folds, MillisecondClock clock) {
  FileLayout layout;
  layout.parts = {FilePart{0, -1}};
  layout.firstLines = {0};
  layout.lineCount = lineCount;
  ScanSettings settings;
  settings.clock = clock;
  return ScanDimensionWithTotals(fileName, layout, folds, settings);
}

}  // namespace redfinch
