/*
 * Advances thinned weights over features taking no part, adding blocks but no entries.
 */
#include "model/weight_layouts.h"

namespace redfinch {

void CThinEntries::Skip(std::size_t n) {
  const std::size_t end = count + n;
  const auto before = static_cast<std::uint32_t>(entries.size());
  // Rounds up because a begun block already exists: count 70, n 100 adds only block 2.
  for (std::size_t b = (count + 63) / 64; 64 * b < end; ++b)
    blocks.push_back({0, before});
  count = end;
}

}  // namespace redfinch
