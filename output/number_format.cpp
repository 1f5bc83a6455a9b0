#include "output/number_format.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace redfinch {

char* WriteInteger(char* out, std::int64_t value) noexcept {
  return std::to_chars(out, out + kMaxNumberText, value).ptr;
}

namespace {

// The powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMostExactPower = 22;

// "00" to "99".
constexpr char kTwoDigits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// %g with 6 significant digits the quick way, for the finite values where it is sure to be
// exact; nullptr for the others (zeros, infinities, NaNs, extreme magnitudes, near ties).
//
// The six digits are |value| scaled by an exact power of ten and rounded to an integer. Scaling is
// one correctly rounded multiplication or division, so the scaled value is off by at most half a
// unit in its last place (2^-34 below 10^6); only a scaled value within a hair of a half could
// round the other way than the exact decimal value does, and those go to the exact formatter.
char* WriteGeneralSixQuickly(char* out, double value) noexcept {
  const double magnitude = std::fabs(value);
  if (!(magnitude >= 1e-10 && magnitude < 1e15)) return nullptr;
  // The decimal exponent from the binary one, floor(e2 * log10(2)): one too small at times.
  const int exponent2 = static_cast<int>(std::bit_cast<std::uint64_t>(magnitude) >> 52) - 1023;
  int exponent = (exponent2 * 78913) >> 18;
  std::uint32_t digits = 0;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 3) return nullptr;
    const int scale = 5 - exponent;
    if (scale > kMostExactPower || -scale > kMostExactPower) return nullptr;
    const double scaled =
        scale >= 0 ? magnitude * kExactPowersOfTen[scale] : magnitude / kExactPowersOfTen[-scale];
    // Below 10^7, so the conversion is exact and truncates.
    const auto whole = static_cast<std::uint32_t>(scaled);
    const double fraction = scaled - static_cast<double>(whole);
    if (std::fabs(fraction - 0.5) < 1.0 / (1 << 20)) return nullptr;
    const std::uint32_t rounded = whole + (fraction > 0.5 ? 1 : 0);
    if (rounded >= 1000000) {
      ++exponent;
    } else if (rounded < 100000) {
      --exponent;
    } else {
      digits = rounded;
      break;
    }
  }
  // The six digits as text, and how many are left once trailing zeros go (the first never is 0).
  // The copies below move whole runs of six bytes and then count only the ones that belong: the
  // bytes after the digits are there to be copied.
  char text[12];
  std::memcpy(text + 6, "000000", 6);
  std::memcpy(text, kTwoDigits + std::size_t{2} * (digits / 10000), 2);
  std::memcpy(text + 2, kTwoDigits + std::size_t{2} * (digits / 100 % 100), 2);
  std::memcpy(text + 4, kTwoDigits + std::size_t{2} * (digits % 100), 2);
  int kept = 6;
  for (std::uint32_t rest = digits; rest % 10 == 0; rest /= 10)
    --kept;

  if (value < 0) *out++ = '-';
  if (exponent >= 0 && exponent < 6) {
    // The digits up to the units, then the point and the rest when there is any.
    const int units = exponent + 1;
    std::memcpy(out, text, 6);
    if (kept <= units) return out + units;
    out[units] = '.';
    std::memcpy(out + units + 1, text + units, 6);
    return out + kept + 1;
  }
  if (exponent < 0 && exponent >= -4) {
    // "0." and the zeros after the point, then the digits.
    const int zeros = -exponent - 1;
    std::memcpy(out, "0.000", 5);
    std::memcpy(out + 2 + zeros, text, 6);
    return out + 2 + zeros + kept;
  }
  *out++ = text[0];
  if (kept > 1) {
    *out++ = '.';
    std::memcpy(out, text + 1, 5);
    out += kept - 1;
  }
  *out++ = 'e';
  *out++ = exponent < 0 ? '-' : '+';
  const auto size = static_cast<std::size_t>(exponent < 0 ? -exponent : exponent);
  std::memcpy(out, kTwoDigits + 2 * size, 2);
  return out + 2;
}

}  // namespace

char* WriteDouble(char* out, double value) noexcept {
  if (char* const end = WriteGeneralSixQuickly(out, value)) return end;
  // to_chars with a precision formats as printf's %.6g does, without a locale or a stream.
  return std::to_chars(out, out + kMaxNumberText, value, std::chars_format::general, 6).ptr;
}

void AppendInteger(std::string& text, std::int64_t value) {
  char buffer[kMaxNumberText];
  text.append(buffer, WriteInteger(buffer, value));
}

void AppendDouble(std::string& text, double value) {
  char buffer[kMaxNumberText];
  text.append(buffer, WriteDouble(buffer, value));
}

std::string FormatDouble(double value) {
  std::string text;
  AppendDouble(text, value);
  return text;
}

std::string FormatPercent(double x) {
  double y = x * 10000.0;
  y = std::floor(y);
  y = y / 100.0;
  std::string text = FormatDouble(y);
  text += '%';
  return text;
}

std::string FormatThousandths(float x) {
  float y = x * 1000.0f;
  y = static_cast<float>(std::floor(static_cast<double>(y)));
  y = y / 1000.0f;
  return FormatDouble(static_cast<double>(y));
}

}  // namespace redfinch
