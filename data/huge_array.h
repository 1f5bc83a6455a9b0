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
// large table would also miss the TLB.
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
    void operator()(T* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<T, Free> data_;
  std::size_t size_ = 0;
};

template <typename T>
void CHugeArray<T>::Resize(std::size_t n) {
  // Huge pages need their alignment; small arrays are not worth it.
  const std::size_t alignment = n * sizeof(T) >= (std::size_t{4} << 20) ? std::size_t{2} << 20 : 64;
  // Never empty, so that the data pointer of an empty array is still a pointer to something.
  const std::size_t bytes =
      std::max(alignment, (n * sizeof(T) + alignment - 1) / alignment * alignment);
  std::unique_ptr<T, Free> fresh(static_cast<T*>(std::aligned_alloc(alignment, bytes)));
  if (fresh == nullptr) throw std::bad_alloc();
  AdviseHugePages(fresh.get(), bytes);
  const std::size_t kept = std::min(n, size_);
  if (kept > 0) std::memcpy(fresh.get(), data_.get(), kept * sizeof(T));
  if (n > kept) std::memset(fresh.get() + kept, 0, (n - kept) * sizeof(T));
  data_ = std::move(fresh);
  size_ = n;
}

}  // namespace redfinch
