// Data lines: a label, then index:value feature tokens separated by single spaces. A listed index
// means the feature is present; its value is never used.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "data/conversions.h"
#include "data/line_reader.h"
#include "data/token_walk.h"

namespace redfinch {

// One feature token. The value is carried for completeness; nothing reads it, and the fast line
// parsers below leave it at 0.
struct SparseFeature {
  std::int32_t index = 0;
  double value = 0.0;
};

// The features of one line in line order; repeated indices stay repeated.
using SparseInstance = std::vector<SparseFeature>;

// The lines numbered first .. last-1 (zero-based); empty when first >= last.
struct LineRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool Contains(std::int64_t line) const noexcept { return first <= line && line < last; }
};

// A text ends at its first NUL for every reader: nothing after it is seen.
inline std::string_view UpToNul(std::string_view text) noexcept {
  const void* nul = std::memchr(text.data(), '\0', text.size());
  return nul == nullptr ? text : text.substr(0, static_cast<const char*>(nul) - text.data());
}

// Cuts text (up to its first NUL) at every delimiter into pieces, replacing what pieces held.
// Always one piece more than there are delimiters: empty pieces are kept.
void SplitText(std::string_view text, char delimiter, std::vector<std::string_view>& pieces);

// Appends the features of a line's tokens (as SplitText at ' ' gives them, label at position 0):
// empty tokens and tokens without ':' are skipped; the index is TextToInt of the text before the
// first ':', the value TextToFloat of the text after it, up to a second ':'.
void ParseFeatures(const std::vector<std::string_view>& tokens, SparseInstance& instance);

// How a data file writes its two classes: -1 and 1, or 0 and 1 (the negative class first).
enum class Labels : std::uint8_t { kMinusOneOne, kZeroOne };

// The label of a data line: TextToInt of the text before the first space (the reader stops at a
// NUL by itself, so only the space bounds it). hasTokens tells whether anything follows it.
// In a 0/1 file the label reads as training reads the -1/1 ones: 0 gives -1 and 1 gives 1, and
// anything else, a label with no number at all included, gives 0, which no pass takes.
template <Labels kLabels = Labels::kMinusOneOne>
inline std::int32_t ReadLabel(std::string_view line, bool& hasTokens) noexcept {
  const char* const begin = line.data();
  const void* space = std::memchr(begin, ' ', line.size());
  hasTokens = space != nullptr;
  const IntParse label =
      ParseInt(begin, hasTokens ? static_cast<const char*>(space) : begin + line.size());
  if constexpr (kLabels == Labels::kZeroOne) {
    if (label.end == begin) return 0;
    return label.value == 0 ? -1 : label.value == 1 ? 1 : 0;
  }
  return label.value;
}

// The same reading of a line in one pass, without the token list and without converting values:
// returns the label (TextToInt of token 0) and calls onIndex(index) for every feature token in
// line order. Training and batch prediction read lines through this. kLabels as for ReadLabel.
template <bool kPadded = false, Labels kLabels = Labels::kMinusOneOne, typename OnIndex>
std::int32_t ParseDataLine(std::string_view line, OnIndex&& onIndex) {
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  bool hasTokens = false;
  const std::int32_t label = ReadLabel<kLabels>(line, hasTokens);
  if (hasTokens) {
    // The walk starts at the line's start all the same: a NUL inside the label ends the line.
    token_walk::ForEachTokenAfterLabel<kPadded>(begin, end, [&](const char* token) {
      token_walk::FeatureToken<kPadded>(token, end, onIndex);
    });
  }
  return label;
}

// ParseDataLine and the dimension scan's reading of the same line in one pass, for passes that
// do both: also raises largest to the integer atoi reads from every token after the label, with
// or without a ':' (the index, for a feature token). kPadded and kLabels as for ParseDataLine.
template <bool kPadded = false, Labels kLabels = Labels::kMinusOneOne, typename OnIndex>
std::int32_t ParseAndScanDataLine(std::string_view line, std::int32_t& largest, OnIndex&& onIndex) {
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  bool hasTokens = false;
  const std::int32_t label = ReadLabel<kLabels>(line, hasTokens);
  if (hasTokens) {
    token_walk::ForEachTokenAfterLabel<kPadded>(begin, end, [&](const char* token) {
      token_walk::ScannedFeatureToken<kPadded>(token, end, largest, onIndex);
    });
  }
  return label;
}

// Room in buffer for the feature indices of line, as many as it can hold (each feature takes at
// least its ':' and the space before it); returns where they start.
template <typename Index>
Index* RoomForIndices(std::string_view line, std::vector<Index>& buffer) {
  const std::size_t most = line.size() / 2 + 1;
  if (buffer.size() < most) buffer.resize(most);
  return buffer.data();
}

// The label and the features of a line, values left at 0, into instance (cleared first).
inline std::int32_t ParseDataLine(std::string_view line, SparseInstance& instance) {
  instance.clear();
  return ParseDataLine(line, [&](std::int32_t index) { instance.push_back({index, 0.0}); });
}

}  // namespace redfinch
