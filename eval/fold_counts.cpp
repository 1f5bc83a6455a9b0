// The counting side of cross-validation: the whole file's counts and those of its folds, made in
// the dimension scan by a thread per part of the file.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "output/clock.h"
#include "output/fatal_error.h"
#include "data/sparse_line.h"
#include "eval/cross_validation.h"
#include "eval/predictions.h"

namespace redfinch {

void LineFault::Raise(std::int64_t dimension) const {
  switch (kind) {
    case Kind::kBadLabel:
      FailBadLabel();
    case Kind::kIndexAboveDimension:
      FailIndexAboveDimension(dimension, index);
    case Kind::kNegativeIndex:
      FailNegativeIndex(index);
  }
  FailBadLabel();
}

namespace {

// Training's check of a used line whose label and indices are parsed: the first fault in token
// order, or none.
std::optional<LineFault> FaultOf(std::int32_t label, const std::int32_t* indices, std::size_t count,
                                 std::int64_t dimension) {
  if (label != 1 && label != -1) return LineFault{LineFault::Kind::kBadLabel, 0};
  for (std::size_t k = 0; k < count; ++k) {
    if (indices[k] >= dimension)
      return LineFault{LineFault::Kind::kIndexAboveDimension, indices[k]};
    if (indices[k] < 0) return LineFault{LineFault::Kind::kNegativeIndex, indices[k]};
  }
  return std::nullopt;
}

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
bool MakeRoomFor(std::int32_t index, LineCounts& counts, bool& dropped) {
  if (dropped) return false;
  const std::size_t needed = static_cast<std::size_t>(index) + 1;
  CHugeArray<LineCounts::Pair>& features = counts.features;
  if (needed <= features.size()) return true;
  // Grow geometrically, but never refuse an exact fit that a doubling would overshoot.
  for (const std::size_t size : {std::max(needed, 2 * features.size()), needed}) {
    try {
      CheckModelFitsInMemory(static_cast<std::int64_t>(size), kFoldCountBytesPerFeature);
      features.Resize(size);
      return true;
    } catch (const std::bad_alloc&) {
    }
  }
  dropped = true;
  features.Resize(0);
  return false;
}

// Adds the counts of from to those of to, which holds at least as many features.
template <typename ToCount, typename FromCount>
void AddCounts(BasicLineCounts<ToCount>& to, const BasicLineCounts<FromCount>& from) {
  const std::size_t size = from.features.size();
  for (std::size_t t = 0; t < size; ++t) {
    to.features[t].positive += from.features[t].positive;
    to.features[t].negative += from.features[t].negative;
  }
  to.positiveLines += from.positiveLines;
  to.negativeLines += from.negativeLines;
}

// Adds the carries of from to the counts of to, which hold all its features.
void AddCarries(LineCounts& to, const FoldCounts& from) {
  for (const std::uint32_t carry : from.carries) {
    LineCounts::Pair& pair = to.features[carry / 2];
    (carry % 2 == 0 ? pair.positive : pair.negative) += FoldCounts::kCarry;
  }
}

// Adds the counts of from to those of to, which holds at least as many features; a sum that
// wraps is a carry of to.
void AddFoldCounts(FoldCounts& to, const FoldCounts& from) {
  const std::size_t size = from.features.size();
  for (std::size_t t = 0; t < size; ++t) {
    FoldCounts::Pair& into = to.features[t];
    const FoldCounts::Pair& added = from.features[t];
    into.positive = static_cast<std::uint16_t>(into.positive + added.positive);
    into.negative = static_cast<std::uint16_t>(into.negative + added.negative);
    if (into.positive < added.positive) to.carries.push_back(2 * static_cast<std::uint32_t>(t));
    if (into.negative < added.negative) to.carries.push_back(2 * static_cast<std::uint32_t>(t) + 1);
  }
  to.carries.insert(to.carries.end(), from.carries.begin(), from.carries.end());
  to.positiveLines += from.positiveLines;
  to.negativeLines += from.negativeLines;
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

// One part's share of the scan.
struct PartScan {
  LineCounts rest;                      // the lines of folds without a table of their own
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

// Progress lines for all parts, written by the thread of part 0 as ScanDimension writes them.
class CScanProgress {
 public:
  CScanProgress(MillisecondClock clock, std::int64_t lineCount, std::size_t parts)
      : clock_(clock), lineCount_(lineCount), progress_(parts), partsLeft_(parts - 1) {
    start_ = clock_();
    lastReport_ = start_;
  }

  // After each line of part j.
  void LineDone(std::size_t j, std::int64_t linesDone) {
    progress_[j].lines.store(linesDone, std::memory_order_relaxed);
    if (j == 0) Check();
  }
  // Another part has finished.
  void PartDone() {
    const std::lock_guard<std::mutex> lock(mutex_);
    --partsLeft_;
    changed_.notify_all();
  }
  // Part 0 goes on reporting until the other parts have finished.
  void WaitForOtherParts() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (partsLeft_ > 0) {
      changed_.wait_for(lock, std::chrono::milliseconds(100));
      lock.unlock();
      Check();
      lock.lock();
    }
  }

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
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t partsLeft_;
};

// The scan of one part of the file, whose first line is firstLine.
class CPartScanner {
 public:
  CPartScanner(ScanShared& shared, PartScan& scan) : shared_(shared), scan_(scan) {}

  void Run(const FilePart& part, std::int64_t firstLine, std::size_t j, CScanProgress& progress) {
    LineReader reader(shared_.fileName, part);
    std::vector<LineStart>& pieces = shared_.pieces;
    const auto before = [](const LineStart& start, std::int64_t line) { return start.line < line; };
    auto nextPiece = static_cast<std::size_t>(
        std::lower_bound(pieces.begin(), pieces.end(), firstLine, before) - pieces.begin());
    std::int64_t offset = part.begin;
    std::int64_t foldEnd = firstLine;
    // A line is counted while the next one is parsed: the counts its indices need were asked for
    // during its own parse and have arrived by then.
    std::vector<std::int32_t> parsed;
    std::vector<std::int32_t> pending;
    std::size_t pendingCount = 0;
    std::size_t pendingSpan = 0;
    std::int32_t pendingLabel = 0;  // 0: no line pending
    const auto countPending = [&] {
      if (pendingLabel != 0) Count(pendingLabel, pending.data(), pendingCount, pendingSpan);
      pendingLabel = 0;
    };
    std::string_view line;
    for (std::int64_t n = firstLine; n < shared_.lineCount && reader.Next(line); ++n) {
      while (nextPiece < pieces.size() && pieces[nextPiece].line == n) {
        pieces[nextPiece++].offset = offset;
      }
      // The byte after a line is the carriage return of its CR LF, or its line feed.
      offset += static_cast<std::int64_t>(line.size()) + 1 + (line.data()[line.size()] == '\r');
      if (n >= foldEnd) {
        countPending();
        const std::int32_t fold = FoldOf(n, shared_.lineCount, shared_.folds);
        foldEnd = FoldStart(shared_.lineCount, shared_.folds, fold + 1);
        OpenFold(fold);
      }
      std::int32_t* out = RoomForIndices(line, parsed);
      std::uint32_t widest = 0;  // the largest index, a negative one above all
      const std::int32_t label = ParseAndScanDataLine(line, scan_.largest, [&](std::int32_t index) {
        if (table_ != nullptr) {
          table_->Prefetch(index);
        } else {
          scan_.rest.Prefetch(index);
        }
        widest = std::max(widest, static_cast<std::uint32_t>(index));
        *out++ = index;
      });
      const std::size_t count = static_cast<std::size_t>(out - parsed.data());
      countPending();
      // Every index is at most largest, below the dimension, so only the label and the signs can
      // make training refuse the line.
      if ((label == 1 || label == -1) && widest <= INT_MAX) {
        std::swap(parsed, pending);
        pendingCount = count;
        pendingSpan = count == 0 ? 0 : std::size_t{widest} + 1;
        pendingLabel = label;
      } else {
        scan_.faults.Note(*FaultOf(label, parsed.data(), count, std::int64_t{INT_MAX} + 1),
                          n < shared_.fold0End);
      }
      progress.LineDone(j, n - firstLine + 1);
    }
    countPending();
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
      if (listings + count <= kMostFoldListings &&
          (span <= table_->features.size() || GrowTable(span))) {
        listings += count;
        table_->Add(label, indices, count);
        return;
      }
      GiveUpTable();
    }
    if (span <= scan_.rest.features.size() ||
        MakeRoomFor(static_cast<std::int32_t>(span - 1), scan_.rest, scan_.countsDropped)) {
      scan_.rest.Add(label, indices, count);
    }
  }

  // Grows the current table to hold needed features, or more as the part has seen larger
  // indices, if the budget and the memory allow.
  bool GrowTable(std::size_t needed) {
    const std::size_t old = table_->features.size();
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
        table_->features.Resize(size);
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
    const std::size_t size = fold.counts.features.size();
    if (size == 0 ||
        MakeRoomFor(static_cast<std::int32_t>(size - 1), scan_.rest, scan_.countsDropped)) {
      AddCounts(scan_.rest, fold.counts);
      AddCarries(scan_.rest, fold.counts);
    }
    scan_.givenUp.push_back(fold.fold);
    scan_.kept.pop_back();
    scan_.listings.pop_back();
    scan_.tablesClosed = true;
    table_ = nullptr;
  }

  ScanShared& shared_;
  PartScan& scan_;
  FoldCounts* table_ = nullptr;  // of the current fold, or none: rest
};

// The totals of every part's counts, a block of features at a time, so that the block of sums
// stays in the cache while each table passes through it; the blocks are shared among threads.
void SumCounts(const std::vector<PartScan>& scans, std::size_t threads, LineCounts& totals) {
  const std::size_t d = totals.features.size();
  constexpr std::size_t kBlock = 8192;
  const std::size_t blocks = (d + kBlock - 1) / kBlock;
  const std::size_t workers = std::clamp<std::size_t>(blocks, 1, threads);
  RunParts(workers, [&](std::size_t j) {
    for (std::size_t b = j * blocks / workers; b < (j + 1) * blocks / workers; ++b) {
      const std::size_t begin = b * kBlock;
      const std::size_t end = std::min(d, begin + kBlock);
      LineCounts::Pair* const sums = totals.features.data();
      const auto add = [&](const auto& table) {
        const std::size_t stop = std::min(end, table.features.size());
        for (std::size_t t = begin; t < stop; ++t) {
          sums[t].positive += table.features[t].positive;
          sums[t].negative += table.features[t].negative;
        }
      };
      for (const PartScan& scan : scans) {
        add(scan.rest);
        for (const KeptFold& fold : scan.kept)
          add(fold.counts);
      }
    }
  });
  for (const PartScan& scan : scans) {
    totals.positiveLines += scan.rest.positiveLines;
    totals.negativeLines += scan.rest.negativeLines;
    for (const KeptFold& fold : scan.kept) {
      totals.positiveLines += fold.counts.positiveLines;
      totals.negativeLines += fold.counts.negativeLines;
      AddCarries(totals, fold.counts);
    }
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
      if (fold.counts.features.size() > into.features.size()) std::swap(into, fold.counts);
      AddFoldCounts(into, fold.counts);
    }
  }
  for (KeptFold& fold : joined)
    std::sort(fold.counts.carries.begin(), fold.counts.carries.end());
  return joined;
}

}  // namespace

FileTotals CountFileTotals(const std::string& fileName, std::int64_t lineCount,
                           std::int64_t dimension, std::int64_t fold0End) {
  FileTotals totals;
  totals.counts.features.Resize(static_cast<std::size_t>(dimension));
  LineReader reader(fileName);
  std::vector<std::int32_t> indices;
  FirstFaults faults;
  std::string_view line;
  for (std::int64_t n = 0; n < lineCount; ++n) {
    if (!reader.Next(line)) break;
    std::int32_t* out = RoomForIndices(line, indices);
    const std::int32_t label = ParseDataLine(line, [&](std::int32_t index) { *out++ = index; });
    const std::size_t count = static_cast<std::size_t>(out - indices.data());
    if (const auto fault = FaultOf(label, indices.data(), count, dimension)) {
      faults.Note(*fault, n < fold0End);
    } else {
      totals.counts.Add(label, indices.data(), count);
    }
  }
  totals.firstFaultInFold0 = faults.inFold0;
  totals.firstFaultOutsideFold0 = faults.outsideFold0;
  return totals;
}

FileLayout LayOutFile(const std::string& fileName, std::size_t parts) {
  FileLayout layout;
  layout.parts = SplitFile(fileName, parts);
  const std::size_t count = layout.parts.size();
  std::vector<std::int64_t> lineFeeds(count, 0);
  std::vector<char> lastBytes(count, '\n');  // of the parts that have bytes
  std::vector<char> opened(count, 0);
  RunParts(count, [&](std::size_t j) {
    LineReader reader(fileName, layout.parts[j]);
    if (!reader.IsOpen()) return;
    opened[j] = 1;
    for (std::string_view block = reader.NextBlock(); !block.empty(); block = reader.NextBlock()) {
      lineFeeds[j] += CountLineFeeds(block.data(), block.size());
      lastBytes[j] = block.back();
    }
  });
  if (std::find(opened.begin(), opened.end(), 0) != opened.end()) {
    FatalError("File not found (" + fileName + ").\n");
  }
  std::int64_t lines = 0;
  char lastByte = '\n';
  for (std::size_t j = 0; j < count; ++j) {
    layout.firstLines.push_back(lines);
    lines += lineFeeds[j];
    // Only the last part can end without a line feed; an empty one has kept '\n'.
    if (lineFeeds[j] > 0 || lastBytes[j] != '\n') lastByte = lastBytes[j];
  }
  layout.lineCount = lines + (lastByte != '\n' ? 1 : 0);
  return layout;
}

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
  RunParts(parts, [&](std::size_t j) {
    if (j == 0) {
      CPartScanner(shared, scans[j]).Run(layout.parts[j], layout.firstLines[j], j, progress);
      progress.WaitForOtherParts();
      return;
    }
    struct Finished {
      CScanProgress& progress;
      ~Finished() { progress.PartDone(); }
    } finished{progress};
    CPartScanner(shared, scans[j]).Run(layout.parts[j], layout.firstLines[j], j, progress);
  });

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
  totals.counts.features.Resize(static_cast<std::size_t>(scanned.dimension));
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
