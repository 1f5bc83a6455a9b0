#include "model/class_counts.h"

#include <algorithm>
#include <new>

#include "model/huge_pages.h"

namespace redfinch {

namespace {

template <typename T>
T* ZeroedArray(std::size_t count) {
  // One more element keeps the pointer non-null for an empty table.
  void* memory = std::calloc(count + 1, sizeof(T));
  if (memory == nullptr) throw std::bad_alloc();
  PrepareLargeBlock(memory, count * sizeof(T));
  return static_cast<T*>(memory);
}

}  // namespace

ClassCounts::ClassCounts(std::size_t dimension, std::uint64_t spillEvery)
    : dimension_(dimension),
      spillEvery_(std::max<std::uint64_t>(spillEvery, 1)),
      room_(spillEvery_),
      recent_(ZeroedArray<std::uint32_t>(2 * dimension)) {}

void ClassCounts::AddAcrossSpills(bool positive, const std::int32_t* indices, std::size_t count) {
  while (count > 0) {
    if (room_ == 0) Spill();
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, room_));
    std::uint32_t* const base = recent_.get() + (positive ? 0 : 1);
    for (std::size_t k = 0; k < take; ++k)
      ++base[2 * static_cast<std::size_t>(indices[k])];
    room_ -= take;
    indices += take;
    count -= take;
  }
}

void ClassCounts::Spill() {
  const std::size_t slots = 2 * dimension_;
  if (spilled_ == nullptr) spilled_.reset(ZeroedArray<std::int64_t>(slots));
  for (std::size_t slot = 0; slot < slots; ++slot) {
    if (recent_[slot] == 0) continue;  // leaves untouched pages untouched
    spilled_[slot] += recent_[slot];
    recent_[slot] = 0;
  }
  room_ = spillEvery_;
}

}  // namespace redfinch
