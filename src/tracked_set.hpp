// The tracked descriptor set: a flag table for descriptors 0..255 and an
// overflow list for the ones above.
#pragma once

#include <atomic>
#include <cstddef>

// Descriptors 0..255: one flag each, 1 tracked, 0 not. Atomic because dup2
// and close on one thread change flags that output calls on other threads
// read; relaxed loads and stores are plain moves on x86-64.
inline constexpr int tracked_fds_table_size = 256;
extern std::atomic<int> tracked_fds[tracked_fds_table_size];

// Tracked descriptors above 255, in the order they were added. Grows
// `tracked_fds_list_growth` entries at a time; never shrunk or freed. Not
// guarded against threads: changing it while another thread reads it races.
// Its memory comes from mmap, so that no path of the library needs malloc
// (exec interposers may run in a forked child or a signal handler).
inline constexpr std::size_t tracked_fds_list_growth = 10;
extern int *tracked_fds_list;
extern std::size_t tracked_fds_list_count;
extern std::size_t tracked_fds_list_space;

int tracked_fds_find_slow(int fd) noexcept;

// 1 when `fd` is tracked. In line: a descriptor up to 255 costs one table read.
inline int tracked_fds_find(int fd) noexcept {
  if (static_cast<unsigned>(fd) < tracked_fds_table_size)
    return tracked_fds[fd].load(std::memory_order_relaxed);
  if (fd < 0)
    return 0;
  return tracked_fds_find_slow(fd);
}

// Makes `fd` (>= 0, not tracked yet) tracked. When the overflow list cannot
// grow, `fd` silently stays untracked. Keeps errno.
void tracked_fds_add(int fd) noexcept;

// The table half of the removal, in line: untracks `fd` (0..255) and says
// whether it was tracked. An untracked descriptor is only read, so closing
// one does not write to the table that other threads read.
inline int tracked_fds_table_remove(int fd) noexcept {
  int was_tracked = tracked_fds[fd].load(std::memory_order_relaxed);
  if (was_tracked != 0)
    tracked_fds[fd].store(0, std::memory_order_relaxed);
  return was_tracked;
}

// Makes `fd` (>= 0) untracked; 1 if it was tracked. Keeps the order of the
// remaining list entries.
int tracked_fds_remove(int fd) noexcept;

// Makes every descriptor from `first` to `last` untracked.
void tracked_fds_remove_range(unsigned int first, unsigned int last) noexcept;

// Creates the overflow list with room for `count` + 10 entries; 0 when the
// memory cannot be had (the list stays absent).
int init_tracked_fds_list(std::size_t count) noexcept;

// Appends `fd` (above 255) to the list, growing it to hold `space` entries
// when it is full; when the memory cannot be had, `fd` is left out.
void tracked_fds_list_append(int fd, std::size_t space) noexcept;

// Leaves the first entry of each descriptor in the list and drops later
// repeats, keeping the order.
void tracked_fds_list_remove_repeats() noexcept;

// Gives the overflow list's memory back and empties the set's list. Only for
// tests and fuzzers that start over; the library never frees the list.
void tracked_fds_list_release() noexcept;
