// The tracked descriptor set, the one-time start-up that fills it from the
// environment, and the descriptor-list text that hands it on across exec.
#pragma once

#include <atomic>
#include <cstddef>

#include "ldpreload.hpp"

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

// Start-up state and flags. The flags are 0 at load, set to 1 only by the
// start-up and never cleared; they are read only once it has run.
extern once_state initialized;
extern int force_write_to_non_tty;
extern int used_fds_set_by_user;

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

// Gives the overflow list's memory back and empties the set's list. Only for
// tests and fuzzers that start over; the library never frees the list.
void tracked_fds_list_release() noexcept;

// An item of a descriptor list, read as atoi reads it (strtol in base 10,
// narrowed to int): leading blanks, one sign, digits.
int descriptor_value(const char *item) noexcept;

// Adds the descriptors of a descriptor list ("2,5,300,") to the set: only
// text followed by a comma is an item, empty items and negative values are
// skipped, and a descriptor above 255 named more than once is added once.
void tracked_fds_read(const char *text) noexcept;

// 1 when `filename` equals one comma-separated item of `ignore`.
int is_program_ignored(const char *filename, const char *ignore) noexcept;

// Value of the variable `name` in `env` (the first entry "name=..."), or
// null. What getenv does, on a given vector and without the C library.
const char *environment_value(char *const *env, const char *name) noexcept;

// The start-up: reads VANTOREL_IGNORED_BINARIES, VANTOREL_FORCE_WRITE,
// VANTOREL_FDS and VANTOREL_PRIVATE_FDS once. Keeps errno.
void init_from_environment() noexcept;

// Runs the start-up unless it has run; waits for it when another thread is
// running it.
inline void ensure_initialized() noexcept {
  if (!has_run(initialized)) [[unlikely]]
    init_from_environment();
}

// Writing the set as a descriptor list.

// Bytes needed for the text of the current set, its NUL included: every
// descriptor 0..255 with its comma, and 11 bytes for each list entry.
std::size_t update_environment_buffer_size() noexcept;

// Appends "<fd>," at `x`, NUL-terminated; returns the position of that NUL.
// A negative `fd` is left out.
char *update_environment_buffer_entry(char *x, int fd) noexcept;

// Appends the whole set at `x`, which holds a NUL already, writing no more
// than a buffer of `size` bytes from `x` holds: list entries added by another
// thread after the buffer was sized are left out rather than overrun it.
// With `keep`, only descriptors for which it returns non-zero are written.
void update_environment_buffer(char *x, std::size_t size, int (*keep)(int fd) = nullptr) noexcept;

inline constexpr char private_fds_variable[] = "VANTOREL_PRIVATE_FDS";
inline constexpr char user_fds_variable[] = "VANTOREL_FDS";

// The environment vector for a new program: `env`'s `count` entries in
// order, each private entry replaced by `entry` (or `entry` appended last
// when there is none) and, when `drop_user_fds`, the VANTOREL_FDS entries
// left out; then a null. `out` has room for `count` + 2 pointers.
void private_environment(char *const *env, std::size_t count, char *entry, bool drop_user_fds,
                         char **out) noexcept;
