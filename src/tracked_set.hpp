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

// Tracked descriptors above 255, in the order they were added. Room for
// `tracked_fds_list_space` entries, which grows `tracked_fds_list_growth`
// at a time. Its memory comes from mmap, so that no path of the library
// needs malloc (exec interposers may run in a forked child or a signal
// handler). Output calls on other threads read it without a lock while dup2
// or close change it, so the memory under them never goes away: a list that
// outgrows its mapping is copied into one at least twice as large,
// published with a release store of the pointer and then of the count, and
// the old mapping stays (all of them together at most twice the last).
// Readers load the count before the pointer. Changes from two threads at
// once are not guarded against: they may lose an entry, never crash.
inline constexpr std::size_t tracked_fds_list_growth = 10;
extern std::atomic<int *> tracked_fds_list;
extern std::atomic<std::size_t> tracked_fds_list_count;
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

// A list built apart and then published whole, as the start-up does: a new
// mapping with room for `space` entries (at least the current count) that
// holds a copy of the current list; null when the memory cannot be had.
// Keeps errno.
int *tracked_fds_list_copy(std::size_t space) noexcept;

// Makes `list` (from tracked_fds_list_copy, with room for `space`) with its
// first `count` entries the set's list, in one release store; the current
// mapping stays for its readers. `count` is at least the current count.
void tracked_fds_list_publish(int *list, std::size_t count, std::size_t space) noexcept;

// Drops later repeats from list[0..count) in place, keeping the order;
// returns the new count. Keeps errno.
std::size_t tracked_fds_remove_repeats(int *list, std::size_t count) noexcept;

// Bytes of every mapping the list has had, the current one included.
std::size_t tracked_fds_list_kept_bytes() noexcept;

// Gives every mapping of the overflow list back and empties the set's list.
// Only for tests and fuzzers that start over; the library never frees the
// list.
void tracked_fds_list_release() noexcept;
