// The wire form of weights, for a copy in another process (a rank of a cluster): a shape of a few
// numbers, then the bytes of each table in turn. Weights given the same shape and then the same
// bytes in each table are the same weights, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace redfinch {

// The layout, the dimension, the size of every table and the scalars of weights.
struct WeightsShape {
  std::uint64_t compact;
  std::uint64_t thinned;
  std::uint64_t dimension;
  std::uint64_t entries;
  std::uint64_t thinBlocks;
  std::uint64_t thinEntries;
  std::uint64_t thinCount;
  std::uint64_t positivePairs;
  std::uint64_t negativePairs;
  std::uint64_t packed;
  std::uint64_t packedMask;
  double scalars[4];  // the prior, the two absent sums and the threshold
};

// The tables of weights (a CWeights, const or not), in the order the shape counts them.
struct WeightsWire {
  // visit(bytes, size) for each table in turn.
  template <typename Self, typename Visit>
  static void Tables(Self& self, Visit& visit) {
    const auto table = [&visit](auto* data, std::size_t count) {
      visit(data, count * sizeof(*data));
    };
    table(self.entries_.data(), self.entries_.size());
    table(self.thin_.blocks.data(), self.thin_.blocks.size());
    table(self.thin_.entries.data(), self.thin_.entries.size());
    table(self.positivePairs_.data(), self.positivePairs_.size());
    table(self.negativePairs_.data(), self.negativePairs_.size());
    table(self.packed_.data(), self.packed_.size());
    table(self.packedMask_.data(), self.packedMask_.size());
  }
};

}  // namespace redfinch
