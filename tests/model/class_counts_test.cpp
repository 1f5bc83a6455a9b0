// The 32-bit counts of training move into 64-bit totals before they could wrap; with a tiny spill
// interval the totals must still be exact, whichever way the increments fall.
#include "model/class_counts.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace redfinch {
namespace {

TEST(ClassCounts, SpillsKeepEveryCountExact) {
  for (const std::uint64_t spillEvery :
       {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{64}, ClassCounts::kSpillEvery}) {
    SCOPED_TRACE(spillEvery);
    const std::size_t d = 50;
    ClassCounts counts(d, spillEvery);
    std::vector<std::int64_t> positive(d, 0);
    std::vector<std::int64_t> negative(d, 0);
    std::mt19937 random(11);
    for (int line = 0; line < 300; ++line) {
      // Lines of 0 to 40 indices, repeats included: some lines are longer than the interval.
      std::vector<std::int32_t> indices(random() % 41);
      for (std::int32_t& index : indices)
        index = static_cast<std::int32_t>(random() % d);
      const bool isPositive = random() % 3 == 0;
      counts.Add(isPositive, indices.data(), indices.size());
      for (const std::int32_t index : indices)
        ++(isPositive ? positive : negative)[index];
    }
    EXPECT_EQ(counts.Spilled(), spillEvery < 300);
    for (std::size_t t = 0; t < d; ++t) {
      ASSERT_EQ(counts.Positive(t), positive[t]) << t;
      ASSERT_EQ(counts.Negative(t), negative[t]) << t;
    }
    if (counts.Spilled()) {
      counts.Settle();
      for (std::size_t t = 0; t < d; ++t) {
        ASSERT_EQ(counts.SettledPairs()[2 * t], positive[t]) << t;
        ASSERT_EQ(counts.SettledPairs()[2 * t + 1], negative[t]) << t;
      }
    } else {
      for (std::size_t t = 0; t < d; ++t) {
        ASSERT_EQ(counts.Pairs()[2 * t], positive[t]) << t;
        ASSERT_EQ(counts.Pairs()[2 * t + 1], negative[t]) << t;
      }
    }
  }
}

// Tables of different spill intervals, each with some counts spilled or not, added up in turn.
TEST(ClassCounts, AddingTablesKeepsEveryCountExact) {
  const std::size_t d = 20;
  const std::uint64_t intervals[] = {1, 7, 100, ClassCounts::kSpillEvery};
  for (const std::uint64_t into : intervals) {
    SCOPED_TRACE(into);
    ClassCounts sum(d, into);
    std::vector<std::int64_t> positive(d, 0);
    std::vector<std::int64_t> negative(d, 0);
    std::mt19937 random(static_cast<std::uint32_t>(into));
    for (const std::uint64_t from : intervals) {
      ClassCounts part(d, from);
      for (int line = 0; line < 40; ++line) {
        std::vector<std::int32_t> indices(random() % 9);
        for (std::int32_t& index : indices)
          index = static_cast<std::int32_t>(random() % d);
        const bool isPositive = random() % 2 == 0;
        part.Add(isPositive, indices.data(), indices.size());
        for (const std::int32_t index : indices)
          ++(isPositive ? positive : negative)[index];
      }
      sum.Add(part);
      for (std::size_t t = 0; t < d; ++t) {
        ASSERT_EQ(sum.Positive(t), positive[t]) << from << " " << t;
        ASSERT_EQ(sum.Negative(t), negative[t]) << from << " " << t;
      }
    }
  }
}

TEST(ClassCounts, EmptyTable) {
  ClassCounts counts(0);
  counts.Add(true, nullptr, 0);
  EXPECT_EQ(counts.size(), 0u);
  EXPECT_NE(counts.Pairs(), nullptr);
}

}  // namespace
}  // namespace redfinch
