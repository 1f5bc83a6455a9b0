// The large tables: zero-filled at any size, and what Resize keeps, on either side of the size
// from which the memory comes fresh from the kernel.
#include "data/huge_array.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "data/huge_pages.h"

namespace redfinch {
namespace {

TEST(HugeArray, ResizeKeepsTheFirstElementsAndZeroesTheRest) {
  constexpr std::size_t kFresh = kFreshBlockBytes / sizeof(std::uint32_t);
  // Growing and shrinking across the fresh-block size, and to nothing.
  const std::size_t sizes[] = {10, kFresh + 3, 2 * kFresh, kFresh - 1, 0, kFresh, 7};
  CHugeArray<std::uint32_t> array;
  std::size_t before = 0;
  for (const std::size_t size : sizes) {
    array.Resize(size);
    ASSERT_EQ(array.size(), size);
    ASSERT_NE(array.data(), nullptr);
    for (std::size_t i = 0; i < size; ++i) {
      const std::uint32_t expected = i < before ? static_cast<std::uint32_t>(i * 7 + 1) : 0;
      ASSERT_EQ(array[i], expected) << "size " << size << ", element " << i;
    }
    for (std::size_t i = 0; i < size; ++i)
      array[i] = static_cast<std::uint32_t>(i * 7 + 1);
    before = size;
  }
}

}  // namespace
}  // namespace redfinch
