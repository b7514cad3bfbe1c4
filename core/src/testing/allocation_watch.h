// A watch over the heap for tests: while active, it counts the blocks
// allocated since it started and keeps the peak of their bytes, and counts
// freed blocks that still hold a given byte pattern (a secret that was not
// wiped before release).
//
// Including this header replaces every form of the global operator new and
// delete of the test binary (plain, array, nothrow, sized, aligned), so
// exactly one source file of a binary may include it. All of them must be
// replaced: a library may allocate with a form left to the runtime (the
// sanitizers' own) and free with one of ours, or the other way round.
#pragma once

// The replacement operators pair operator new with free(), which is their
// contract, but g++ takes each one alone.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <vector>

namespace ambrel::testing {

class AllocationWatch {
 public:
  // Starts watching; `secret`: freed blocks holding these bytes are counted.
  explicit AllocationWatch(std::span<const std::uint8_t> secret = {}) {
    secret_() = secret;
    allocations_() = 0;
    live_() = 0;
    peak_() = 0;
    unwiped_() = 0;
    active_() = true;
  }
  ~AllocationWatch() { active_() = false; }
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

  // Blocks allocated since the watch started.
  std::int64_t allocations() const { return allocations_(); }
  // Most bytes held at once, of those allocated since the watch started.
  std::int64_t peak() const { return peak_(); }
  // Freed blocks that still held the secret.
  int unwiped_frees() const { return unwiped_(); }

  // Used by the operators below.
  static void allocated(void* p) {
    if (!active_() || p == nullptr) return;
    ++allocations_();
    const std::int64_t live = live_() += static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = peak_();
    while (live > peak && !peak_().compare_exchange_weak(peak, live)) {
    }
  }
  static void freeing(void* p) {
    if (!active_() || p == nullptr) return;
    const std::size_t size = malloc_usable_size(p);
    live_() -= static_cast<std::int64_t>(size);
    const std::span<const std::uint8_t> secret = secret_();
    if (secret.empty() || size < secret.size()) return;
    const auto* bytes = static_cast<const std::uint8_t*>(p);
    if (std::search(bytes, bytes + size, secret.begin(), secret.end()) != bytes + size) ++unwiped_();
  }

 private:
  static std::atomic<bool>& active_() {
    static std::atomic<bool> value{false};
    return value;
  }
  static std::atomic<std::int64_t>& allocations_() {
    static std::atomic<std::int64_t> value{0};
    return value;
  }
  static std::atomic<std::int64_t>& live_() {
    static std::atomic<std::int64_t> value{0};
    return value;
  }
  static std::atomic<std::int64_t>& peak_() {
    static std::atomic<std::int64_t> value{0};
    return value;
  }
  static std::atomic<int>& unwiped_() {
    static std::atomic<int> value{0};
    return value;
  }
  static std::span<const std::uint8_t>& secret_() {
    static std::span<const std::uint8_t> value;
    return value;
  }
};

}  // namespace ambrel::testing

namespace ambrel::testing::detail {

// nullptr when out of memory. aligned_alloc wants a multiple of the alignment.
inline void* allocate(std::size_t size, std::size_t alignment = 0) noexcept {
  if (size == 0) size = 1;
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  AllocationWatch::allocated(p);
  return p;
}
inline void* allocate_or_throw(std::size_t size, std::size_t alignment = 0) {
  if (void* p = allocate(size, alignment)) return p;
  throw std::bad_alloc();
}
inline void release(void* p) noexcept {
  AllocationWatch::freeing(p);
  std::free(p);
}

}  // namespace ambrel::testing::detail

using ambrel::testing::detail::allocate;
using ambrel::testing::detail::allocate_or_throw;
using ambrel::testing::detail::release;

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate_or_throw(size, std::size_t(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate_or_throw(size, std::size_t(a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, std::size_t(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, std::size_t(a));
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
