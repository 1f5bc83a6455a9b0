#include "data/huge_array.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace redfinch {
namespace {

// Fills [0, n) with the element's own index plus one.
void Fill(CHugeArray<std::uint32_t>& array, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    array[i] = static_cast<std::uint32_t>(i + 1);
}

// The first mismatch of [0, size): the kept elements hold their index plus one, the rest 0.
std::size_t FirstWrong(const CHugeArray<std::uint32_t>& array, std::size_t kept) {
  for (std::size_t i = 0; i < array.size(); ++i) {
    const std::uint32_t expected = i < kept ? static_cast<std::uint32_t>(i + 1) : 0;
    if (array[i] != expected) return i;
  }
  return array.size();
}

// Resizing keeps the first elements and zeroes the rest, across the sizes held in the heap and
// those mapped on their own: growing, shrinking (also within the last page of a mapping, whose
// old elements must not come back) and growing again.
TEST(HugeArray, ResizeKeepsTheFirstElementsAndZeroesTheRest) {
  constexpr std::size_t kSmall = 1000;
  constexpr std::size_t kLarge = (std::size_t{8} << 20) / sizeof(std::uint32_t);
  const struct {
    std::size_t from;
    std::size_t to;
  } cases[] = {
      {kSmall, 2 * kSmall},
      {kSmall, kLarge},
      {kLarge, 2 * kLarge},
      {kLarge, kLarge - 3},
      {2 * kLarge, kLarge + 7},
      {kLarge, kSmall},
      {kLarge + 100, kLarge},
      {0, kLarge},
      {kLarge, 0},
  };
  for (const auto& c : cases) {
    CHugeArray<std::uint32_t> array;
    array.Resize(c.from);
    Fill(array, c.from);
    array.Resize(c.to);
    ASSERT_EQ(array.size(), c.to);
    const std::size_t kept = std::min(c.from, c.to);
    EXPECT_EQ(FirstWrong(array, kept), c.to) << c.from << " -> " << c.to;
    // Growing back past the old size finds zeros beyond what was kept.
    array.Resize(c.from + 5);
    EXPECT_EQ(FirstWrong(array, kept), c.from + 5) << c.from << " -> " << c.to << " -> back";
    // A mapped array that grew still starts on a huge page, which its pages need to be huge.
    if (array.size() * sizeof(std::uint32_t) >= kFreshBlockBytes) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.data()) % (std::size_t{2} << 20), 0u);
    }
  }
}

// A table done with becomes one of another type in the same memory, size for size in bytes.
TEST(HugeArray, ReusesTheMemoryOfAnotherType) {
  struct Pair {
    std::uint16_t positive;
    std::uint16_t negative;
  };
  for (const std::size_t n : {std::size_t{100}, (std::size_t{6} << 20) / sizeof(Pair)}) {
    CHugeArray<Pair> pairs;
    pairs.Resize(n);
    const void* const memory = pairs.data();
    CHugeArray<std::uint32_t> reused = CHugeArray<std::uint32_t>::Reuse(std::move(pairs));
    EXPECT_EQ(static_cast<const void*>(reused.data()), memory);
    EXPECT_EQ(reused.size(), n);
    EXPECT_EQ(pairs.data(), nullptr);
    EXPECT_EQ(FirstWrong(reused, 0), n);
    reused.Resize(2 * n);
    EXPECT_EQ(FirstWrong(reused, 0), 2 * n);
  }
}

TEST(HugeArray, MovesWithItsElements) {
  CHugeArray<std::uint32_t> array;
  const std::size_t n = (std::size_t{5} << 20) / sizeof(std::uint32_t);
  array.Resize(n);
  Fill(array, n);
  CHugeArray<std::uint32_t> moved(std::move(array));
  EXPECT_EQ(moved.size(), n);
  EXPECT_EQ(FirstWrong(moved, n), n);
  CHugeArray<std::uint32_t> assigned;
  assigned.Resize(10);
  assigned = std::move(moved);
  EXPECT_EQ(FirstWrong(assigned, n), n);
}

}  // namespace
}  // namespace redfinch
