// A watch over the heap for tests: while active, it keeps the peak of the
// bytes allocated since it started, and counts freed blocks that still hold
// a given byte pattern (a secret that was not wiped before release).
//
// Including this header replaces the global operator new and delete of the
// test binary, so exactly one source file of a binary may include it.
#pragma once

// The replacement operators pair operator new with free(), which is their
// contract, but g++ takes each one alone.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <malloc.h>

#include <algorithm>
#include <atomic>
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
    live_() = 0;
    peak_() = 0;
    unwiped_() = 0;
    active_() = true;
  }
  ~AllocationWatch() { active_() = false; }
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

  // Most bytes held at once, of those allocated since the watch started.
  std::int64_t peak() const { return peak_(); }
  // Freed blocks that still held the secret.
  int unwiped_frees() const { return unwiped_(); }

  // Used by the operators below.
  static void allocated(void* p) {
    if (!active_() || p == nullptr) return;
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

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  ambrel::testing::AllocationWatch::allocated(p);
  return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept {
  ambrel::testing::AllocationWatch::freeing(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
