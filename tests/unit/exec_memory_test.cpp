// Memory for an exec's vectors, as a caller sees it: room of the size asked
// for, its own while the call holds it (also against a nested call and
// another thread), nothing left behind by calls that come and go, and
// ENOMEM where the room cannot be had.
#include "exec_memory.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// `fill` writes `byte` over the `n` bytes at `p`; `holds` says whether they
// all still hold it.
void fill(void *p, std::size_t n, unsigned char byte) { std::memset(p, byte, n); }
bool holds(const void *p, std::size_t n, unsigned char byte) {
  const auto *bytes = static_cast<const unsigned char *>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i] != byte)
      return false;
  return true;
}

// The process's address space in pages (/proc/self/statm), read without
// the heap, so that reading it maps nothing.
long address_space_pages() {
  char text[128] = {};
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  return got > 0 ? std::strtol(text, nullptr, 10) : -1;
}

TEST(exec_memory, gives_writable_room_of_the_size_asked_aligned_for_pointers) {
  for (std::size_t bytes : {1u, 64u, 256u, 257u, 4096u, 100000u, 3u << 20}) {
    exec_memory memory;
    void *room = memory.get(bytes);
    ASSERT_NE(room, nullptr) << bytes;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(room) % alignof(char *), 0u) << bytes;
    fill(room, bytes, 0x5a);
    EXPECT_TRUE(holds(room, bytes, 0x5a)) << bytes;
  }
}

// A thread that execs again and again (a shell running a loop, a spawning
// server) ends with the memory it had after its largest call.
TEST(exec_memory, calls_that_come_and_go_on_a_thread_leave_nothing_behind) {
  std::thread([] {
    for (std::size_t largest : {100000u, 1u << 20}) {
      {
        exec_memory memory;
        ASSERT_NE(memory.get(largest), nullptr);
      }
      const long pages = address_space_pages();
      ASSERT_GT(pages, 0);
      for (std::size_t i = 0; i < 200; ++i) {
        exec_memory memory;
        const std::size_t bytes = largest - i * (largest / 200);
        void *room = memory.get(bytes);
        ASSERT_NE(room, nullptr) << bytes;
        fill(room, bytes, static_cast<unsigned char>(i));
      }
      EXPECT_EQ(address_space_pages(), pages) << "after 200 calls of up to " << largest << " bytes";
    }
  }).join();
}

// Threads that exec once and end, one after the other (a server spawning
// from short-lived worker threads): each thread's room goes with it. The
// address space is compared with that after as many threads that took no
// room (thread stacks the C library keeps, a sanitizer's own memory); a
// region kept per thread would add 25 pages each.
TEST(exec_memory, a_thread_that_ends_gives_its_room_back) {
  auto threads = [](bool take_room) {
    for (int i = 0; i < 50; ++i) {
      std::thread([take_room] {
        if (!take_room)
          return;
        exec_memory memory;
        void *room = memory.get(100000);
        ASSERT_NE(room, nullptr);
        fill(room, 100000, 7);
      }).join();
    }
  };
  threads(true);  // the stacks glibc keeps for reuse, and the key
  const long before = address_space_pages();
  threads(false);
  const long plain = address_space_pages();
  threads(true);
  const long after = address_space_pages();
  ASSERT_GT(before, 0);
  EXPECT_LT(after - plain, 25) << "pages kept by 50 threads that took 100000 bytes each and ended, against "
                               << plain - before << " by 50 that took none";
}

// A signal handler's exec inside another exec of the same thread: each has
// its room to itself, small or large.
TEST(exec_memory, a_call_inside_another_gets_room_of_its_own) {
  std::thread([] {
    for (std::size_t inner_bytes : {64u, 100000u}) {
      exec_memory outer;
      void *held = outer.get(100000);
      ASSERT_NE(held, nullptr);
      fill(held, 100000, 0xaa);
      {
        exec_memory inner;
        void *own = inner.get(inner_bytes);
        ASSERT_NE(own, nullptr);
        fill(own, inner_bytes, 0x55);
        EXPECT_TRUE(holds(own, inner_bytes, 0x55)) << inner_bytes;
      }
      EXPECT_TRUE(holds(held, 100000, 0xaa)) << "the inner call of " << inner_bytes << " wrote into the outer's room";
    }
  }).join();
}

// Two threads that exec at the same moment: both hold their room at once
// (a barrier keeps them there) and neither writes into the other's.
TEST(exec_memory, threads_holding_room_at_once_each_have_their_own) {
  constexpr std::size_t bytes = 50000;
  std::barrier both_hold(2), both_wrote(2);
  bool kept[2] = {false, false};
  auto run = [&](int which) {
    exec_memory memory;
    void *room = memory.get(bytes);
    both_hold.arrive_and_wait();
    if (room != nullptr)
      fill(room, bytes, static_cast<unsigned char>(0x10 + which));
    both_wrote.arrive_and_wait();
    kept[which] = room != nullptr && holds(room, bytes, static_cast<unsigned char>(0x10 + which));
  };
  std::thread first(run, 0), second(run, 1);
  first.join();
  second.join();
  EXPECT_TRUE(kept[0]);
  EXPECT_TRUE(kept[1]);
}

// Room that cannot be had: null with ENOMEM, and the thread's next call
// works as before.
TEST(exec_memory, room_that_cannot_be_had_fails_with_enomem) {
  std::thread([] {
    for (std::size_t bytes : {SIZE_MAX, SIZE_MAX / 2, SIZE_MAX / 4}) {
      exec_memory memory;
      errno = 0;
      EXPECT_EQ(memory.get(bytes), nullptr) << bytes;
      EXPECT_EQ(errno, ENOMEM) << bytes;
    }
    exec_memory memory;
    void *room = memory.get(100000);
    ASSERT_NE(room, nullptr);
    fill(room, 100000, 1);
  }).join();
}

}  // namespace
