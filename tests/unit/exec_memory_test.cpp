// Memory for an exec's vectors: small requests stay in the object, larger
// ones reuse the thread's one region, which grows by doubling and is never
// given back; a request while the region is in use gets memory of its own.
#include "exec_memory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

TEST(ExecMemory, LargeRequestsReuseTheThreadsRegion) {
  std::thread([] {
    EXPECT_EQ(exec_memory_region_bytes(), 0u);
    {
      exec_memory small;
      ASSERT_NE(small.get(64), nullptr);
    }
    EXPECT_EQ(exec_memory_region_bytes(), 0u) << "a small request mapped memory";

    void *first = nullptr;
    {
      exec_memory m;
      first = m.get(100000);
      ASSERT_NE(first, nullptr);
      std::memset(first, 1, 100000);
    }
    const std::size_t bytes = exec_memory_region_bytes();
    EXPECT_GE(bytes, 100000u);
    for (int i = 0; i < 100; ++i) {
      exec_memory m;
      EXPECT_EQ(m.get(90000 + i), first) << "spawn " << i << " did not reuse the region";
    }
    EXPECT_EQ(exec_memory_region_bytes(), bytes);

    {
      exec_memory m;
      ASSERT_NE(m.get(bytes + 1), nullptr);
    }
    EXPECT_EQ(exec_memory_region_bytes(), 2 * bytes) << "growth is not geometric";

    {
      exec_memory outer;
      void *held = outer.get(100000);
      exec_memory nested;  // a signal handler's exec inside the first
      void *own = nested.get(100000);
      ASSERT_NE(own, nullptr);
      EXPECT_NE(own, held);
      EXPECT_EQ(exec_memory_region_bytes(), 2 * bytes);
    }
  }).join();
}

TEST(ExecMemory, EachThreadHasItsOwnRegion) {
  void *mine = nullptr, *other = nullptr;
  std::thread([&] {
    exec_memory m;
    mine = m.get(50000);
  }).join();
  std::thread([&] {
    exec_memory m;
    other = m.get(50000);
    EXPECT_EQ(exec_memory_region_bytes(), 53248u);  // rounded to pages
  }).join();
  EXPECT_NE(mine, nullptr);
  EXPECT_NE(other, nullptr);
  EXPECT_NE(mine, other) << "a region is never given back, also not when its thread ends";
}

}  // namespace
