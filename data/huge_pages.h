// Large arrays touched for the first time pay a page fault per 4 KiB page, which on virtual
// machines costs microseconds each; transparent huge pages cut the number of faults 512-fold, and
// asking for the rest of the pages in one call is cheaper than faulting them one by one.
#pragma once

#include <cstddef>

namespace redfinch {

// Asks the kernel to back the pages that hold [data, data + bytes) with huge pages. Call it
// before the memory is first written. Small blocks are left alone; failure is harmless.
void AdviseHugePages(const void* data, std::size_t bytes) noexcept;

// For a block about to be written in full: AdviseHugePages, then has all its pages mapped now.
void PrepareLargeBlock(const void* data, std::size_t bytes) noexcept;

// Blocks of at least this size are taken fresh from the kernel.
inline constexpr std::size_t kFreshBlockBytes = std::size_t{4} << 20;

// A block of at least bytes of fresh memory from the kernel, zero-filled, aligned to a huge page
// and asking for huge pages; mapped is set to what ReleaseBlock must be given. No page is
// touched: each costs only when first used. Throws std::bad_alloc.
void* AllocateFreshBlock(std::size_t bytes, std::size_t& mapped);
// Gives back a block of AllocateFreshBlock (mapped as it set it), or one of the heap (mapped 0).
void ReleaseBlock(void* block, std::size_t mapped) noexcept;

// A buffer of at least bytes that is written and read whole, over and over (a reader's block),
// released with std::free. A large one is aligned and sized to huge pages and asks for them:
// copying a file's bytes into it then costs the kernel a third of what it costs into small pages.
// Throws std::bad_alloc.
char* AllocateBuffer(std::size_t bytes);

}  // namespace redfinch
