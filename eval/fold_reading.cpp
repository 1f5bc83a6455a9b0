#include "eval/fold_reading.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "data/input_file.h"
#include "data/line_pass.h"
#include "model/training.h"
#include "output/fatal_error.h"

namespace redfinch {

namespace {

// The line engine's pass that counts a fold at its turn. A line that training refuses is in no
// count, so it must not come off the totals either; its features are noted, as the fold's scoring
// reads the model there. Labels read as kFileLabels says.
template <Labels kFileLabels>
class CFoldCountPass {
 public:
  static constexpr Labels kLabels = kFileLabels;

  CFoldCountPass(CFoldTally& tally, std::int64_t dimension)
      : tally_(tally), dimension_(dimension) {}

  template <typename Flush>
  bool Wants(std::int64_t, std::string_view, Flush&) noexcept {
    widest_ = 0;
    return true;
  }
  std::int32_t SlotOf(std::int32_t index) noexcept {
    tally_.Prefetch(index);
    widest_ = std::max(widest_, static_cast<std::uint32_t>(index));
    return index;
  }
  LineUse Check(const ParsedLine<std::int32_t>& line) {
    if (TakesLine(line.label, widest_, dimension_)) return LineUse::kUse;
    tally_.Note(line.slots, line.count);
    return LineUse::kSkip;
  }
  bool CountsOnce(const ParsedLine<std::int32_t>&) const noexcept { return true; }
  void Use(const ParsedLine<std::int32_t>& line) {
    tally_.Count(line.label, line.slots, line.count);
  }

 private:
  CFoldTally& tally_;
  std::int64_t dimension_;
  std::uint32_t widest_ = 0;  // of the line being parsed, a negative index above all
};

}  // namespace

CSparseCounts CountFoldLines(LineReader& reader, std::int64_t lines, std::int64_t dimension,
                             CFoldTally& tally, Labels labels, bool& complete) {
  const auto count = [&](auto pass) {
    complete = RunLinePass<std::int32_t>(reader, 0, lines, pass) == lines;
    return tally.Take();
  };
  if (labels == Labels::kZeroOne) return count(CFoldCountPass<Labels::kZeroOne>(tally, dimension));
  return count(CFoldCountPass<Labels::kMinusOneOne>(tally, dimension));
}

void ReadInOnePiece(
    LineReader& reader, std::int64_t& readerLine, std::int64_t first, std::int64_t last,
    const InputFile& input,
    const std::function<bool(LineReader&, std::int64_t, std::int64_t, std::size_t)>& work) {
  std::string_view line;
  bool complete = true;
  for (; readerLine < first && complete; ++readerLine)
    complete = reader.Next(line);
  complete = complete && work(reader, first, last - first, 0);
  if (!complete) FatalError(CouldntReadFile(input.shownName));
  readerLine = last;
}

void ReadInPieces(
    const FoldPieces& pieces, std::int32_t fold, LineRange share, FilePart run, LineRange runLines,
    PartReaders& readers,
    const std::function<bool(LineReader&, std::int64_t, std::int64_t, std::size_t)>& work,
    const std::function<void()>& beside) {
  const std::size_t perFold = pieces.perFold;
  const LineStart* const starts = pieces.starts.data() + static_cast<std::size_t>(fold) * perFold;
  std::vector<char> complete(perFold, 1);
  readers.MakePlaces(perFold);
  RunParts(perFold + (beside ? 1 : 0), [&](std::size_t m) {
    if (m == perFold) {
      beside();
      return;
    }
    const LineStart& from = starts[m];
    const LineStart& to = starts[m + 1];
    const std::int64_t first = std::max(from.line, share.first);
    const std::int64_t last = std::min(to.line, share.last);
    if (first >= last) return;
    // The piece ends where the next one starts, or runs on when that start was not reached.
    const std::int64_t begin = from.line < runLines.first ? run.begin : from.offset;
    const std::int64_t end = to.line < runLines.last ? to.offset : run.end;
    if (begin < 0) {
      complete[m] = 0;
      return;
    }
    LineReader pieceReader = readers.Open(m, FilePart{begin, end});
    complete[m] = work(pieceReader, first, last - first, m) ? 1 : 0;
    readers.Keep(m, std::move(pieceReader));
  });
  if (std::find(complete.begin(), complete.end(), 0) != complete.end()) {
    FatalError(CouldntReadFile(readers.Input().shownName));
  }
}

}  // namespace redfinch
