#include "output/invariant.h"

#include <gtest/gtest.h>

namespace redfinch {
namespace {

// A checking build evaluates the condition once; any other never does, so an assert costs it
// nothing, however slow its condition.
TEST(Invariant, ConditionIsEvaluatedOnlyWhereChecked) {
  int evaluations = 0;
  const auto countedTrue = [&evaluations] {
    ++evaluations;
    return true;
  };
  REDFINCH_ASSERT(countedTrue());
  EXPECT_EQ(evaluations, REDFINCH_ASSERTS ? 1 : 0);
}

TEST(InvariantDeathTest, FalseConditionAbortsNamingItsPlace) {
  if (!REDFINCH_ASSERTS) GTEST_SKIP() << "invariants are not checked in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int listed = 3;
  EXPECT_DEATH(REDFINCH_ASSERT(listed < 2),
               "invariant_test\\.cpp:[0-9]+: assertion failed: listed < 2\n");
}

}  // namespace
}  // namespace redfinch
