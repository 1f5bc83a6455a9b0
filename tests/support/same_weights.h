// Comparing weights where scoring can tell them apart, to the bit.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "model/weights.h"

namespace redfinch::testing {

inline bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Equal to the bit where scoring can tell: the layout, the scalars, and every feature's part and,
// when it takes part, its logs.
inline void ExpectSameWeights(const CWeights& actual, const CWeights& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  EXPECT_EQ(actual.IsCompact(), expected.IsCompact());
  EXPECT_TRUE(SameBits(actual.PositivePrior(), expected.PositivePrior()));
  EXPECT_TRUE(SameBits(actual.SumLogAbsentPos(), expected.SumLogAbsentPos()));
  EXPECT_TRUE(SameBits(actual.SumLogAbsentNeg(), expected.SumLogAbsentNeg()));
  for (std::size_t t = 0; t < expected.size(); ++t) {
    bool takesPart = false;
    bool expectedPart = false;
    const FeatureLogs a = actual.LogsOf(t, takesPart);
    const FeatureLogs e = expected.LogsOf(t, expectedPart);
    ASSERT_EQ(takesPart, expectedPart) << t;
    if (!takesPart) continue;
    ASSERT_TRUE(SameBits(a.presentPos, e.presentPos) && SameBits(a.absentPos, e.absentPos) &&
                SameBits(a.presentNeg, e.presentNeg) && SameBits(a.absentNeg, e.absentNeg))
        << t;
  }
}

}  // namespace redfinch::testing
