#include "model/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace redfinch {

void AdviseHugePages(const void* data, std::size_t bytes) noexcept {
  // Below a few huge pages there is little to gain.
  constexpr std::size_t kWorthIt = std::size_t{4} << 20;
  constexpr std::uintptr_t kPage = 4096;
  if (data == nullptr || bytes < kWorthIt) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kPage - 1);
  if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace redfinch
