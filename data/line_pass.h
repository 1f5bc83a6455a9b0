// The one line-pass engine: every pass that parses data lines and does something with their
// features (training's counts, the fold counts, scoring) reads them through RunLinePass.
//
// A line is used one line late: while line n is parsed, each of its indices is turned into a slot
// of the pass (which asks for the memory the slot will need), and only then is line n - 1 used,
// whose memory has arrived by then. The scattered memory accesses, not the parsing, are what a
// pass costs, and this hides most of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "data/line_reader.h"
#include "data/sparse_line.h"

namespace redfinch {

// A parsed line: its number in the file, its label, and the slots of its feature tokens in line
// order.
template <typename Slot>
struct ParsedLine {
  std::int64_t number = 0;
  std::int32_t label = 0;
  const Slot* slots = nullptr;
  std::size_t count = 0;
};

// What a pass does with a line it has just parsed.
enum class LineUse {
  kUse,   // use it, one line later
  kSkip,  // leave it out
  kStop,  // stop before it: the pass ends at this line, which is not used
};

// The hooks of a pass, all inlined into the loop:
//   bool Wants(std::int64_t number, std::string_view line, Flush& flush)
//       before each line is parsed; false leaves it unparsed and unused. A pass that changes where
//       its lines go calls flush() first, so that the line still pending goes where it belongs.
//   Slot SlotOf(std::int32_t index)   for each feature token, as it is parsed.
//   LineUse Check(const ParsedLine<Slot>& line)   once the line is parsed.
//   void Use(const ParsedLine<Slot>& line)   one line later (or at the end of the pass).
//   bool CountsOnce(const ParsedLine<Slot>& line)   optional, for the passes that count lines: true
//       when the pass counts a feature once per line, however often the line lists it. The
//       repeated slots of such a line are then dropped before Use (and its slots may come in
//       another order); the slots must be the indices themselves. Check still sees them all.
//   std::int32_t Parse(std::string_view line, OnIndex&& onIndex)   optional: how the line is read;
//       ParseDataLine when the pass has none, its labels read as the pass's kLabels says (a
//       static member, optional: -1/1 without it).
//
// Reads the lines numbered first, first + 1, ... of reader up to end (exclusive); returns the
// number of the first line not taken: end, the number of the line the file ended before, or that
// of the line the pass stopped at. The reader pads every line, which the word-at-a-time parser
// relies on.
// Inlined whole into each pass, so that the pass's own state stays in registers.
template <typename Slot, typename Pass>
[[gnu::always_inline]] inline std::int64_t RunLinePass(LineReader& reader, std::int64_t first,
                                                       std::int64_t end, Pass& pass) {
  std::vector<Slot> parsed;
  std::vector<Slot> pending;
  ParsedLine<Slot> waiting;  // the line parsed last, not used yet, when count or label say so
  bool isWaiting = false;
  const auto flush = [&] {
    if (isWaiting) pass.Use(waiting);
    isWaiting = false;
  };
  std::int64_t n = first;
  std::string_view line;
  for (; n < end; ++n) {
    if (!reader.Next(line)) break;
    if (!pass.Wants(n, line, flush)) continue;
    Slot* out = RoomForIndices(line, parsed);
    const auto onIndex = [&](std::int32_t index) { *out++ = pass.SlotOf(index); };
    std::int32_t label = 0;
    if constexpr (requires { pass.Parse(line, onIndex); }) {
      label = pass.Parse(line, onIndex);
    } else if constexpr (requires { Pass::kLabels; }) {
      label = ParseDataLine<true, Pass::kLabels>(line, onIndex);
    } else {
      label = ParseDataLine<true>(line, onIndex);
    }
    ParsedLine<Slot> current{n, label, parsed.data(),
                             static_cast<std::size_t>(out - parsed.data())};
    const LineUse use = pass.Check(current);
    if (use == LineUse::kStop) break;
    if (use == LineUse::kSkip) continue;
    if constexpr (requires { pass.CountsOnce(current); }) {
      if (pass.CountsOnce(current)) current.count = DropRepeats(parsed.data(), current.count);
    }
    flush();
    parsed.swap(pending);
    waiting = current;
    waiting.slots = pending.data();
    isWaiting = true;
  }
  flush();
  return n;
}

}  // namespace redfinch
