// What training takes from a data line, and why it refuses one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "data/input_file.h"
#include "data/line_reader.h"
#include "data/sparse_line.h"

namespace redfinch {

class CWeights;

// Why training refuses a line: the first fault in token order (the label, then each index).
struct LineFault {
  enum class Kind { kBadLabel, kIndexAboveDimension, kNegativeIndex };
  Kind kind = Kind::kBadLabel;
  std::int32_t index = 0;

  bool operator==(const LineFault&) const = default;
  // Stops the program with the message training gives for this fault in a file whose classes
  // are written as labels says.
  [[noreturn]] void Raise(std::int64_t dimension, Labels labels) const;
};

// The rule for a used line whose label and indices are parsed: the first fault, or none when
// training takes it. A label must be 1 or -1 and every index within 0 .. dimension-1.
std::optional<LineFault> FaultOf(std::int32_t label, const std::int32_t* indices, std::size_t count,
                                 std::int64_t dimension);

// Whether training takes the line without looking further: its label is 1 or -1 and widest, the
// largest of its indices read as unsigned (so that a negative one is larger than any), lies below
// dimension. A line of no features has a widest of 0.
inline bool TakesLine(std::int32_t label, std::uint32_t widest, std::int64_t dimension) noexcept {
  return (label == 1 || label == -1) && std::int64_t{widest} < dimension;
}

// Trains weights on the lines of readRange outside skipRange of input (whose first line is
// number readRange.first), with lineCount as the prior's divisor: the model CSparrowhawk's
// training gives, without its tables. The file is cut into at most parts parts (0: as many as
// the file and the machine call for) that are counted side by side, into narrow tables that
// several parts share beyond four; the weights are the same for any number. Stops at the first
// line training refuses, with its message; throws std::bad_alloc when the count tables and the
// weights cannot be held. labels: how the file writes its classes.
void TrainWeights(CWeights& weights, const InputFile& input, std::int64_t lineCount,
                  std::int64_t dimension, LineRange readRange, LineRange skipRange,
                  std::size_t parts = 0, Labels labels = Labels::kMinusOneOne);

// The exact class-1 and class -1 listings of features 0, 1, 2, ... in turn, each asked for once.
using FeatureCountReader = std::function<std::pair<std::int64_t, std::int64_t>(std::size_t)>;
// What a count of training lines gives: the lines of each class, and the counts of every feature.
using UseCounts = std::function<void(std::int64_t positiveLines, std::int64_t negativeLines,
                                     FeatureCountReader& counts)>;

// TrainWeights' count without the build, over the bytes of within alone (a run of input cut at
// line starts, as SplitFile gives; its first line is number readRange.first): for a run shared
// among processes, each of which counts a run of the file and adds its counts to the others'.
// Hands the counts to use, then frees them. Stops at the first line of within that training
// refuses, as TrainWeights does, before use is called. labels: how the file writes its classes.
void CountTrainingLines(const InputFile& input, FilePart within, std::int64_t dimension,
                        LineRange readRange, LineRange skipRange, const UseCounts& use,
                        Labels labels = Labels::kMinusOneOne);

}  // namespace redfinch
