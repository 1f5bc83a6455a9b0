#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "output/fatal_error.h"
#include "data/data_scan.h"
#include "data/file_parts.h"
#include "model/class_counts.h"
#include "model/class_logs.h"
#include "model/classifier.h"
#include "model/huge_pages.h"

namespace redfinch {

namespace {

// Enough looked-up counts to cover nearly every feature of a sparse file, never more logs than
// the features themselves would need.
std::size_t LogTableSize(std::size_t dimension) {
  return std::min<std::size_t>(4096, dimension / 8);
}

// Why a used line cannot be trained on. A part that meets one stops there, and the pass raises
// the fault of the earliest part only after every part is done, so the message is the one a
// single reader going through the file would have stopped with.
struct TrainingFault {
  enum class Kind { kNone, kBadLabel, kIndexAboveDimension, kNegativeIndex };
  Kind kind = Kind::kNone;
  std::int32_t index = 0;
};

// The first of indices, in line order, that the model has no entry for.
TrainingFault FirstBadIndex(const std::int32_t* indices, std::size_t count,
                            std::int64_t dimension) {
  for (std::size_t k = 0; k < count; ++k) {
    if (indices[k] < 0) return {TrainingFault::Kind::kNegativeIndex, indices[k]};
    if (indices[k] >= dimension) return {TrainingFault::Kind::kIndexAboveDimension, indices[k]};
  }
  std::abort();  // the caller saw one
}

[[noreturn]] void Raise(const TrainingFault& fault, std::int64_t dimension) {
  switch (fault.kind) {
    case TrainingFault::Kind::kIndexAboveDimension:
      FailIndexAboveDimension(dimension, fault.index);
    case TrainingFault::Kind::kNegativeIndex:
      FailNegativeIndex(fault.index);
    case TrainingFault::Kind::kBadLabel:
    case TrainingFault::Kind::kNone:
      break;
  }
  FailBadLabel();
}

// What one part of the file gave: its counts (null when it used no line), its lines of each
// class, and the fault it stopped at.
struct PartTally {
  std::unique_ptr<ClassCounts> counts;
  std::int64_t positiveLines = 0;
  std::int64_t negativeLines = 0;
  std::int64_t linesRead = 0;  // before the fault line, when there is one
  TrainingFault fault;
};

// The lines a pass uses, by their numbers: those of readRange outside skipRange. The file's
// first line is number readRange.first.
struct UsedLines {
  LineRange read;
  LineRange skip;
};

// Counts the used lines of one part, whose first line has number firstNumber.
void CountPart(const std::string& fileName, FilePart part, std::int64_t firstNumber,
               std::int64_t dimension, UsedLines used, PartTally& tally) {
  std::int64_t n = firstNumber;
  if (n >= used.read.last) return;
  LineReader reader(fileName, part);
  const std::size_t d = static_cast<std::size_t>(dimension);
  const std::uint32_t* pairs = nullptr;
  // A line is counted while the next one is parsed: the counts its indices need were asked for
  // during its own parse and have arrived by then. The scattered increments, not the parsing,
  // are what costs.
  std::vector<std::int32_t> parsed;
  std::vector<std::int32_t> pending;
  std::size_t pendingCount = 0;
  bool pendingPositive = false;
  std::string_view line;
  for (; n < used.read.last; ++n) {
    if (!ReadLine(reader, line)) break;
    if (used.skip.Contains(n)) continue;
    if (pairs == nullptr) {
      // Only a part that uses a line needs a table.
      tally.counts = std::make_unique<ClassCounts>(d);
      pairs = tally.counts->Pairs();
    }
    std::int32_t* out = RoomForIndices(line, parsed);
    bool outside = false;
    const std::int32_t label = ParseDataLine<true>(line, [&](std::int32_t index) {
      const auto slot = static_cast<std::size_t>(static_cast<std::uint32_t>(index));
      if (slot < d) {
        __builtin_prefetch(pairs + 2 * slot, 1, 3);
      } else {
        outside = true;
      }
      *out++ = index;
    });
    const std::size_t count = static_cast<std::size_t>(out - parsed.data());
    if (label != 1 && label != -1) {
      tally.fault = {TrainingFault::Kind::kBadLabel, 0};
      break;
    }
    if (outside) {
      tally.fault = FirstBadIndex(parsed.data(), count, dimension);
      break;
    }
    ++(label == 1 ? tally.positiveLines : tally.negativeLines);
    tally.counts->Add(pendingPositive, pending.data(), pendingCount);
    parsed.swap(pending);
    pendingCount = count;
    pendingPositive = label == 1;
  }
  if (tally.counts != nullptr) tally.counts->Add(pendingPositive, pending.data(), pendingCount);
  tally.linesRead = n - firstNumber;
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
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const std::int64_t size = ::fstat(fd, &info) == 0 ? info.st_size : 0;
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
    const bool faulted = tally.fault.kind != TrainingFault::Kind::kNone;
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
  if (!LineReader(fileName).IsOpen()) FatalError("File not found ...");
  // Every part may need a count table of its own; fewer parts when they would not all fit.
  for (parts = std::max<std::size_t>(parts, 1);; --parts) {
    try {
      CheckModelFitsInMemory(dimensionArg, parts * 2 * sizeof(std::uint32_t));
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
    if (tally.fault.kind != TrainingFault::Kind::kNone) Raise(tally.fault, dimensionArg);
  }

  // The parts' counts, added up into the first table.
  const std::size_t d = static_cast<std::size_t>(dimensionArg);
  std::unique_ptr<ClassCounts> counts;
  std::int64_t positiveLines = 0;
  std::int64_t negativeLines = 0;
  for (PartTally& tally : *tallies) {
    positiveLines += tally.positiveLines;
    negativeLines += tally.negativeLines;
    if (tally.counts == nullptr) continue;
    if (counts == nullptr) {
      counts = std::move(tally.counts);
    } else {
      counts->Add(*tally.counts);
      tally.counts.reset();
    }
  }
  if (counts == nullptr) counts = std::make_unique<ClassCounts>(d);

  if (counts->Spilled()) {
    counts->Settle();
    const std::int64_t* const totals = counts->SettledPairs();
    BuildTables(
        d, positiveLines, negativeLines, lineCount,
        [totals](std::size_t t) { return totals[2 * t]; },
        [totals](std::size_t t) { return totals[2 * t + 1]; });
  } else {
    const std::uint32_t* const pairs = counts->Pairs();
    BuildTables(
        d, positiveLines, negativeLines, lineCount,
        [pairs](std::size_t t) { return static_cast<std::int64_t>(pairs[2 * t]); },
        [pairs](std::size_t t) { return static_cast<std::int64_t>(pairs[2 * t + 1]); });
  }
}

void CSparrowhawk::BuildFromCounts(const FeatureCounts& counts, std::int64_t lineCount) {
  const std::int64_t* const positive = counts.positive.data();
  const std::int64_t* const negative = counts.negative.data();
  BuildTables(
      counts.positive.size(), counts.positiveLines, counts.negativeLines, lineCount,
      [positive](std::size_t t) { return positive[t]; },
      [negative](std::size_t t) { return negative[t]; });
}

template <typename PositiveAt, typename NegativeAt>
void CSparrowhawk::BuildTables(std::size_t d, std::int64_t positiveLines,
                               std::int64_t negativeLines, std::int64_t lineCount,
                               PositiveAt positiveAt, NegativeAt negativeAt) {
  dimension = static_cast<std::int32_t>(d);
  positivePrior = static_cast<double>(positiveLines) / static_cast<double>(lineCount);

  featureMask.clear();
  featureMask.reserve(d);
  // Filled by appending, so that no page is written twice.
  for (std::vector<double>* table :
       {&logAbsentPos, &logPresentPos, &logAbsentNeg, &logPresentNeg}) {
    table->clear();
    table->reserve(d);
    PrepareLargeBlock(table->data(), d * sizeof(double));
  }
  const CClassLogs positiveLogs(positiveLines, LogTableSize(d));
  const CClassLogs negativeLogs(negativeLines, LogTableSize(d));
  double sumPositive = 0.0;
  double sumNegative = 0.0;
  for (std::size_t t = 0; t < d; ++t) {
    const std::int64_t pos = positiveAt(t);
    const std::int64_t neg = negativeAt(t);
    const double absentPos = positiveLogs.Absent(pos);
    const double absentNeg = negativeLogs.Absent(neg);
    logAbsentPos.push_back(absentPos);
    logPresentPos.push_back(positiveLogs.Present(pos));
    logAbsentNeg.push_back(absentNeg);
    logPresentNeg.push_back(negativeLogs.Present(neg));
    featureMask.push_back(pos > 0 && neg > 0);
    // Added in index order, as the model defines the sums.
    sumPositive += absentPos;
    sumNegative += absentNeg;
  }
  sumLogAbsentPos = sumPositive;
  sumLogAbsentNeg = sumNegative;
  threshold = 0.0;
}

}  // namespace redfinch
