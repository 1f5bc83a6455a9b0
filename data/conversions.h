// Text-to-number conversions with the results of formatted stream extraction in the classic
// locale: leading white space skipped, the longest numeric prefix taken, the rest ignored. They
// never fail: a text with no number gives 0, an integer outside 32 bits clamps to INT_MAX/INT_MIN.
#pragma once

#include <cstdint>
#include <string_view>

namespace redfinch {

// The primitive behind every integer reader: parses [first, last) and returns the value and the
// end of the digits taken (first itself when no digit was found, with value 0).
struct IntParse {
  std::int32_t value;
  const char* end;
};
IntParse ParseInt(const char* first, const char* last) noexcept;

// White space as the classic locale has it: blank, tab, line feed, vertical tab, form feed, CR.
constexpr bool IsSpace(char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::int32_t TextToInt(std::string_view text) noexcept;
float TextToFloat(std::string_view text) noexcept;
double TextToDouble(std::string_view text) noexcept;
// 0 gives false, 1 true; every other text (including "true") false.
bool TextToBool(std::string_view text) noexcept;

// Strict forms for the model file: the whole text must be one number of its kind, or they return
// false. The double form also takes the spellings the writer produces for NaN and infinity.
bool ParseWholeInt(std::string_view text, std::int32_t& value) noexcept;
bool ParseWholeDouble(std::string_view text, double& value) noexcept;

}  // namespace redfinch
