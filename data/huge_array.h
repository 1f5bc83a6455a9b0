// A zero-filled array for the large per-feature tables.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "data/huge_pages.h"

namespace redfinch {

// A zero-filled array of a trivial type that the kernel may back with huge pages. The count and
// weight tables are read and written at random, and on small pages nearly every access to a
// large table would also miss the TLB. A large array is fresh memory from the kernel, which is
// zero already: a page costs nothing until it is first touched, and is cleared once, by the
// kernel, then.
template <typename T>
class CHugeArray {
 public:
  std::size_t size() const noexcept { return size_; }
  T& operator[](std::size_t i) noexcept { return data_.get()[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_.get()[i]; }
  T* data() noexcept { return data_.get(); }
  const T* data() const noexcept { return data_.get(); }

  // Keeps the first min(size, n) elements; the others are zero.
  void Resize(std::size_t n);

 private:
  struct Free {
    std::size_t mappedBytes = 0;  // of fresh memory from the kernel; 0 for the heap's
    void operator()(T* p) const noexcept { ReleaseBlock(p, mappedBytes); }
  };
  std::unique_ptr<T, Free> data_;
  std::size_t size_ = 0;
};

template <typename T>
void CHugeArray<T>::Resize(std::size_t n) {
  const std::size_t bytes = n * sizeof(T);
  std::unique_ptr<T, Free> fresh;
  if (bytes >= kFreshBlockBytes) {
    std::size_t mapped = 0;
    T* const block = static_cast<T*>(AllocateFreshBlock(bytes, mapped));
    fresh = std::unique_ptr<T, Free>(block, Free{mapped});
  } else {
    // Never empty, so that the data pointer of an empty array is still a pointer to something.
    const std::size_t rounded = std::max<std::size_t>(64, (bytes + 63) / 64 * 64);
    fresh = std::unique_ptr<T, Free>(static_cast<T*>(std::aligned_alloc(64, rounded)), Free{});
    if (fresh == nullptr) throw std::bad_alloc();
    std::memset(fresh.get(), 0, rounded);
  }
  const std::size_t kept = std::min(n, size_);
  if (kept > 0) std::memcpy(fresh.get(), data_.get(), kept * sizeof(T));
  data_ = std::move(fresh);
  size_ = n;
}

}  // namespace redfinch
