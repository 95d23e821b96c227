// Arenas of working memory: aligned, disjoint arrays from heap and mapped
// blocks, and the block a thread keeps for its next arena.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>

#include "support/scratch.h"

using tessaro::support::scratch::Arena;

TEST(Scratch, ArraysAreAlignedDisjointAndBounded) {
  for (const std::size_t n : {std::size_t{10}, std::size_t{1} << 16}) {  // heap and mapped blocks
    SCOPED_TRACE(n);
    Arena arena(Arena::room(n * (sizeof(double) + sizeof(int32_t) + 1), 3));
    auto* bytes = arena.take<char>(n);
    auto* ints = arena.take<int32_t>(n);
    auto* reals = arena.take<double>(n);
    for (const void* p : {static_cast<const void*>(bytes), static_cast<const void*>(ints),
                          static_cast<const void*>(reals)})
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);
    for (std::size_t i = 0; i < n; ++i) {
      bytes[i] = 1;
      ints[i] = 2;
      reals[i] = 3.0;
    }
    EXPECT_EQ(bytes[n - 1] + ints[0] + ints[n - 1] + reals[0], 8.0);
    EXPECT_THROW(arena.take<double>(Arena::kHugeFrom), std::bad_alloc);
  }
}

TEST(Scratch, ANewArenaReusesTheLastBlockThatFits) {
  const void* first;
  {
    Arena a(Arena::kHugeFrom * 2);
    first = a.take<double>(1);
  }
  Arena b(Arena::kHugeFrom);
  EXPECT_EQ(b.take<double>(1), first);
  Arena c(Arena::kHugeFrom);  // b holds the kept block
  EXPECT_NE(c.take<double>(1), first);
}
