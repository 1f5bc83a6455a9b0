/*
 * Checks number-to-text functions in two ways. Short tables pin where shares and scores are cut
 * off, with values that rounding would turn into another text. Two sweeps then hold the general
 * double format against snprintf's %g, one through FormatDouble and one through WriteDouble, which
 * fills a caller's buffer. The generators have fixed seeds, so a failing value comes up again on
 * the next run.
 */
#include "output/number_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace redfinch {
namespace {

// The nearest double to 0.57 times 100 falls just short of 57, so the cut gives 56.99%. Trailing
// zeros are dropped: 0.875 gives 87.5%, not 87.50%.
TEST(FormatPercent, TruncatesToTwoDecimals) {
  const struct {
    double x;
    const char* text;
  } cases[] = {{1.0, "100%"},    {0.0, "0%"},      {0.123456, "12.34%"}, {0.99999, "99.99%"},
               {0.57, "56.99%"}, {0.875, "87.5%"}, {0.9123456, "91.23%"}};
  for (const auto& c : cases)
    EXPECT_EQ(FormatPercent(c.x), c.text) << c.x;
}

// 0.8759f would round to 0.876 but is cut to 0.875, and 0.0009f, cut to nothing, prints a bare 0.
TEST(FormatThousandths, CutsDownInSinglePrecision) {
  const struct {
    float x;
    const char* text;
  } cases[] = {{0.912345f, "0.912"}, {1.0f, "1"},          {0.0009f, "0"},       {0.5f, "0.5"},
               {0.8759f, "0.875"},   {0.861666f, "0.861"}, {0.0458863f, "0.045"}};
  for (const auto& c : cases)
    EXPECT_EQ(FormatThousandths(c.x), c.text) << c.x;
}

TEST(FormatDouble, MatchesPrintfGeneralSixDigits) {
  // %g changes notation below 1e-4 and when rounding reaches 1e6: 0.0001 stays as it is, 1e-5
  // becomes 1e-05, and 999999.5 rounds up to 1e+06.
  const double specials[] = {0.0,
                             -0.0,
                             12.0,
                             0.5,
                             0.9123456,
                             1e-5,
                             123456.0,
                             1234567.0,
                             -12.3456789,
                             1e300,
                             1e-300,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN(),
                             0.0001,
                             99999.95,
                             999999.5,
                             std::numeric_limits<double>::denorm_min()};
  std::mt19937_64 random(7);
  std::vector<double> values(std::begin(specials), std::end(specials));
  for (int i = 0; i < 20000; ++i) {
    const double mantissa = std::uniform_real_distribution<double>(-10.0, 10.0)(random);
    const int exponent = std::uniform_int_distribution<int>(-12, 12)(random);
    values.push_back(mantissa * std::pow(10.0, exponent));
  }
  for (const double value : values) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "%g", value);
    EXPECT_EQ(FormatDouble(value), expected);
  }
}

// The quick path of WriteDouble must give printf's text for every double: random bit patterns,
// the halves where rounding to six digits is a tie or nearly one, the values next to powers of
// ten, and ordinary scores.
TEST(FormatDouble, MatchesPrintfOnTiesAndPowersOfTen) {
  std::mt19937_64 random(8);
  std::vector<double> values;
  for (int i = 0; i < 40000; ++i) {
    values.push_back(std::bit_cast<double>(random()));
    values.push_back(std::uniform_real_distribution<double>(-500.0, 500.0)(random));
    // d.ddddd5 times a power of ten, and its neighbours.
    const double tie = (static_cast<double>(random() % 900000 + 100000) + 0.5) *
                       std::pow(10.0, static_cast<int>(random() % 36) - 23);
    // With 123456 drawn and a power of -5 the tie is about 1.234565; its two neighbours must round
    // to different sixth digits.
    for (const double v : {tie, std::nextafter(tie, 0.0), std::nextafter(tie, 1e300)}) {
      values.push_back(v);
      values.push_back(-v);
    }
    const double power = std::pow(10.0, static_cast<int>(random() % 40) - 20);
    // Rounding just under a power of ten can carry into the next one: 0.9999995 sits at the border
    // between 0.999999 and 1, while 0.99999949999 stays below it.
    for (const double v : {power, power * 0.9999995, power * 0.99999949999, power * 1.0000005}) {
      values.push_back(v);
      values.push_back(std::nextafter(v, 0.0));
      values.push_back(std::nextafter(v, 1e300));
    }
  }
  for (const double value : values) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "%g", value);
    char text[kMaxNumberText];
    // The length comes from the returned end, so no terminating NUL is relied on.
    char* const end = WriteDouble(text, value);
    ASSERT_EQ(std::string(text, end), expected) << std::hexfloat << value;
  }
}

}  // namespace
}  // namespace redfinch
