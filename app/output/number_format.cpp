/*
 * Turns numbers into text with std::to_chars, so no locale changes the result. The Write functions
 * need room for kMaxNumberText characters and return the end of the text, with no terminating
 * null; the Append and Format functions build strings from them.
 */
#include "app/output/number_format.h"

#include <charconv>
#include <cmath>

namespace redfinch {

char* WriteInteger(char* out, std::int64_t value) noexcept {
  return std::to_chars(out, out + kMaxNumberText, value).ptr;
}

char* WriteDouble(char* out, double value) noexcept {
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

// Cuts to two decimals, never rounding up: 0.98765 becomes 9876.5, then 9876, then "98.76%".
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
