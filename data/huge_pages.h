// Large arrays touched for the first time pay a page fault per 4 KiB page, which on virtual
// machines costs microseconds each; transparent huge pages cut the number of faults 512-fold, and
// asking for the rest of the pages in one call is cheaper than faulting them one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace redfinch {

// Asks the kernel to back the pages that hold [data, data + bytes) with huge pages. Call it
// before the memory is first written. Small blocks are left alone; failure is harmless.
void AdviseHugePages(const void* data, std::size_t bytes) noexcept;

// For a block about to be written in full: AdviseHugePages, then has all its pages mapped now.
void PrepareLargeBlock(const void* data, std::size_t bytes) noexcept;

// Blocks of at least this size are taken fresh from the kernel.
inline constexpr std::size_t kFreshBlockBytes = std::size_t{4} << 20;

// A block of at least bytes of fresh memory from the kernel, zero-filled, aligned to a huge page
// and asking for huge pages; mapped is set to what ReleaseBlock must be given. No page is
// touched: each costs only when first used. Throws std::bad_alloc.
void* AllocateFreshBlock(std::size_t bytes, std::size_t& mapped);
// Gives back a block of AllocateFreshBlock (mapped as it set it), or one of the heap (mapped 0).
void ReleaseBlock(void* block, std::size_t mapped) noexcept;
// What AllocateFreshBlock maps for a block of bytes.
std::size_t FreshBlockLength(std::size_t bytes) noexcept;

// Memory for blocks made one after another and mostly kept a long while (the folds' counts of a
// scan), carved from large fresh blocks on huge pages: writing them faults a huge page at a time,
// where blocks of their own below a huge page would fault 4 KiB at a time. A freed block is taken
// back when it is the last one made; a large block goes back to the kernel once every block in it
// is freed, and the newest is reused instead. Blocks may be made and freed on any thread.
class CHugePageArena {
 public:
  CHugePageArena() = default;
  CHugePageArena(const CHugePageArena&) = delete;
  CHugePageArena& operator=(const CHugePageArena&) = delete;
  ~CHugePageArena();

  // A block of bytes, aligned to a cache line. Throws std::bad_alloc.
  void* Allocate(std::size_t bytes);
  // Gives back a block of Allocate, of the same bytes.
  void Free(void* block, std::size_t bytes) noexcept;

 private:
  struct Chunk {
    char* data;
    std::size_t mapped;
    std::size_t used;
    std::size_t live;  // blocks not freed
  };
  std::mutex mutex_;
  std::vector<Chunk> chunks_;
};

// An allocator for the containers that grow to megabytes and are written as they grow (a fold's
// counts): from an arena when it is given one, and else a block of a huge page or more is fresh
// memory on huge pages, and a smaller one comes from the heap. A copy of a container takes memory
// of its own, not the arena's.
template <typename T>
class CHugePageAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  static constexpr std::size_t kLeastBytes = std::size_t{2} << 20;

  CHugePageAllocator() = default;
  explicit CHugePageAllocator(std::shared_ptr<CHugePageArena> arena) noexcept
      : arena_(std::move(arena)) {}
  template <typename U>
  explicit CHugePageAllocator(const CHugePageAllocator<U>& other) noexcept : arena_(other.arena_) {}
  CHugePageAllocator select_on_container_copy_construction() const noexcept { return {}; }

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    if (arena_ != nullptr) return static_cast<T*>(arena_->Allocate(n * sizeof(T)));
    if (n * sizeof(T) < kLeastBytes) return std::allocator<T>().allocate(n);
    std::size_t mapped = 0;
    return static_cast<T*>(AllocateFreshBlock(n * sizeof(T), mapped));
  }
  void deallocate(T* block, std::size_t n) noexcept {
    if (arena_ != nullptr) {
      arena_->Free(block, n * sizeof(T));
    } else if (n * sizeof(T) < kLeastBytes) {
      std::allocator<T>().deallocate(block, n);
    } else {
      ReleaseBlock(block, FreshBlockLength(n * sizeof(T)));
    }
  }
  friend bool operator==(const CHugePageAllocator& a, const CHugePageAllocator& b) noexcept {
    return a.arena_ == b.arena_;
  }

 private:
  template <typename U>
  friend class CHugePageAllocator;

  std::shared_ptr<CHugePageArena> arena_;
};

// A buffer of at least bytes that is written and read whole, over and over (a reader's block),
// released with std::free. A large one is aligned and sized to huge pages and asks for them:
// copying a file's bytes into it then costs the kernel a third of what it costs into small pages.
// Throws std::bad_alloc.
char* AllocateBuffer(std::size_t bytes);

}  // namespace redfinch
