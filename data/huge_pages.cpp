#include "data/huge_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace redfinch {

namespace {

// The pages holding a block of at least a huge page (below that there is little to gain),
// or an empty range. Every page holding a byte of the block counts, so that the whole allocation
// stays one mapping with one setting.
struct PageRange {
  void* start = nullptr;
  std::size_t length = 0;
};

PageRange PagesOf(const void* data, std::size_t bytes) noexcept {
  constexpr std::size_t kWorthIt = std::size_t{2} << 20;
  constexpr std::uintptr_t kPage = 4096;
  if (data == nullptr || bytes < kWorthIt) return {};
  // Addresses are rounded as integers, the pointers moved by the offsets (never made from them).
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = begin & ~(kPage - 1);
  const std::uintptr_t last = (begin + bytes + kPage - 1) & ~(kPage - 1);
  return {const_cast<char*>(static_cast<const char*>(data)) - (begin - first), last - first};
}

}  // namespace

void AdviseHugePages(const void* data, std::size_t bytes) noexcept {
  const PageRange pages = PagesOf(data, bytes);
  if (pages.length != 0) ::madvise(pages.start, pages.length, MADV_HUGEPAGE);
}

void PrepareLargeBlock(const void* data, std::size_t bytes) noexcept {
  const PageRange pages = PagesOf(data, bytes);
  if (pages.length == 0) return;
  ::madvise(pages.start, pages.length, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  ::madvise(pages.start, pages.length, MADV_POPULATE_WRITE);
#endif
}

std::size_t FreshBlockLength(std::size_t bytes) noexcept {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  return (std::max<std::size_t>(bytes, 1) + kHugePage - 1) / kHugePage * kHugePage;
}

void* AllocateFreshBlock(std::size_t bytes, std::size_t& mapped) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const std::size_t length = FreshBlockLength(bytes);
  // A huge page more than the block, so that an aligned start lies within; the rest is given back.
  void* const area = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(area);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) ::munmap(area, aligned - start);
  char* const block = static_cast<char*>(area) + (aligned - start);
  const std::uintptr_t tail = start + length + kHugePage - (aligned + length);
  if (tail > 0) ::munmap(block + length, tail);
  ::madvise(block, length, MADV_HUGEPAGE);
  mapped = length;
  return block;
}

void ReleaseBlock(void* block, std::size_t mapped) noexcept {
  if (block == nullptr) return;
  if (mapped == 0) {
    std::free(block);
  } else {
    ::munmap(block, mapped);
  }
}

CHugePageArena::~CHugePageArena() {
  for (const Chunk& chunk : chunks_)
    ReleaseBlock(chunk.data, chunk.mapped);
}

void* CHugePageArena::Allocate(std::size_t bytes) {
  // Large blocks of 64 MiB: only the pages written cost memory, the rest is address space.
  constexpr std::size_t kChunkBytes = std::size_t{64} << 20;
  constexpr std::size_t kLine = 64;
  if (bytes > SIZE_MAX - kChunkBytes) throw std::bad_alloc();
  bytes = std::max<std::size_t>(kLine, (bytes + kLine - 1) / kLine * kLine);
  const std::lock_guard lock(mutex_);
  if (chunks_.empty() || chunks_.back().mapped - chunks_.back().used < bytes) {
    if (!chunks_.empty() && chunks_.back().live == 0) {
      // The newest block holds nothing: made again at the size wanted.
      ReleaseBlock(chunks_.back().data, chunks_.back().mapped);
      chunks_.pop_back();
    }
    chunks_.reserve(chunks_.size() + 1);
    std::size_t mapped = 0;
    void* const data = AllocateFreshBlock(std::max(bytes, kChunkBytes), mapped);
    chunks_.push_back({static_cast<char*>(data), mapped, 0, 0});
  }
  Chunk& chunk = chunks_.back();
  void* const block = chunk.data + chunk.used;
  chunk.used += bytes;
  ++chunk.live;
  return block;
}

void CHugePageArena::Free(void* block, std::size_t bytes) noexcept {
  constexpr std::size_t kLine = 64;
  bytes = std::max<std::size_t>(kLine, (bytes + kLine - 1) / kLine * kLine);
  const std::lock_guard lock(mutex_);
  const auto at = static_cast<char*>(block);
  for (std::size_t c = chunks_.size(); c-- > 0;) {
    Chunk& chunk = chunks_[c];
    if (at < chunk.data || at >= chunk.data + chunk.mapped) continue;
    --chunk.live;
    if (at + bytes == chunk.data + chunk.used) chunk.used -= bytes;  // the last one made
    if (chunk.live > 0) return;
    if (c + 1 == chunks_.size()) {
      chunk.used = 0;  // its pages are kept for the next blocks
    } else {
      ReleaseBlock(chunk.data, chunk.mapped);
      chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(c));
    }
    return;
  }
}

char* AllocateBuffer(std::size_t bytes) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  void* buffer = nullptr;
  if (bytes >= kHugePage / 4) {
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    buffer = std::aligned_alloc(kHugePage, rounded);
    if (buffer != nullptr) ::madvise(buffer, rounded, MADV_HUGEPAGE);
  } else {
    buffer = std::malloc(std::max<std::size_t>(bytes, 1));
  }
  if (buffer == nullptr) throw std::bad_alloc();
  return static_cast<char*>(buffer);
}

}  // namespace redfinch
