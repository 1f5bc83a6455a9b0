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

void LineFault::Raise(std::int64_t dimension) const {
  switch (kind) {
    case Kind::kIndexAboveDimension:
      FailIndexAboveDimension(dimension, index);
    case Kind::kNegativeIndex:
      FailNegativeIndex(index);
    case Kind::kBadLabel:
      break;
  }
  FailBadLabel();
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

// The training table: 32-bit counts, half the memory that the scattered increments miss in.
using TrainingCounts = CCountTable<std::uint32_t>;

// What one part of the file gave: its counts (null when it used no line), and the fault it
// stopped at. A part that meets a fault stops there, and the pass raises the fault of the
// earliest part only after every part is done, so the message is the one a single reader going
// through the file would have stopped with.
struct alignas(64) PartTally {
  std::unique_ptr<TrainingCounts> counts;
  std::int64_t linesRead = 0;  // before the fault line, when there is one
  std::optional<LineFault> fault;
};

// The lines a pass uses, by their numbers: those of readRange outside skipRange. The file's
// first line is number readRange.first.
struct UsedLines {
  LineRange read;
  LineRange skip;
};

// Training's pass over the lines of one part.
class CTrainingPass {
 public:
  CTrainingPass(std::int64_t dimension, UsedLines used, PartTally& tally)
      : dimension_(dimension), used_(used), tally_(tally) {}

  template <typename Flush>
  bool Wants(std::int64_t n, std::string_view, Flush&) {
    if (used_.skip.Contains(n)) return false;
    if (tally_.counts == nullptr) {
      // Only a part that uses a line needs a table.
      tally_.counts = std::make_unique<TrainingCounts>(static_cast<std::size_t>(dimension_));
    }
    widest_ = 0;
    return true;
  }
  std::int32_t SlotOf(std::int32_t index) {
    tally_.counts->Prefetch(index);
    widest_ = std::max(widest_, static_cast<std::uint32_t>(index));
    return index;
  }
  LineUse Check(const ParsedLine<std::int32_t>& line) {
    if (TakesLine(line.label, widest_, dimension_)) return LineUse::kUse;
    tally_.fault = FaultOf(line.label, line.slots, line.count, dimension_);
    return tally_.fault ? LineUse::kStop : LineUse::kUse;
  }
  void Use(const ParsedLine<std::int32_t>& line) {
    tally_.counts->Add(line.label, line.slots, line.count);
  }

 private:
  std::int64_t dimension_;
  UsedLines used_;
  PartTally& tally_;
  std::uint32_t widest_ = 0;  // of the line being parsed
};

// Counts the used lines of one part, whose first line has number firstNumber.
void CountPart(const std::string& fileName, FilePart part, std::int64_t firstNumber,
               std::int64_t dimension, UsedLines used, PartTally& tally) {
  if (firstNumber >= used.read.last) return;
  LineReader reader = OpenPart(fileName, part);
  CTrainingPass pass(dimension, used, tally);
  tally.linesRead =
      RunLinePass<std::int32_t>(reader, firstNumber, used.read.last, pass) - firstNumber;
}

// Every part learns the number of its first line before it counts: right for any ranges.
std::vector<PartTally> CountNumberedParts(const std::string& fileName,
                                          const std::vector<FilePart>& cut, std::int64_t dimension,
                                          UsedLines used) {
  std::vector<PartTally> tallies(cut.size());
  RunNumberedParts(fileName, cut, [&](std::size_t j, std::int64_t firstLine) {
    CountPart(fileName, cut[j], used.read.first + firstLine, dimension, used, tallies[j]);
  });
  return tallies;
}

// Whether the pass will likely use every line to the end of the file: the skip range leaves the
// read range whole, and the read range holds more lines than the file seems to have, by the
// share of line feeds in samples spread over it.
bool LikelyUsesEveryLine(const std::string& fileName, UsedLines used) {
  const bool skipsNothing = used.skip.first >= used.skip.last ||
                            used.skip.last <= used.read.first || used.skip.first >= used.read.last;
  if (used.read.first >= used.read.last || !skipsNothing) return false;
  const std::int64_t size = ProbeFile(fileName).size;
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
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
std::optional<std::vector<PartTally>> CountWholeParts(const std::string& fileName,
                                                      const std::vector<FilePart>& cut,
                                                      std::int64_t dimension, UsedLines used) {
  std::vector<PartTally> tallies(cut.size());
  const UsedLines everything{{0, INT64_MAX}, {0, 0}};
  RunParts(cut.size(), [&](std::size_t j) {
    CountPart(fileName, cut[j], 0, dimension, everything, tallies[j]);
  });
  std::int64_t first = used.read.first;  // the number of the part's first line
  for (const PartTally& tally : tallies) {
    const bool faulted = tally.fault.has_value();
    // Its last line taken, or the fault line, must lie before readRange.last.
    if (tally.linesRead + (faulted ? 1 : 0) > used.read.last - first) return std::nullopt;
    if (faulted) break;  // the lines after it are never used
    first += tally.linesRead;
  }
  return tallies;
}

}  // namespace

void CSparrowhawk::Train(const std::string& fileName, std::int64_t lineCount,
                         std::int64_t dimension) {
  TrainOnRange(fileName, lineCount, dimension, {0, lineCount}, {lineCount, lineCount});
}

void CSparrowhawk::TrainOnRange(const std::string& fileName, std::int64_t lineCount,
                                std::int64_t dimension, LineRange readRange, LineRange skipRange) {
  TrainOnParts(fileName, lineCount, dimension, readRange, skipRange, PartCountFor(fileName));
}

void CSparrowhawk::TrainOnParts(const std::string& fileName, std::int64_t lineCount,
                                std::int64_t dimensionArg, LineRange readRange, LineRange skipRange,
                                std::size_t parts) {
  if (!ProbeFile(fileName).opens) FatalError("File not found ...");
  // Every part may need a count table of its own; fewer parts when they would not all fit.
  for (parts = std::max<std::size_t>(parts, 1);; --parts) {
    try {
      CheckModelFitsInMemory(dimensionArg, parts * sizeof(TrainingCounts::Pair));
      break;
    } catch (const std::bad_alloc&) {
      if (parts == 1) throw;
    }
  }

  const std::vector<FilePart> cut = SplitFile(fileName, parts);
  const UsedLines used{readRange, skipRange};
  std::optional<std::vector<PartTally>> tallies;
  if (cut.size() > 1 && LikelyUsesEveryLine(fileName, used)) {
    tallies = CountWholeParts(fileName, cut, dimensionArg, used);
  }
  if (!tallies) tallies = CountNumberedParts(fileName, cut, dimensionArg, used);
  // The first fault in the file is in the first part that has one.
  for (const PartTally& tally : *tallies) {
    if (tally.fault) tally.fault->Raise(dimensionArg);
  }

  // The parts' counts, added up into the first table.
  const std::size_t d = static_cast<std::size_t>(dimensionArg);
  std::unique_ptr<TrainingCounts> counts;
  for (PartTally& tally : *tallies) {
    if (tally.counts == nullptr) continue;
    if (counts == nullptr) {
      counts = std::move(tally.counts);
    } else {
      counts->Add(*tally.counts);
      tally.counts.reset();
    }
  }
  if (counts == nullptr) counts = std::make_unique<TrainingCounts>(d);
  counts->SortCarries();

  CWeights weights;
  weights.Build(d, counts->positiveLines, counts->negativeLines, lineCount,
                [&counts] { return counts->Counts(); });
  counts.reset();
  weights.CopyTo(*this);
}

}  // namespace redfinch
