// Large arrays touched for the first time pay a page fault per 4 KiB page, which on virtual
// machines costs microseconds each; transparent huge pages cut the number of faults 512-fold.
#pragma once

#include <cstddef>

namespace redfinch {

// Asks the kernel to back the whole pages inside [data, data + bytes) with huge pages. Call it
// before the memory is first written. Small blocks are left alone; failure is harmless.
void AdviseHugePages(const void* data, std::size_t bytes) noexcept;

}  // namespace redfinch
