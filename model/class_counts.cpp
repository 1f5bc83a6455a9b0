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

template <typename T>
void AddSlots(std::int64_t* totals, const T* counts, std::size_t slots) {
  for (std::size_t slot = 0; slot < slots; ++slot)
    totals[slot] += static_cast<std::int64_t>(counts[slot]);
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

void ClassCounts::Add(const ClassCounts& other) {
  const std::size_t slots = 2 * dimension_;
  // A sum of two counts is at most the increments behind both, so 32 bits hold it while those
  // stay within the spill interval.
  const std::uint64_t otherRecent = other.Recent();
  if (otherRecent > room_) Spill();
  if (otherRecent <= room_) {
    std::uint32_t* const mine = recent_.get();
    const std::uint32_t* const theirs = other.recent_.get();
    for (std::size_t slot = 0; slot < slots; ++slot)
      mine[slot] += theirs[slot];
    room_ -= otherRecent;
  } else {
    AddSlots(Totals(), other.recent_.get(), slots);  // more than this table's whole interval
  }
  if (other.spilled_ != nullptr) AddSlots(Totals(), other.spilled_.get(), slots);
}

std::int64_t* ClassCounts::Totals() {
  if (spilled_ == nullptr) spilled_.reset(ZeroedArray<std::int64_t>(2 * dimension_));
  return spilled_.get();
}

void ClassCounts::Spill() {
  const std::size_t slots = 2 * dimension_;
  std::int64_t* const totals = Totals();
  for (std::size_t slot = 0; slot < slots; ++slot) {
    if (recent_[slot] == 0) continue;  // leaves untouched pages untouched
    totals[slot] += recent_[slot];
    recent_[slot] = 0;
  }
  room_ = spillEvery_;
}

}  // namespace redfinch
