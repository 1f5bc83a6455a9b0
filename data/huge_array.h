// A zero-filled array for the large per-feature tables.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include "data/huge_pages.h"
#include "output/invariant.h"

namespace redfinch {

// A zero-filled array of a trivial type that the kernel may back with huge pages. The count and
// weight tables are read and written at random, and on small pages nearly every access to a
// large table would also miss the TLB. A large array is a mapping of its own: its pages come
// zeroed from the kernel when first touched (so the parts of a table no feature reaches cost no
// memory), and it grows in place or by moving its pages, never by copying them.
template <typename T>
class CHugeArray {
 public:
  CHugeArray() = default;
  CHugeArray(CHugeArray&& other) noexcept { *this = std::move(other); }
  CHugeArray& operator=(CHugeArray&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      bytes_ = std::exchange(other.bytes_, 0);
      mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
  }
  ~CHugeArray() { Release(); }

  std::size_t size() const noexcept { return size_; }
  T& operator[](std::size_t i) noexcept {
    REDFINCH_ASSERT(i < size_);
    return data_[i];
  }
  const T& operator[](std::size_t i) const noexcept {
    REDFINCH_ASSERT(i < size_);
    return data_[i];
  }
  // Null until the first Resize; after it, never null, even for an empty array.
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }

  // Keeps the first min(size, n) elements; the others are zero. Throws std::bad_alloc.
  void Resize(std::size_t n);

  // The memory of from, which must be all zero, as an array of T: a table that has served its
  // turn becomes the next one without fresh pages, which cost the kernel a zeroing each.
  template <typename From>
  static CHugeArray Reuse(CHugeArray<From>&& from) noexcept {
    REDFINCH_ASSERT(AllZero(from.data_, from.size_ * sizeof(From)));
    CHugeArray array;
    array.size_ = from.size_ * sizeof(From) / sizeof(T);
    array.bytes_ = std::exchange(from.bytes_, 0);
    array.mapped_ = std::exchange(from.mapped_, false);
    array.data_ = reinterpret_cast<T*>(std::exchange(from.data_, nullptr));
    from.size_ = 0;
    return array;
  }

 private:
  void Release() noexcept {
    if (data_ == nullptr) return;
    ReleaseBlock(data_, mapped_ ? bytes_ : 0);
    data_ = nullptr;
    size_ = 0;
    bytes_ = 0;
    mapped_ = false;
  }

  template <typename Other>
  friend class CHugeArray;

  static bool AllZero(const void* data, std::size_t bytes) noexcept {
    const auto* const p = static_cast<const unsigned char*>(data);
    return std::all_of(p, p + bytes, [](unsigned char byte) { return byte == 0; });
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t bytes_ = 0;  // allocated
  bool mapped_ = false;
};

template <typename T>
void CHugeArray<T>::Resize(std::size_t n) {
  const std::size_t kept = std::min(n, size_);
  const std::size_t want = n * sizeof(T);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (want >= kFreshBlockBytes) {
    const std::size_t bytes = (want + page - 1) / page * page;
    void* fresh = nullptr;
    if (mapped_ && bytes <= bytes_) {
      // Shrinks the mapping in place.
      fresh = ::mremap(data_, bytes_, bytes, 0);
      if (fresh == MAP_FAILED) throw std::bad_alloc();
      bytes_ = bytes;
    } else if (mapped_) {
      // A fresh block aligned for huge pages, its start replaced by the old pages, moved there
      // rather than copied; the pages past them come zeroed.
      std::size_t mapped = 0;
      fresh = AllocateFreshBlock(bytes, mapped);
      if (::mremap(data_, bytes_, bytes_, MREMAP_MAYMOVE | MREMAP_FIXED, fresh) == MAP_FAILED) {
        ReleaseBlock(fresh, mapped);
        throw std::bad_alloc();
      }
      data_ = static_cast<T*>(fresh);
      bytes_ = mapped;
    } else {
      std::size_t mapped = 0;
      fresh = AllocateFreshBlock(bytes, mapped);
      if (kept > 0) std::memcpy(fresh, data_, kept * sizeof(T));
      Release();
      data_ = static_cast<T*>(fresh);
      bytes_ = mapped;
      mapped_ = true;
    }
    // A shrunk array's last page may hold old elements past its end; the array is zero there.
    if (n < size_) std::memset(static_cast<void*>(data_ + n), 0, bytes_ - want);
    size_ = n;
    return;
  }
  // Huge pages need their alignment; small arrays are not worth it.
  const std::size_t alignment = want >= (std::size_t{2} << 20) ? std::size_t{2} << 20 : 64;
  const std::size_t bytes = std::max(alignment, (want + alignment - 1) / alignment * alignment);
  T* const fresh = static_cast<T*>(std::aligned_alloc(alignment, bytes));
  if (fresh == nullptr) throw std::bad_alloc();
  AdviseHugePages(fresh, bytes);
  if (kept > 0) std::memcpy(static_cast<void*>(fresh), data_, kept * sizeof(T));
  if (n > kept) std::memset(static_cast<void*>(fresh + kept), 0, (n - kept) * sizeof(T));
  Release();
  data_ = fresh;
  size_ = n;
  bytes_ = bytes;
}

}  // namespace redfinch
