// Data lines: a label, then index:value feature tokens, each token ended by a single space or tab.
// A listed index means the feature is present; its value is never used. A token whose index text
// is "qid" (a ranking file's query) is no feature.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "data/conversions.h"
#include "data/line_reader.h"
#include "data/memory_reach.h"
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

// Cuts a data line (up to its first NUL) into its tokens: SplitText at every space and every tab.
void SplitTokens(std::string_view text, std::vector<std::string_view>& tokens);

// Appends the features of a line's tokens (as SplitTokens gives them, label at position 0): empty
// tokens, tokens without ':' and query tokens ("qid:...") are skipped; the index is TextToInt of
// the text before the first ':', the value TextToFloat of the text after it, up to a second ':'.
void ParseFeatures(const std::vector<std::string_view>& tokens, SparseInstance& instance);

// How a data file writes its two classes: -1 and 1, or 0 and 1 (the negative class first).
enum class Labels : std::uint8_t { kMinusOneOne, kZeroOne };

// The label whose text is [begin, labelEnd), read as ReadLabel says.
template <Labels kLabels = Labels::kMinusOneOne>
inline std::int32_t LabelOf(const char* begin, const char* labelEnd) noexcept {
  const IntParse label = ParseInt(begin, labelEnd);
  if constexpr (kLabels == Labels::kZeroOne) {
    if (label.end == begin) return 0;
    return label.value == 0 ? -1 : label.value == 1 ? 1 : 0;
  }
  return label.value;
}

// The label of a data line: TextToInt of the text before the first space or tab (the reader stops
// at a NUL by itself, so only a blank bounds it). hasTokens tells whether anything follows it.
// In a 0/1 file the label reads as training reads the -1/1 ones: 0 gives -1 and 1 gives 1, and
// anything else, a label with no number at all included, gives 0, which no pass takes.
template <Labels kLabels = Labels::kMinusOneOne>
inline std::int32_t ReadLabel(std::string_view line, bool& hasTokens) noexcept {
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  const char* blank = begin;
  while (blank != end && !token_walk::IsBlank(*blank))
    ++blank;
  hasTokens = blank != end;
  return LabelOf<kLabels>(begin, blank);
}

// The same reading of a line in one pass, without the token list and without converting values:
// returns the label (TextToInt of token 0) and calls onIndex(index) for every feature token in
// line order. Training and batch prediction read lines through this. kLabels as for ReadLabel.
template <bool kPadded = false, Labels kLabels = Labels::kMinusOneOne, typename OnIndex>
std::int32_t ParseDataLine(std::string_view line, OnIndex&& onIndex) {
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  // The walk finds where the label ends (a NUL inside the label ends the line); reading the label
  // after it leaves its value the same.
  const char* const labelEnd = token_walk::ForEachTokenAfterLabel<kPadded>(
      begin, end,
      [&](const char* token) { token_walk::FeatureToken<kPadded>(token, end, onIndex); });
  return LabelOf<kLabels>(begin, labelEnd != nullptr ? labelEnd : end);
}

// ParseDataLine and the dimension scan's reading of the same line in one pass, for passes that
// do both: also raises largest to the integer atoi reads from every token after the label, with
// or without a ':' (the index, for a feature token). kPadded and kLabels as for ParseDataLine.
template <bool kPadded = false, Labels kLabels = Labels::kMinusOneOne, typename OnIndex>
std::int32_t ParseAndScanDataLine(std::string_view line, std::int32_t& largest, OnIndex&& onIndex) {
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  const char* const labelEnd =
      token_walk::ForEachTokenAfterLabel<kPadded>(begin, end, [&](const char* token) {
        token_walk::ScannedFeatureToken<kPadded>(token, end, largest, onIndex);
      });
  return LabelOf<kLabels>(begin, labelEnd != nullptr ? labelEnd : end);
}

// Room in buffer for the feature indices of line, as many as it can hold (each feature takes at
// least its ':' and the blank before it); returns where they start. Throws std::bad_alloc, before
// it allocates, when the room is more than the process can get (CheckGrowthFits).
template <typename Index>
Index* RoomForIndices(std::string_view line, std::vector<Index>& buffer) {
  const std::size_t most = line.size() / 2 + 1;
  if (buffer.size() < most) [[unlikely]] {
    CheckGrowthFits(most * sizeof(Index));
    buffer.resize(most);
  }
  return buffer.data();
}

// Whether every one of the count values at v is above the one before it.
inline bool StrictlyAscending(const std::int32_t* v, std::size_t count) noexcept {
  std::size_t k = 1;
#if defined(__SSE2__)
  // Eight neighbours compared at a time, the verdict taken once at the end.
  const auto load = [v](std::size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + at));
  };
  __m128i ascending = _mm_set1_epi32(-1);
  for (; k + 8 <= count; k += 8) {
    const __m128i low = _mm_cmpgt_epi32(load(k), load(k - 1));
    const __m128i high = _mm_cmpgt_epi32(load(k + 4), load(k + 3));
    ascending = _mm_and_si128(ascending, _mm_and_si128(low, high));
  }
  if (_mm_movemask_epi8(ascending) != 0xFFFF) return false;
#endif
  for (; k < count; ++k) {
    if (v[k - 1] >= v[k]) return false;
  }
  return true;
}

// Drops the repeats among the count feature indices at slots, so that each index is left once;
// returns how many are left. A line whose indices strictly ascend, as nearly every file lists
// them, is proved free of repeats by one comparison per index; only another line is sorted (its
// order is then lost).
inline std::size_t DropRepeats(std::int32_t* slots, std::size_t count) {
  if (StrictlyAscending(slots, count)) [[likely]]
    return count;
  std::sort(slots, slots + count);
  return static_cast<std::size_t>(std::unique(slots, slots + count) - slots);
}

// The label and the features of a line, values left at 0, into instance (cleared first).
inline std::int32_t ParseDataLine(std::string_view line, SparseInstance& instance) {
  instance.clear();
  return ParseDataLine(line, [&](std::int32_t index) { instance.push_back({index, 0.0}); });
}

}  // namespace redfinch
