#include "data/huge_array.h"
#include "data/huge_pages.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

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
    EXPECT_EQ(pairs.data(), nullptr);  // NOLINT(bugprone-use-after-move): Reuse empties it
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

// Blocks of an arena hold their bytes apart from each other, whatever their sizes (some larger
// than the arena's own blocks); a freed block that was the last one made is made again in its
// place, and so is the memory of blocks all freed, on any thread.
TEST(HugePageArena, KeepsBlocksApartAndTakesBackWhatIsFreed) {
  CHugePageArena arena;
  const std::size_t sizes[] = {1, 100, 3 << 20, 70 << 20, 64, 5 << 20, 7};
  std::vector<std::pair<unsigned char*, std::size_t>> blocks;
  for (const std::size_t bytes : sizes) {
    auto* const block = static_cast<unsigned char*>(arena.Allocate(bytes));
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % 64, 0u);
    std::memset(block, static_cast<int>(blocks.size() + 1), bytes);
    blocks.emplace_back(block, bytes);
  }
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const auto [block, bytes] = blocks[b];
    EXPECT_EQ(block[0], b + 1);
    EXPECT_EQ(block[bytes - 1], b + 1);
  }
  // The last block made, freed, is where the next one goes.
  arena.Free(blocks.back().first, blocks.back().second);
  EXPECT_EQ(arena.Allocate(blocks.back().second), blocks.back().first);
  blocks.back().second = sizes[6];
  // Every block freed on another thread: the newest large block, whose first block is the 64
  // bytes made after the one too large to share, serves again from its start.
  std::thread([&] {
    for (const auto& [block, bytes] : blocks)
      arena.Free(block, bytes);
  }).join();
  void* const again = arena.Allocate(1000);
  EXPECT_EQ(again, blocks[4].first);
  arena.Free(again, 1000);
}

// Containers on an arena grow and move as ever; a copy takes memory of its own, so it outlives
// the arena's blocks.
TEST(HugePageArena, ContainersOnItGrowMoveAndCopy) {
  auto arena = std::make_shared<CHugePageArena>();
  using Vector = std::vector<std::uint32_t, CHugePageAllocator<std::uint32_t>>;
  Vector grown{CHugePageAllocator<std::uint32_t>(arena)};
  for (std::uint32_t i = 0; i < 3000000; ++i)
    grown.push_back(i);
  Vector copy(grown);
  EXPECT_FALSE(copy.get_allocator() == grown.get_allocator());
  Vector moved(std::move(grown));
  EXPECT_TRUE(moved.get_allocator() == CHugePageAllocator<std::uint32_t>(arena));
  moved = Vector{};  // frees the arena's blocks
  arena.reset();
  for (std::uint32_t i = 0; i < 3000000; i += 999)
    ASSERT_EQ(copy[i], i);
  // Without an arena, large and small blocks alike.
  for (const std::size_t n : {std::size_t{10}, std::size_t{3} << 20}) {
    Vector plain(n, 7);
    EXPECT_EQ(plain[n - 1], 7u);
  }
}

}  // namespace
}  // namespace redfinch
