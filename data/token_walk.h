// The inner loop of the passes over data lines. A line is classified 64 bytes at a time into
// bit masks of its blanks (spaces and tabs) and NULs, the tokens after the label are visited by
// walking the set bits, and each token's leading integer is read eight digits at a time without a
// branch per character. The results are those of SplitTokens and an integer read per token;
// anything the fast reading is not sure of (a sign, white space, more than seven digits, a token
// near the end of an unpadded line) goes to the plain readers of conversions.h.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "data/conversions.h"

namespace redfinch::token_walk {

// Set bits mark the bytes of a 64-byte chunk that separate fields, and those that are NULs.
struct ChunkMasks {
  std::uint64_t separators;
  std::uint64_t nuls;
};

// What separates the fields of a line: a space alone (a model file's one-space format), or a
// space or a tab (the tokens of a data line).
enum class Separators : std::uint8_t { kSpaces, kBlanks };

// Whether c separates fields as kSeparators says.
template <Separators kSeparators>
constexpr bool IsSeparator(char c) noexcept {
  return c == ' ' || (kSeparators == Separators::kBlanks && c == '\t');
}

// Classifies the 64 bytes at p, all of which must be readable.
template <Separators kSeparators = Separators::kSpaces>
inline ChunkMasks Classify64(const char* p) noexcept {
#if defined(__SSE2__)
  const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  const __m128i space = _mm_set1_epi8(' ');
  const auto bits = [](__m128i equal) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(equal)));
  };
  ChunkMasks masks;
  masks.separators = bits(_mm_cmpeq_epi8(v0, space)) | bits(_mm_cmpeq_epi8(v1, space)) << 16 |
                     bits(_mm_cmpeq_epi8(v2, space)) << 32 | bits(_mm_cmpeq_epi8(v3, space)) << 48;
  // NULs and tabs are rare: one test for the whole chunk (a byte of at most '\t', which a line
  // feed after the line is not), the exact masks only when there is one.
  const __m128i zero = _mm_setzero_si128();
  const __m128i smallest = _mm_min_epu8(_mm_min_epu8(v0, v1), _mm_min_epu8(v2, v3));
  masks.nuls = 0;
  const __m128i rare = kSeparators == Separators::kBlanks
                           ? _mm_cmpeq_epi8(_mm_min_epu8(smallest, _mm_set1_epi8('\t')), smallest)
                           : _mm_cmpeq_epi8(smallest, zero);
  if (_mm_movemask_epi8(rare) != 0) {
    masks.nuls = bits(_mm_cmpeq_epi8(v0, zero)) | bits(_mm_cmpeq_epi8(v1, zero)) << 16 |
                 bits(_mm_cmpeq_epi8(v2, zero)) << 32 | bits(_mm_cmpeq_epi8(v3, zero)) << 48;
    if constexpr (kSeparators == Separators::kBlanks) {
      const __m128i tab = _mm_set1_epi8('\t');
      masks.separators |= bits(_mm_cmpeq_epi8(v0, tab)) | bits(_mm_cmpeq_epi8(v1, tab)) << 16 |
                          bits(_mm_cmpeq_epi8(v2, tab)) << 32 | bits(_mm_cmpeq_epi8(v3, tab)) << 48;
    }
  }
  return masks;
#else
  ChunkMasks masks{0, 0};
  for (int i = 0; i < 64; ++i) {
    masks.separators |= static_cast<std::uint64_t>(IsSeparator<kSeparators>(p[i])) << i;
    masks.nuls |= static_cast<std::uint64_t>(p[i] == '\0') << i;
  }
  return masks;
#endif
}

// The 8 readable bytes at p as a word with the first byte lowest.
inline std::uint64_t LoadWord(const char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The 8 bytes at p read as decimal digits: each byte less '0' (0 to 9 for the digits), and the
// bit 8 * n + 7 where n is the number of leading digits (64 when all 8 are digits).
struct DigitRun {
  std::uint64_t digits;
  unsigned stopBit;

  unsigned Count() const noexcept { return stopBit >> 3; }
  // 1 to 7 digits: the run ended inside the 8 bytes, so it is a whole number.
  bool IsShort() const noexcept { return stopBit - 8u < 56u; }
  // All 8 bytes are digits: a whole number of 8 digits when the byte after them is none.
  bool IsFull() const noexcept { return stopBit == 64; }
};

inline DigitRun ReadDigitRun(const char* p) noexcept {
  // Bytes up to the first non-digit become 0..9; a borrow or carry from a non-digit only
  // disturbs the bytes after it, which are never used.
  const std::uint64_t digits = LoadWord(p) - 0x3030303030303030u;
  const std::uint64_t nonDigit = (digits | (digits + 0x7676767676767676u)) & 0x8080808080808080u;
  return {digits, static_cast<unsigned>(std::countr_zero(nonDigit))};
}

// The value of a short run.
inline std::uint32_t ShortRunValue(DigitRun run) noexcept {
  // The digits moved to the top bytes, so the bytes shifted in below are leading zeros, then
  // combined in pairs, fours and eights.
  std::uint64_t v = run.digits << (71 - run.stopBit);
  v = v * 10 + (v >> 8);
  v = ((v & 0x000000FF000000FFu) * (100 + (std::uint64_t{1000000} << 32)) +
       ((v >> 16) & 0x000000FF000000FFu) * (1 + (std::uint64_t{10000} << 32))) >>
      32;
  return static_cast<std::uint32_t>(v);
}

// The value of a full run, when the byte after it is not a digit.
inline std::uint32_t FullRunValue(DigitRun run) noexcept {
  return ShortRunValue({run.digits, 71});  // all eight in place: nothing to move
}

// Whether c is a decimal digit.
constexpr bool IsDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// For the largest of many short runs without the value of each: a key that orders runs as
// their values do (the digits as base-256 digits, so leading zeros change nothing). KeyValue
// turns a key back into its value.
inline std::uint64_t ShortRunKey(DigitRun run) noexcept {
  return __builtin_bswap64(run.digits << (71 - run.stopBit));
}

inline std::int32_t KeyValue(std::uint64_t key) noexcept {
  std::uint32_t value = 0;
  for (int shift = 56; shift >= 0; shift -= 8) {
    value = value * 10 + static_cast<std::uint32_t>((key >> shift) & 0xFF);
  }
  return static_cast<std::int32_t>(value);
}

// Whether c ends a data line's token: a space or a tab.
constexpr bool IsBlank(char c) noexcept {
  return IsSeparator<Separators::kBlanks>(c);
}

// The end of the token that starts at p: the next space, tab, NUL or the end of the line.
inline const char* TokenEnd(const char* p, const char* end) noexcept {
  while (p != end && !IsBlank(*p) && *p != '\0')
    ++p;
  return p;
}

// Whether the token [p, tokenEnd) names a query (the index text is exactly "qid", as ranking files
// write "qid:3"): not a feature, so every reader skips it.
inline bool IsQueryToken(const char* p, const char* tokenEnd) noexcept {
  return tokenEnd - p >= 4 && std::memcmp(p, "qid:", 4) == 0;
}

// Calls onToken(start) for every token after the label of the line [begin, end): each position
// that follows a space or a tab, up to the line's first NUL (nothing after a NUL is seen). A
// start may be end itself or a blank (empty tokens). kPadded says that 64 bytes past end may be
// read. Returns the line's first blank before its first NUL, where the label ends, or nullptr
// when it has none (the label is then the whole line).
template <bool kPadded, typename OnToken>
inline const char* ForEachTokenAfterLabel(const char* begin, const char* end, OnToken&& onToken) {
  const char* firstBlank = nullptr;
  for (const char* chunk = begin; chunk < end; chunk += 64) {
    const std::size_t left = static_cast<std::size_t>(end - chunk);
    ChunkMasks masks;
    if (left >= 64 || kPadded) {
      masks = Classify64<Separators::kBlanks>(chunk);
    } else if (end - begin >= 64) {
      // The last 64 bytes of the line, moved down to where this chunk starts.
      masks = Classify64<Separators::kBlanks>(end - 64);
      masks.separators >>= 64 - left;
      masks.nuls >>= 64 - left;
    } else {
      char copy[64];
      std::memset(copy, 'x', sizeof copy);
      std::memcpy(copy, chunk, left);
      masks = Classify64<Separators::kBlanks>(copy);
    }
    if (left < 64) {
      const std::uint64_t inLine = (std::uint64_t{1} << left) - 1;
      masks.separators &= inLine;
      masks.nuls &= inLine;
    }
    std::uint64_t blanks = masks.separators;
    if (masks.nuls != 0) blanks &= (masks.nuls & (0 - masks.nuls)) - 1;  // those before the NUL
    if (firstBlank == nullptr && blanks != 0) {
      firstBlank = chunk + static_cast<unsigned>(std::countr_zero(blanks));
    }
    const char* const afterChunkStart = chunk + 1;
    while (blanks != 0) {
      onToken(afterChunkStart + static_cast<unsigned>(std::countr_zero(blanks)));
      blanks &= blanks - 1;
    }
    if (masks.nuls != 0) break;
  }
  return firstBlank;
}

// For a feature token at p of a line [.., end): calls onIndex with TextToInt of the text before
// its first ':', or does nothing when the token has no ':' or is a query token.
template <bool kPadded = false, typename OnIndex>
inline void FeatureToken(const char* p, const char* end, OnIndex& onIndex) {
  if (kPadded || end - p >= 8) [[likely]] {
    const DigitRun run = ReadDigitRun(p);
    if (run.IsShort()) [[likely]] {
      const char next = p[run.Count()];
      if (next == ':') [[likely]] {
        onIndex(static_cast<std::int32_t>(ShortRunValue(run)));
        return;
      }
      if (IsBlank(next)) return;  // no ':' in this token
    } else if (run.IsFull() && (kPadded || end - p >= 9) && p[8] == ':') {
      onIndex(static_cast<std::int32_t>(FullRunValue(run)));
      return;
    }
  }
  const char* tokenEnd = TokenEnd(p, end);
  const void* colon = std::memchr(p, ':', static_cast<std::size_t>(tokenEnd - p));
  if (colon != nullptr && !IsQueryToken(p, tokenEnd)) {
    onIndex(ParseInt(p, static_cast<const char*>(colon)).value);
  }
}

// FeatureToken that also raises largest to the token's integer. What atoi reads holds no ':', so
// the integer is the index whenever the token is a feature (a query token reads as 0).
template <bool kPadded = false, typename OnIndex>
inline void ScannedFeatureToken(const char* p, const char* end, std::int32_t& largest,
                                OnIndex& onIndex) {
  if (kPadded || end - p >= 8) [[likely]] {
    const DigitRun run = ReadDigitRun(p);
    if (run.IsShort()) [[likely]] {
      const auto value = static_cast<std::int32_t>(ShortRunValue(run));
      largest = largest < value ? value : largest;
      const char next = p[run.Count()];
      if (next == ':') [[likely]] {
        onIndex(value);
        return;
      }
      if (IsBlank(next)) return;
    } else if (run.IsFull() && (kPadded || end - p >= 9) && p[8] == ':') {
      const auto value = static_cast<std::int32_t>(FullRunValue(run));
      largest = largest < value ? value : largest;
      onIndex(value);
      return;
    }
  }
  const char* tokenEnd = TokenEnd(p, end);
  const std::int32_t value = ParseInt(p, tokenEnd).value;
  largest = largest < value ? value : largest;
  if (std::memchr(p, ':', static_cast<std::size_t>(tokenEnd - p)) != nullptr &&
      !IsQueryToken(p, tokenEnd)) {
    onIndex(value);
  }
}

}  // namespace redfinch::token_walk
