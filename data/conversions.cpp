#include "data/conversions.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace redfinch {

namespace {

constexpr bool IsDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

const char* SkipSpace(const char* p, const char* last) noexcept {
  while (p != last && IsSpace(*p))
    ++p;
  return p;
}

// Length of the longest prefix of [p, last) that reads as a decimal floating-point number:
// [sign] (digits [. digits] | . digits) [(e|E) [sign] digits]. 0 when there is none.
std::size_t FloatPrefixLength(const char* p, const char* last) noexcept {
  const char* q = p;
  if (q != last && (*q == '+' || *q == '-')) ++q;
  const char* mantissa = q;
  while (q != last && IsDigit(*q))
    ++q;
  bool digits = q != mantissa;
  if (q != last && *q == '.') {
    const char* fraction = ++q;
    while (q != last && IsDigit(*q))
      ++q;
    digits = digits || q != fraction;
  }
  if (!digits) return 0;
  if (q != last && (*q == 'e' || *q == 'E')) {
    const char* e = q + 1;
    if (e != last && (*e == '+' || *e == '-')) ++e;
    if (e != last && IsDigit(*e)) {
      while (e != last && IsDigit(*e))
        ++e;
      q = e;
    }
  }
  return static_cast<std::size_t>(q - p);
}

// The value of a numeric prefix, as FloatPrefixLength measures one; an overflow gives the
// largest finite value, as streams do. std::from_chars reads it where it lies, without a copy or
// errno; only a value out of range goes to strtod, whose rounding of an underflow streams keep.
template <typename Real>
Real ConvertPrefix(const char* p, std::size_t length, bool& inRange) {
  const char* const first = p + (*p == '+' ? 1 : 0);  // from_chars takes no plus sign
  Real value{};
  const auto [end, error] = std::from_chars(first, p + length, value);
  inRange = error == std::errc{};
  if (inRange && end == p + length) return value;
  char local[128];
  std::string longText;
  const char* text = local;
  if (length < sizeof local) {
    std::memcpy(local, p, length);
    local[length] = '\0';
  } else {
    longText.assign(p, length);
    text = longText.c_str();
  }
  errno = 0;
  if constexpr (std::is_same_v<Real, float>) {
    value = std::strtof(text, nullptr);
  } else {
    value = std::strtod(text, nullptr);
  }
  inRange = errno != ERANGE;
  if (!inRange && std::isinf(value)) {
    value =
        std::signbit(value) ? -std::numeric_limits<Real>::max() : std::numeric_limits<Real>::max();
  }
  return value;
}

template <typename Real>
Real TextToReal(std::string_view text) noexcept {
  const char* last = text.data() + text.size();
  const char* p = SkipSpace(text.data(), last);
  const std::size_t length = FloatPrefixLength(p, last);
  if (length == 0) return 0;
  bool inRange = true;
  return ConvertPrefix<Real>(p, length, inRange);
}

}  // namespace

IntParse ParseInt(const char* first, const char* last) noexcept {
  const char* p = SkipSpace(first, last);
  bool negative = false;
  if (p != last && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  if (p == last || !IsDigit(*p)) return {0, first};
  // Accumulate the magnitude in 64 bits and saturate: more digits never bring it back in range.
  constexpr std::int64_t kLimit = static_cast<std::int64_t>(INT_MAX) + 1;
  std::int64_t magnitude = 0;
  while (p != last && IsDigit(*p)) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > kLimit) magnitude = kLimit + 1;
    ++p;
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  return {static_cast<std::int32_t>(value), p};
}

std::int32_t TextToInt(std::string_view text) noexcept {
  return ParseInt(text.data(), text.data() + text.size()).value;
}

float TextToFloat(std::string_view text) noexcept {
  return TextToReal<float>(text);
}

double TextToDouble(std::string_view text) noexcept {
  return TextToReal<double>(text);
}

bool TextToBool(std::string_view text) noexcept {
  // A stream reads an integer and accepts only 0 and 1; anything else fails and gives false.
  // Clamping never turns another number into 1, so the integer reader decides it.
  return TextToInt(text) == 1;
}

bool ParseWholeInt(std::string_view text, std::int32_t& value) noexcept {
  const char* last = text.data() + text.size();
  if (text.empty() || IsSpace(text.front())) return false;
  const IntParse parsed = ParseInt(text.data(), last);
  if (parsed.end != last || parsed.end == text.data()) return false;
  if (parsed.value == INT_MAX || parsed.value == INT_MIN) {
    // A clamped value is out of range unless the text spells the limit itself.
    const std::string_view digits = text.substr(text.front() == '+' || text.front() == '-');
    std::size_t zeros = 0;
    while (zeros + 1 < digits.size() && digits[zeros] == '0')
      ++zeros;
    const std::string_view significant = digits.substr(zeros);
    if (significant != (parsed.value == INT_MAX ? "2147483647" : "2147483648")) return false;
  }
  value = parsed.value;
  return true;
}

bool ParseWholeDouble(std::string_view text, double& value) noexcept {
  if (text == "nan" || text == "-nan") {
    value = text[0] == '-' ? -std::numeric_limits<double>::quiet_NaN()
                           : std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (text == "inf" || text == "-inf") {
    value = text[0] == '-' ? -std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::infinity();
    return true;
  }
  const std::size_t length = FloatPrefixLength(text.data(), text.data() + text.size());
  if (length == 0 || length != text.size()) return false;
  bool inRange = true;
  const double parsed = ConvertPrefix<double>(text.data(), length, inRange);
  // Underflow to a tiny or zero value still reads as a number; overflow does not.
  if (!inRange && std::fabs(parsed) == std::numeric_limits<double>::max()) return false;
  value = parsed;
  return true;
}

}  // namespace redfinch
