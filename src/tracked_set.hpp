// The tracked descriptor set: a flag table for descriptors 0..255 and an
// overflow list for the ones above. Only the functions here read or write
// its state, but for the output fast path's table read in line
// (marked_call, markers.hpp).
#pragma once

#include <atomic>
#include <cstddef>

#include "fds_view.hpp"

// Descriptors 0..255: one flag each, 1 tracked, 0 not. Atomic because dup2
// and close on one thread change flags that output calls on other threads
// read; relaxed loads and stores are plain moves on x86-64.
inline constexpr int tracked_fds_table_size = fds_view::table_size;
extern std::atomic<int> tracked_fds[tracked_fds_table_size];

// Tracked descriptors above 255, in the order they were added: the overflow
// list. Its memory comes from mmap, so that no path of the library needs
// malloc (exec interposers may run in a forked child or a signal handler).
// Output calls on other threads read it without a lock while dup2 or close
// change it, so the memory under them never goes away: a list that
// outgrows its mapping is copied into one at least twice as large, and the
// old mapping stays (all of them together at most twice the last). Within
// a mapping an entry never moves: a removal frees its slot (-1, which
// readers pass over) and an addition takes the first free slot, so a
// reader scanning meanwhile finds every entry that stays. Entries are read
// and written with atomic loads and stores, and changes are made one at a
// time under a lock that readers never take. Only the functions here read
// or write the list.
inline constexpr std::size_t tracked_fds_list_growth = 10;

// The number of list entries, read in line by the two functions below alone.
extern std::atomic<std::size_t> tracked_fds_list_count;

// The number of entries on the overflow list.
inline std::size_t tracked_fds_list_length() noexcept {
  return tracked_fds_list_count.load(std::memory_order_acquire);
}

// Whether the overflow list is empty; in line, so that a descriptor above
// 255 costs no call while nothing above 255 is tracked.
inline bool tracked_fds_list_empty() noexcept {
  return tracked_fds_list_length() == 0;
}

int tracked_fds_find_slow(int fd) noexcept;

// 1 when `fd` is tracked. In line: a descriptor up to 255 costs one table read.
inline int tracked_fds_find(int fd) noexcept {
  if (static_cast<unsigned>(fd) < tracked_fds_table_size)
    return tracked_fds[fd].load(std::memory_order_relaxed);
  if (fd < 0)
    return 0;
  return tracked_fds_find_slow(fd);
}

// The overflow list as a reader sees it at one moment: `count` slots at
// `entries`, which stay readable whatever the set does afterwards. A slot
// holds a descriptor, or -1 where one was removed; read each with
// tracked_fds_listed_entry.
struct tracked_list {
  const int *entries;
  std::size_t count;
};
tracked_list tracked_fds_listed() noexcept;
int tracked_fds_listed_entry(const tracked_list &listed, std::size_t i) noexcept;

// Calls `f(fd)` for each entry of the overflow list, in its order.
template <typename F>
inline void tracked_fds_for_each_listed(F f) noexcept {
  const tracked_list listed = tracked_fds_listed();
  for (std::size_t i = 0; i < listed.count; ++i)
    if (const int fd = tracked_fds_listed_entry(listed, i); fd >= 0)
      f(fd);
}

// The set as it is: the table's flags as bits, and the overflow list in
// place (tracked_fds_listed), free slots (-1) included.
fds_view tracked_fds_view() noexcept;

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

// Makes `fd` untracked; 1 if it was tracked (never a negative `fd`). Keeps the order of the
// remaining list entries.
int tracked_fds_remove(int fd) noexcept;

// What a range removal untracked, so that it can be undone: the table
// descriptors, and the first `listed_room` list entries (more are left
// untracked, which marks less, never wrongly).
struct tracked_fds_removal {
  static constexpr std::size_t listed_room = 16;
  fds_view table;
  int listed[listed_room];
  std::size_t listed_count = 0;
};

// Makes every descriptor from `first` to `last` untracked, noting them in
// `removal` unless it is null.
void tracked_fds_remove_range(unsigned int first, unsigned int last,
                              tracked_fds_removal *removal = nullptr) noexcept;

// Tracks again what a range removal noted.
void tracked_fds_restore(const tracked_fds_removal &removal) noexcept;

// Empties the overflow list; its memory stays, for readers and for the
// entries to come. The start-up begins with it.
void tracked_fds_list_clear() noexcept;

// A list built apart and then published whole, as the start-up does: a new
// mapping with room for `space` entries (at least the current count) that
// holds a copy of the current list; null when the memory cannot be had.
// Keeps errno.
int *tracked_fds_list_copy(std::size_t space) noexcept;

// Makes the descriptors of `read` tracked: those of its table, and unless
// `list` is null, its list, which `list` holds (memory from
// tracked_fds_list_copy with room for `space` entries, the current entries
// first), as the set's list in one publication; the current mapping stays
// for its readers.
void tracked_fds_publish(const fds_view &read, int *list, std::size_t space) noexcept;

// For tests of the memory kept for readers: bytes of every mapping the list
// has had, the current one included.
std::size_t tracked_fds_list_kept_bytes() noexcept;

// Untracks every descriptor and gives every mapping of the overflow list
// back. Only for tests and fuzzers that start over; the library never frees
// the list.
void tracked_fds_start_over() noexcept;
