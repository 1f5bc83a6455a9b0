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

}  // namespace redfinch
