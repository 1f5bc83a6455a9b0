/*
 * Pins two ways of turning text into numbers. The TextTo functions are lenient: they skip leading
 * white space, read the number at the start, ignore the rest, and give 0 or false where there is
 * none. ParseInt reads in the same way and also tells where it stopped. The ParseWhole functions
 * accept a text only if all of it is one number; they answer with a bool and leave the caller's
 * variable alone when they refuse.
 */
#include "data/conversions.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <string>

namespace redfinch {
namespace {

using namespace std::string_literals;

// White space may stand before the sign but not after it, so "- 1" gives 0. Values past either end
// clamp to the limit, as 2147483648 does to INT_MAX, and leading zeros do not count towards
// overflow.
TEST(ConversionsTest, TextToIntReadsTheLeadingInteger) {
  struct Case {
    // A std::string carries its length, so the row with a NUL inside keeps the 2 after it. That
    // literal is written in two pieces because \0 directly followed by 2 would be read as one
    // octal escape.
    std::string text;
    std::int32_t value;
  };
  const Case cases[] = {
      {"12", 12},
      {"12abc", 12},
      {"1.0", 1},
      {"+1", 1},
      {"-1", -1},
      {"-0", 0},
      {"007", 7},
      {"  \t\n\v\f\r5", 5},
      {"", 0},
      {"-", 0},
      {"+", 0},
      {"+-1", 0},
      {"- 1", 0},
      {"abc", 0},
      {":1", 0},
      {"0x1A", 0},
      {"1 2", 1},
      {"1\0"
       "2"s,
       1},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"99999999999999999999999", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      {"-99999999999999999999999", INT_MIN},
      {"00000000000000000000042", 42},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TextToInt(c.text), c.value) << '"' << c.text << '"';
}

TEST(ConversionsTest, ParseIntTellsWhereTheNumberEnds) {
  const std::string text = " -12:5";
  const IntParse parsed = ParseInt(text.data(), text.data() + text.size());
  EXPECT_EQ(parsed.value, -12);
  // Offset 4 is the colon: the space, the sign and two digits come before it.
  EXPECT_EQ(parsed.end, text.data() + 4);
  // No number: the end is where the text started, white space and sign included.
  const std::string none = " -x";
  // An end equal to the start is what tells "no number" from a real 0, as the value alone could
  // not.
  EXPECT_EQ(ParseInt(none.data(), none.data() + none.size()).end, none.data());
  // The end bounds the reading even inside a run of digits.
  EXPECT_EQ(ParseInt(text.data(), text.data() + 3).value, -1);
}

// An exponent counts only if it has digits: "1e" and "1e+" both read as 1. The words inf and nan
// give 0 here, though ParseWholeDouble accepts them.
TEST(ConversionsTest, TextToFloatAndDoubleReadTheLongestNumber) {
  struct Case {
    std::string text;
    double value;
  };
  const Case cases[] = {
      {"0.5", 0.5},
      {".5", 0.5},
      {"1e-3", 1e-3},
      {"2.5E+2", 250},
      {"0.5xyz", 0.5},
      {" \t1.25", 1.25},
      {"-2", -2},
      {"+3.", 3},
      {"1e", 1},
      {"1e+", 1},
      {"1.5.3", 1.5},
      {"", 0},
      {".", 0},
      {"-", 0},
      {"e5", 0},
      {"abc", 0},
      {"inf", 0},
      {"nan", 0},
      {"1:2", 1},
      {"7\0"
       "1"s,
       7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextToDouble(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(TextToFloat(c.text), static_cast<float>(c.value)) << '"' << c.text << '"';
  }
  // Single precision is read as such, not rounded twice through a double.
  EXPECT_EQ(TextToFloat("0.1"), 0.1f);
  // The text lies a hair above 1 + 2^-24, halfway between 1 and the next float. A double would
  // round it to exactly that half, and the tie would then go to 1; read directly, it rounds up.
  EXPECT_EQ(TextToFloat("1.00000005960464477539062500001"), std::nextafter(1.0f, 2.0f));
}

// Too large a number becomes the largest finite value of the type asked for, not infinity: 1e39
// would fit a double, but TextToFloat gives FLT_MAX.
TEST(ConversionsTest, RealsOutOfRange) {
  EXPECT_EQ(TextToDouble("1e999"), DBL_MAX);
  EXPECT_EQ(TextToDouble("-1e999"), -DBL_MAX);
  EXPECT_EQ(TextToFloat("1e39"), FLT_MAX);
  EXPECT_EQ(TextToFloat("-1e39"), -FLT_MAX);
  // Too small for the type: as close as the type gets, never an error value.
  EXPECT_EQ(TextToDouble("1e-999"), 0.0);
  // 1e-40 is below the smallest normal float, so both 0 and a subnormal value are accepted.
  EXPECT_GE(TextToFloat("1e-40"), 0.0f);
  EXPECT_LT(TextToFloat("1e-40"), 1e-37f);
  // A number longer than any usual one still reads.
  EXPECT_EQ(TextToDouble("0." + std::string(300, '0') + "1e301"), 1.0);
}

// The text counts as its leading integer, which must be exactly 1: "01" and "1x" are true, while
// "true" has no digits and is false.
TEST(ConversionsTest, TextToBoolTakesOnlyZeroAndOne) {
  struct Case {
    const char* text;
    bool value;
  };
  const Case cases[] = {{"0", false},    {"1", true},      {"2", false}, {"-1", false},
                        {"true", false}, {"false", false}, {" 1", true}, {"1x", true},
                        {"01", true},    {"", false}};
  for (const Case& c : cases)
    EXPECT_EQ(TextToBool(c.text), c.value) << '"' << c.text << '"';
}

TEST(ConversionsTest, ParseWholeIntWantsExactlyOneInteger) {
  struct Case {
    const char* text;
    bool ok;
    std::int32_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"-17", true, -17},
      {"+5", true, 5},
      {"2147483647", true, INT_MAX},
      {"-2147483648", true, INT_MIN},
      {"0002147483647", true, INT_MAX},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.0", false, 0},
      {"-", false, 0},
  };
  for (const Case& c : cases) {
    // The starting value shows whether a refused text wrote anything: it must still be 12345
    // afterwards. The 0 in the refused rows is never compared.
    std::int32_t value = 12345;
    EXPECT_EQ(ParseWholeInt(c.text, value), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(value, c.ok ? c.value : 12345) << '"' << c.text << '"';
  }
}

TEST(ConversionsTest, ParseWholeDoubleWantsExactlyOneNumber) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  // Underflow and overflow are treated differently: 1e-400 is accepted as 0, but 1e400 is refused,
  // where TextToDouble would clamp.
  const Case cases[] = {
      {"0.25", true, 0.25},  {"-1e-3", true, -1e-3}, {"5", true, 5},     {".5", true, 0.5},
      {"1e-400", true, 0.0}, {"1e400", false, 0},    {"", false, 0},     {" 1", false, 0},
      {"1 ", false, 0},      {"1e", false, 0},       {"0.5x", false, 0}, {"--1", false, 0},
  };
  for (const Case& c : cases) {
    double value = 12345;
    EXPECT_EQ(ParseWholeDouble(c.text, value), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(value, c.ok ? c.value : 12345) << '"' << c.text << '"';
  }
  double value = 0;
  ASSERT_TRUE(ParseWholeDouble("inf", value));
  EXPECT_EQ(value, std::numeric_limits<double>::infinity());
  ASSERT_TRUE(ParseWholeDouble("-inf", value));
  EXPECT_EQ(value, -std::numeric_limits<double>::infinity());
  ASSERT_TRUE(ParseWholeDouble("nan", value));
  EXPECT_TRUE(std::isnan(value));
  ASSERT_TRUE(ParseWholeDouble("-nan", value));
  // A NaN equals nothing, itself included, so it is tested with isnan, and the sign bit shows that
  // the minus was kept.
  EXPECT_TRUE(std::isnan(value) && std::signbit(value));
}

}  // namespace
}  // namespace redfinch
