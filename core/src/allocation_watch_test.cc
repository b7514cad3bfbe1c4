#include "testing/allocation_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace ambrel::testing {
namespace {

// Keeps the compiler from dropping a new/delete pair.
void* volatile g_escape = nullptr;

// A library may allocate with one form of new and free with another
// (GoogleTest 1.16 sorts in a buffer from nothrow new, freed by plain
// delete). Every form must be ours: one left to the runtime (the sanitizers'
// own) makes such a pair an alloc-dealloc mismatch under AddressSanitizer.
TEST(AllocationWatch, EveryFormOfNewIsWatchedAndPairsWithAnyDelete) {
  constexpr std::size_t kSize = 1000;
  constexpr auto kAlign = std::align_val_t{64};
  struct Case {
    const char* name;
    void* (*allocate)();
    void (*release)(void*);
  };
  const Case cases[] = {
      {"nothrow new, plain delete", [] { return ::operator new(kSize, std::nothrow); },
       [](void* p) { ::operator delete(p); }},
      {"nothrow new[], delete[]", [] { return ::operator new[](kSize, std::nothrow); },
       [](void* p) { ::operator delete[](p); }},
      {"new, nothrow delete", [] { return ::operator new(kSize); },
       [](void* p) { ::operator delete(p, std::nothrow); }},
      {"new[], sized delete[]", [] { return ::operator new[](kSize); },
       [](void* p) { ::operator delete[](p, kSize); }},
      {"aligned new, sized aligned delete", [] { return ::operator new(kSize, kAlign); },
       [](void* p) { ::operator delete(p, kSize, kAlign); }},
      {"aligned nothrow new[], aligned delete[]", [] { return ::operator new[](kSize, kAlign, std::nothrow); },
       [](void* p) { ::operator delete[](p, kAlign); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AllocationWatch watch;
    void* p = c.allocate();
    g_escape = p;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
    EXPECT_EQ(watch.allocations(), 1);
    EXPECT_GE(watch.peak(), static_cast<std::int64_t>(kSize));
    c.release(g_escape);
  }
  void* aligned = ::operator new(kSize, kAlign);
  g_escape = aligned;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 64, 0u);
  ::operator delete(g_escape, kAlign);
}

TEST(AllocationWatch, CountsFreedBlocksThatStillHoldTheSecret) {
  const std::uint8_t secret[] = {0x5e, 0xc7, 0x3e, 0x70, 0x11, 0xaa, 0x42, 0x99};
  const AllocationWatch watch(secret);
  auto* kept = new std::uint8_t[64]{};
  std::copy(std::begin(secret), std::end(secret), kept + 10);
  g_escape = kept;
  delete[] static_cast<std::uint8_t*>(g_escape);
  auto* wiped = new (std::nothrow) std::uint8_t[64]{};
  std::copy(std::begin(secret), std::end(secret), wiped + 10);
  std::fill(wiped, wiped + 64, 0);
  g_escape = wiped;
  delete[] static_cast<std::uint8_t*>(g_escape);
  EXPECT_EQ(watch.unwiped_frees(), 1);
}

}  // namespace
}  // namespace ambrel::testing
