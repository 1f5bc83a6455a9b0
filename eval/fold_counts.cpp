// The counting side of cross-validation: the whole file's counts, a fold's counts, and a fold's
// model built from their difference.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "app/output/clock.h"
#include "app/output/fatal_error.h"
#include "data/sparse_line.h"
#include "eval/cross_validation.h"
#include "model/class_logs.h"

namespace redfinch {

void LineCounts::Add(std::int32_t label, const std::int32_t* indices, std::size_t count) noexcept {
  Pair* const pairs = features.data();
  if (label == 1) {
    ++positiveLines;
    for (std::size_t k = 0; k < count; ++k)
      ++pairs[indices[k]].positive;
  } else {
    ++negativeLines;
    for (std::size_t k = 0; k < count; ++k)
      ++pairs[indices[k]].negative;
  }
}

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

// Whether every index lies in 0 .. size-1: one unsigned maximum for the whole line.
bool AllBelow(const std::int32_t* indices, std::size_t count, std::size_t size) {
  std::uint32_t largest = 0;
  for (std::size_t k = 0; k < count; ++k) {
    largest = std::max(largest, static_cast<std::uint32_t>(indices[k]));
  }
  return count == 0 || largest < size;
}

void NoteFault(const LineFault& fault, std::int64_t line, std::int64_t fold0End,
               FileTotals& totals) {
  std::optional<LineFault>& first =
      line < fold0End ? totals.firstFaultInFold0 : totals.firstFaultOutsideFold0;
  if (!first) first = fault;
}

// Room for the indices of a line: a feature takes a ':' and the space before it.
std::int32_t* RoomFor(std::string_view line, std::vector<std::int32_t>& indices) {
  if (indices.size() < line.size() / 2 + 1) indices.resize(line.size() / 2 + 1);
  return indices.data();
}

// Makes room for index in the counts, unless that would not fit in memory: then the counts are
// dropped for good, and the check after the scan stops the run for the same reason.
bool MakeRoomFor(std::int32_t index, FileTotals& totals) {
  if (totals.countsDropped) return false;
  const std::size_t needed = static_cast<std::size_t>(index) + 1;
  CHugeArray<LineCounts::Pair>& features = totals.counts.features;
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
  totals.countsDropped = true;
  features.Resize(0);
  return false;
}

}  // namespace

FileTotals CountFileTotals(const std::string& fileName, std::int64_t lineCount,
                           std::int64_t dimension, std::int64_t fold0End) {
  FileTotals totals;
  totals.counts.features.Resize(static_cast<std::size_t>(dimension));
  LineReader reader(fileName);
  std::vector<std::int32_t> indices;
  std::string_view line;
  for (std::int64_t n = 0; n < lineCount; ++n) {
    if (!reader.Next(line)) break;
    std::int32_t* out = RoomFor(line, indices);
    const std::int32_t label = ParseDataLine(line, [&](std::int32_t index) { *out++ = index; });
    const std::size_t count = static_cast<std::size_t>(out - indices.data());
    if (const auto fault = FaultOf(label, indices.data(), count, dimension)) {
      NoteFault(*fault, n, fold0End, totals);
    } else {
      totals.counts.Add(label, indices.data(), count);
    }
  }
  return totals;
}

ScannedFile ScanDimensionWithTotals(const std::string& fileName, std::int64_t lineCount,
                                    std::int64_t fold0End, MillisecondClock clock) {
  if (clock == nullptr) clock = &MonotonicMilliseconds;
  const std::int64_t start = clock();
  std::int64_t lastReport = start;
  ScannedFile scanned;
  FileTotals& totals = scanned.totals;
  LineReader reader(fileName);
  std::int32_t largest = 0;
  std::vector<std::int32_t> indices;
  std::string_view line;
  for (std::int64_t i = 0; i < lineCount; ++i) {
    if (!reader.Next(line)) break;
    std::int32_t* out = RoomFor(line, indices);
    const std::int32_t label = ParseAndScanDataLine(line, largest, [&](std::int32_t index) {
      totals.counts.Prefetch(index);
      *out++ = index;
    });
    const std::size_t count = static_cast<std::size_t>(out - indices.data());
    // Every index is at most largest, below the dimension, so only the label and the signs can
    // make training refuse the line.
    const bool noNegative = AllBelow(indices.data(), count, std::size_t{INT_MAX} + 1);
    if ((label == 1 || label == -1) && noNegative) {
      if (AllBelow(indices.data(), count, totals.counts.features.size()) ||
          MakeRoomFor(*std::max_element(indices.data(), indices.data() + count), totals)) {
        totals.counts.Add(label, indices.data(), count);
      }
    } else {
      NoteFault(*FaultOf(label, indices.data(), count, std::int64_t{INT_MAX} + 1), i, fold0End,
                totals);
    }
    const std::int64_t now = clock();
    if ((now - lastReport) / 1000 > 5) {
      WriteScanProgress(i, lineCount, now - start);
      lastReport = now;
    }
  }
  scanned.dimension = static_cast<std::int64_t>(largest) + 1;
  return scanned;
}

// Nearly every feature of a sparse file has a small count: those logs are looked up.
constexpr std::size_t kCachedLogs = 1024;

void CFoldModel::Build(const LineCounts& totals, LineCounts& fold, std::int64_t lineCount) {
  const std::size_t d = totals.features.size();
  const std::int64_t positiveLines = totals.positiveLines - fold.positiveLines;
  const std::int64_t negativeLines = totals.negativeLines - fold.negativeLines;
  const CClassLogs positiveLogs(positiveLines, kCachedLogs);
  const CClassLogs negativeLogs(negativeLines, kCachedLogs);

  if (weights_.size() != d) weights_.Resize(d);
  mask_.assign((d + 63) / 64, 0);
  positivePrior_ = static_cast<double>(positiveLines) / static_cast<double>(lineCount);
  logPrior_ = std::log(positivePrior_);
  logComplement_ = std::log(1.0 - positivePrior_);
  // The absent logs are added up in index order, as the tables are built.
  double sumAbsentPos = 0.0;
  double sumAbsentNeg = 0.0;
  for (std::size_t t = 0; t < d; ++t) {
    LineCounts::Pair& own = fold.features[t];
    const std::int64_t pos = totals.features[t].positive - own.positive;
    const std::int64_t neg = totals.features[t].negative - own.negative;
    own = {0, 0};
    Weights& w = weights_[t];
    w.absentPos = positiveLogs.Absent(pos);
    w.presentPos = positiveLogs.Present(pos);
    w.absentNeg = negativeLogs.Absent(neg);
    w.presentNeg = negativeLogs.Present(neg);
    mask_[t / 64] |= static_cast<std::uint64_t>(pos > 0 && neg > 0) << (t % 64);
    sumAbsentPos += w.absentPos;
    sumAbsentNeg += w.absentNeg;
  }
  sumLogAbsentPos_ = sumAbsentPos;
  sumLogAbsentNeg_ = sumAbsentNeg;
  fold.positiveLines = 0;
  fold.negativeLines = 0;
}

void CFoldModel::Predict(const std::int32_t* indices, std::size_t count, std::int32_t& label,
                         double& score) const noexcept {
  double positive = logPrior_ + sumLogAbsentPos_;
  double negative = logComplement_ + sumLogAbsentNeg_;
  const std::size_t d = weights_.size();
  for (std::size_t k = 0; k < count; ++k) {
    const auto t = static_cast<std::size_t>(static_cast<std::uint32_t>(indices[k]));
    if (t >= d || !Masked(t)) continue;
    const Weights& w = weights_[t];
    positive = (w.presentPos + positive) - w.absentPos;
    negative = (negative + w.presentNeg) - w.absentNeg;
  }
  score = positive - negative;
  const double threshold = 0.0;
  label = score - threshold > 0 ? 1 : -1;
}

void CFoldModel::CopyTo(CSparrowhawk& model) const {
  const std::size_t d = weights_.size();
  model.dimension = static_cast<std::int32_t>(d);
  model.positivePrior = positivePrior_;
  model.threshold = 0.0;
  model.featureMask.assign(d, false);
  model.logPresentPos.resize(d);
  model.logAbsentPos.resize(d);
  model.logPresentNeg.resize(d);
  model.logAbsentNeg.resize(d);
  for (std::size_t t = 0; t < d; ++t) {
    model.featureMask[t] = Masked(t);
    model.logPresentPos[t] = weights_[t].presentPos;
    model.logAbsentPos[t] = weights_[t].absentPos;
    model.logPresentNeg[t] = weights_[t].presentNeg;
    model.logAbsentNeg[t] = weights_[t].absentNeg;
  }
  model.sumLogAbsentPos = sumLogAbsentPos_;
  model.sumLogAbsentNeg = sumLogAbsentNeg_;
}

std::string_view CFoldEvaluator::NextLine(LineReader& reader) {
  std::string_view line;
  if (!reader.Next(line)) FatalError("Couldn't read file (" + fileName_ + ").");
  RoomFor(line, indices_);
  return line;
}

void CFoldEvaluator::CountFold(std::int64_t lines) {
  for (std::int64_t n = 0; n < lines; ++n) {
    const std::string_view line = NextLine(*countReader_);
    std::int32_t* out = indices_.data();
    const std::int32_t label = ParseDataLine(line, [&](std::int32_t index) {
      foldCounts_.Prefetch(index);
      *out++ = index;
    });
    const std::size_t count = static_cast<std::size_t>(out - indices_.data());
    // A refused line is in no count, so it must not come off the totals either.
    if ((label == 1 || label == -1) &&
        AllBelow(indices_.data(), count, foldCounts_.features.size())) {
      foldCounts_.Add(label, indices_.data(), count);
    }
  }
}

}  // namespace redfinch
