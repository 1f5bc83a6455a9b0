#include "model/training.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "data/data_scan.h"
#include "data/file_info.h"
#include "data/file_parts.h"
#include "data/line_pass.h"
#include "model/classifier.h"
#include "model/count_table.h"
#include "model/weights.h"
#include "output/fatal_error.h"

namespace redfinch {

void LineFault::Raise(std::int64_t dimension, Labels labels) const {
  switch (kind) {
    case Kind::kIndexAboveDimension:
      FailIndexAboveDimension(dimension, index);
    case Kind::kNegativeIndex:
      FailNegativeIndex(index);
    case Kind::kBadLabel:
      break;
  }
  FailBadLabel(labels);
}

std::optional<LineFault> FaultOf(std::int32_t label, const std::int32_t* indices, std::size_t count,
                                 std::int64_t dimension) {
  if (label != 1 && label != -1) return LineFault{LineFault::Kind::kBadLabel, 0};
  for (std::size_t k = 0; k < count; ++k) {
    if (indices[k] < 0) return LineFault{LineFault::Kind::kNegativeIndex, indices[k]};
    if (indices[k] >= dimension) {
      return LineFault{LineFault::Kind::kIndexAboveDimension, indices[k]};
    }
  }
  return std::nullopt;
}

namespace {

// The training tables: narrow counts (8 or 16 bits), a small share of the memory that the
// scattered increments miss in, and of the memory to clear. Each part of the file counts into a
// table of its own, up to kMostTables of them; beyond that, parts share the tables and count into
// them atomically, so that the memory stops growing with the parts.
constexpr std::size_t kMostTables = 4;

// What one part of the file gave: its lines and wraps when it shares the table, and the fault it
// stopped at. A part that meets a fault stops there, and the pass raises the fault of the
// earliest part only after every part is done, so the message is the one a single reader going
// through the file would have stopped with.
template <typename Count>
struct alignas(64) PartOutcome {
  typename CCountTable<Count>::SharedPart counted;
  std::int64_t linesRead = 0;  // before the fault line, when there is one
  std::optional<LineFault> fault;
};

// The lines a pass uses, by their numbers: those of readRange outside skipRange. The file's
// first line is number readRange.first. labels: how the file writes its classes.
struct UsedLines {
  LineRange read;
  LineRange skip;
  Labels labels = Labels::kMinusOneOne;
};

// Training's pass over the lines of one part, into a table of its own or one it shares with the
// other parts; its labels read as kFileLabels says.
template <typename Count, bool kShared, Labels kFileLabels>
class CTrainingPass {
 public:
  static constexpr Labels kLabels = kFileLabels;

  CTrainingPass(CCountTable<Count>& counts, std::int64_t dimension, UsedLines used,
                PartOutcome<Count>& tally)
      : counts_(counts), dimension_(dimension), used_(used), tally_(tally) {}

  template <typename Flush>
  bool Wants(std::int64_t n, std::string_view, Flush&) {
    if (used_.skip.Contains(n)) return false;
    widest_ = 0;
    return true;
  }
  std::int32_t SlotOf(std::int32_t index) {
    counts_.Prefetch(index);
    widest_ = std::max(widest_, static_cast<std::uint32_t>(index));
    return index;
  }
  LineUse Check(const ParsedLine<std::int32_t>& line) {
    if (TakesLine(line.label, widest_, dimension_)) return LineUse::kUse;
    tally_.fault = FaultOf(line.label, line.slots, line.count, dimension_);
    return tally_.fault ? LineUse::kStop : LineUse::kUse;
  }
  bool CountsOnce(const ParsedLine<std::int32_t>&) const noexcept { return true; }
  void Use(const ParsedLine<std::int32_t>& line) {
    if constexpr (kShared) {
      counts_.AddShared(line.label, line.slots, line.count, tally_.counted);
    } else {
      counts_.Add(line.label, line.slots, line.count);
    }
  }

 private:
  CCountTable<Count>& counts_;
  std::int64_t dimension_;
  UsedLines used_;
  PartOutcome<Count>& tally_;
  std::uint32_t widest_ = 0;  // of the line being parsed
};

// Counts the used lines of one part, whose first line has number firstNumber, into counts: shared
// with the other parts when there are several.
template <typename Count>
void CountPart(const InputFile& input, FilePart part, std::int64_t firstNumber,
               CCountTable<Count>& counts, bool shared, std::int64_t dimension, UsedLines used,
               PartOutcome<Count>& tally) {
  if (firstNumber >= used.read.last) return;
  LineReader reader = OpenPart(input, part);
  const auto run = [&](auto& pass) {
    tally.linesRead =
        RunLinePass<std::int32_t>(reader, firstNumber, used.read.last, pass) - firstNumber;
  };
  const auto runAs = [&]<Labels kLabels> {
    if (shared) {
      CTrainingPass<Count, true, kLabels> pass(counts, dimension, used, tally);
      run(pass);
    } else {
      CTrainingPass<Count, false, kLabels> pass(counts, dimension, used, tally);
      run(pass);
    }
  };
  if (used.labels == Labels::kZeroOne) {
    runAs.template operator()<Labels::kZeroOne>();
  } else {
    runAs.template operator()<Labels::kMinusOneOne>();
  }
}

// Every part learns the number of its first line before it counts: right for any ranges.
template <typename Count>
std::vector<PartOutcome<Count>> CountNumberedParts(const InputFile& input,
                                                   const std::vector<FilePart>& cut,
                                                   std::vector<CCountTable<Count>>& tables,
                                                   std::int64_t dimension, UsedLines used) {
  std::vector<PartOutcome<Count>> tallies(cut.size());
  RunNumberedParts(input, cut, [&](std::size_t j, std::int64_t firstLine) {
    CountPart(input, cut[j], used.read.first + firstLine, tables[j % tables.size()],
              cut.size() > tables.size(), dimension, used, tallies[j]);
  });
  return tallies;
}

// Whether the pass will likely use every line to the end of the file: the skip range leaves the
// read range whole, and the read range holds more lines than the file seems to have, by the
// share of line feeds in samples spread over it.
bool LikelyUsesEveryLine(const InputFile& input, UsedLines used) {
  const bool skipsNothing = used.skip.first >= used.skip.last ||
                            used.skip.last <= used.read.first || used.skip.first >= used.read.last;
  if (used.read.first >= used.read.last || !skipsNothing) return false;
  const std::int64_t size = input.info.size;
  const int fd = ::open(input.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr std::int64_t kSamples = 8;
  std::vector<char> sample(std::size_t{1} << 16);
  std::int64_t bytes = 0;
  std::int64_t lineFeeds = 0;
  for (std::int64_t k = 0; k < kSamples && size > 0; ++k) {
    const std::int64_t room = k + 1 == kSamples ? size - size / kSamples * k : size / kSamples;
    const ssize_t n = ::pread(fd, sample.data(), std::min<std::size_t>(sample.size(), room),
                              static_cast<off_t>(size / kSamples * k));
    if (n <= 0) break;
    bytes += n;
    lineFeeds += CountLineFeeds(sample.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (bytes == 0) return false;
  const double estimatedLines =
      static_cast<double>(size) * static_cast<double>(lineFeeds) / static_cast<double>(bytes);
  // A little below the estimate still counts, so that a range that ends exactly at the end of
  // the file is not missed; a guess that proves wrong costs a second pass, never a wrong count.
  return static_cast<double>(used.read.last) - static_cast<double>(used.read.first) >=
         0.9 * estimatedLines;
}

// All parts count at once, each taking every line of its part, and the line numbers are checked
// afterwards: right when no part read past the read range, which saves each part the count of
// the lines before it. Empty when some part did.
template <typename Count>
std::optional<std::vector<PartOutcome<Count>>> CountWholeParts(
    const InputFile& input, const std::vector<FilePart>& cut,
    std::vector<CCountTable<Count>>& tables, std::int64_t dimension, UsedLines used) {
  std::vector<PartOutcome<Count>> tallies(cut.size());
  const UsedLines everything{{0, INT64_MAX}, {0, 0}, used.labels};
  RunParts(cut.size(), [&](std::size_t j) {
    CountPart(input, cut[j], 0, tables[j % tables.size()], cut.size() > tables.size(), dimension,
              everything, tallies[j]);
  });
  std::int64_t first = used.read.first;  // the number of the part's first line
  for (const PartOutcome<Count>& tally : tallies) {
    const bool faulted = tally.fault.has_value();
    // Its last line taken, or the fault line, must lie before readRange.last.
    if (tally.linesRead + (faulted ? 1 : 0) > used.read.last - first) return std::nullopt;
    if (faulted) break;  // the lines after it are never used
    first += tally.linesRead;
  }
  return tallies;
}

// Counts the used lines of the parts of cut into tableCount tables of Count-wide counts (which the
// memory check has allowed), and hands them to use(positiveLines, negativeLines, makeReader),
// where makeReader() gives a reader of the exact counts of features 0, 1, 2, ... in turn.
template <typename Count, typename Use>
void CountAndUse(const InputFile& input, const std::vector<FilePart>& cut, std::size_t tableCount,
                 std::int64_t dimension, UsedLines used, Use&& use) {
  using Table = CCountTable<Count>;
  const auto d = static_cast<std::size_t>(dimension);
  std::vector<Table> tables(tableCount);
  for (Table& table : tables)
    table.Resize(d);
  std::optional<std::vector<PartOutcome<Count>>> tallies;
  if (cut.size() > 1 && LikelyUsesEveryLine(input, used)) {
    tallies = CountWholeParts(input, cut, tables, dimension, used);
    // A guess that proved wrong counted lines it must not use: they are counted again from
    // nothing.
    if (!tallies) {
      for (Table& table : tables)
        table.Clear();
    }
  }
  if (!tallies) tallies = CountNumberedParts(input, cut, tables, dimension, used);
  // The first fault in the file is in the first part that has one.
  for (const PartOutcome<Count>& tally : *tallies) {
    if (tally.fault) tally.fault->Raise(dimension, used.labels);
  }
  // The lines and the carries of every table and part go to the first table, which is read with
  // the counts of the others added.
  Table& first = tables.front();
  std::vector<const Table*> read = {&first};
  for (std::size_t j = 1; j < tables.size(); ++j) {
    first.AddLinesAndCarries(tables[j]);
    read.push_back(&tables[j]);
  }
  for (const PartOutcome<Count>& tally : *tallies)
    first.AddPart(tally.counted);
  first.SortCarries();
  use(first.positiveLines, first.negativeLines,
      [&read] { return typename Table::CSumReader(read); });
}

// The bytes of the parts that count into each of tableCount tables, at the most.
std::int64_t MostBytesPerTable(const std::vector<FilePart>& cut, std::size_t tableCount,
                               std::int64_t fileSize) {
  std::vector<std::int64_t> bytes(tableCount, 0);
  for (std::size_t j = 0; j < cut.size(); ++j) {
    const std::int64_t end = cut[j].end >= 0 ? cut[j].end : fileSize;
    bytes[j % tableCount] += std::max<std::int64_t>(end - cut[j].begin, 0);
  }
  return *std::max_element(bytes.begin(), bytes.end());
}

// Counts the used lines of within, cut into at most parts parts (0: as many as its bytes and the
// machine call for), into tables as narrow as the memory check allows, and hands them to use as
// CountAndUse does.
template <typename Use>
void CountLinesOf(const InputFile& input, FilePart within, std::int64_t dimension,
                  LineRange readRange, LineRange skipRange, std::size_t parts, Labels labels,
                  Use&& use) {
  const FileInfo& file = input.info;
  if (!file.opens) FatalError(kFileNotFound);
  const std::vector<FilePart> cut = SplitFile(
      input, std::max<std::size_t>(parts > 0 ? parts : PartCountFor(input, within), 1), within);
  const std::size_t tableCount = std::min(cut.size(), kMostTables);
  // 8-bit counts where a table cannot take more listings than 64 per feature (a listing takes two
  // bytes at the least): their wraps, a carry of four bytes per 256 listings, then stay under a
  // byte per feature. 16 bits otherwise.
  const std::int64_t bytes = MostBytesPerTable(cut, tableCount, file.regular ? file.size : -1);
  const bool eightBits = file.regular && bytes <= 128 * dimension;
  // The count tables, then the weights' entries beside them while they are built.
  const std::size_t countBytes = eightBits ? 2 : 4;
  CheckFeatureTablesFit(dimension, tableCount * countBytes + CWeights::kCompactBytesPerFeature);
  const UsedLines used{readRange, skipRange, labels};
  if (eightBits) {
    CountAndUse<std::uint8_t>(input, cut, tableCount, dimension, used, use);
  } else {
    CountAndUse<std::uint16_t>(input, cut, tableCount, dimension, used, use);
  }
}

}  // namespace

void TrainWeights(CWeights& weights, const InputFile& input, std::int64_t lineCount,
                  std::int64_t dimension, LineRange readRange, LineRange skipRange,
                  std::size_t parts, Labels labels) {
  CountLinesOf(input, FilePart{}, dimension, readRange, skipRange, parts, labels,
               [&](std::int64_t positiveLines, std::int64_t negativeLines, auto&& makeReader) {
                 weights.Build(static_cast<std::size_t>(dimension), positiveLines, negativeLines,
                               lineCount, makeReader);
               });
}

void CountTrainingLines(const InputFile& input, FilePart within, std::int64_t dimension,
                        LineRange readRange, LineRange skipRange, const UseCounts& use,
                        Labels labels) {
  CountLinesOf(input, within, dimension, readRange, skipRange, 0, labels,
               [&](std::int64_t positiveLines, std::int64_t negativeLines, auto&& makeReader) {
                 FeatureCountReader counts = makeReader();
                 use(positiveLines, negativeLines, counts);
               });
}

void CSparrowhawk::Train(const InputFile& input, std::int64_t lineCount, std::int64_t dimension) {
  TrainOnRange(input, lineCount, dimension, {0, lineCount}, {lineCount, lineCount});
}

void CSparrowhawk::TrainOnRange(const InputFile& input, std::int64_t lineCount,
                                std::int64_t dimension, LineRange readRange, LineRange skipRange) {
  TrainOnParts(input, lineCount, dimension, readRange, skipRange, PartCountFor(input));
}

void CSparrowhawk::TrainOnParts(const InputFile& input, std::int64_t lineCount,
                                std::int64_t dimension, LineRange readRange, LineRange skipRange,
                                std::size_t parts) {
  if (!input.info.opens) FatalError(kFileNotFound);
  // The tables of this model, and the weights they are copied from.
  CheckModelFitsInMemory(dimension, CWeights::kCompactBytesPerFeature);
  CWeights weights;
  TrainWeights(weights, input, lineCount, dimension, readRange, skipRange,
               std::max<std::size_t>(parts, 1));
  weights.CopyTo(*this);
}

}  // namespace redfinch
