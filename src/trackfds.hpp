// The tracked descriptor set, the one-time start-up that fills it from the
// environment, and the descriptor-list text that hands it on across exec.
#pragma once

#include <atomic>
#include <cstddef>

// Descriptors 0..255: one flag each, 1 tracked, 0 not.
inline constexpr int tracked_fds_table_size = 256;
extern int tracked_fds[tracked_fds_table_size];

// Tracked descriptors above 255, in the order they were added. Grows
// `tracked_fds_list_growth` entries at a time; never shrunk or freed.
inline constexpr std::size_t tracked_fds_list_growth = 10;
extern int *tracked_fds_list;
extern std::size_t tracked_fds_list_count;
extern std::size_t tracked_fds_list_space;

// Start-up flags: 0 at load, set to 1 only by the start-up, never cleared.
// `initialized` is claimed atomically, so the start-up runs once per process
// even when first calls on several threads overlap.
extern std::atomic<int> initialized;
extern int force_write_to_non_tty;
extern int used_fds_set_by_user;

int tracked_fds_find_slow(int fd) noexcept;

// 1 when `fd` is tracked. In line: a descriptor up to 255 costs one table read.
inline int tracked_fds_find(int fd) noexcept {
  if (fd < 0)
    return 0;
  if (fd < tracked_fds_table_size)
    return tracked_fds[fd];
  return tracked_fds_find_slow(fd);
}

// Makes `fd` (>= 0, not tracked yet) tracked. When the overflow list cannot
// grow, `fd` silently stays untracked. Keeps errno.
void tracked_fds_add(int fd) noexcept;

// Makes `fd` (>= 0) untracked; 1 if it was tracked. Keeps the order of the
// remaining list entries.
int tracked_fds_remove(int fd) noexcept;

// Creates the overflow list with room for `count` + 10 entries; 0 when the
// allocation fails (the list stays absent).
int init_tracked_fds_list(std::size_t count) noexcept;

// Adds the descriptors of a descriptor list ("2,5,300,") to the set: only
// text followed by a comma is an item, empty items and negative values are
// skipped, an item reads as atoi reads it, and a descriptor above 255 that
// the list already holds is not added again.
void tracked_fds_read(const char *text) noexcept;

// 1 when `filename` equals one comma-separated item of `ignore`.
int is_program_ignored(const char *filename, const char *ignore) noexcept;

// The start-up: reads VANTOREL_IGNORED_BINARIES, VANTOREL_FORCE_WRITE,
// VANTOREL_FDS and VANTOREL_PRIVATE_FDS once. Keeps errno.
void init_from_environment() noexcept;

// Runs the start-up unless it has run (or is running on another thread).
inline void ensure_initialized() noexcept {
  if (initialized.load(std::memory_order_acquire) == 0) [[unlikely]]
    init_from_environment();
}

// Writing the set as a descriptor list.

// Bytes needed for the text of the current set, its NUL included.
std::size_t update_environment_buffer_size() noexcept;

// Appends "<fd>," at `x`, NUL-terminated; returns the position of that NUL.
char *update_environment_buffer_entry(char *x, int fd) noexcept;

// Appends the whole set at `x`, which holds a NUL already, writing no more
// than a buffer of `size` bytes from `x` holds: list entries added by another
// thread after the buffer was sized are left out rather than overrun it.
void update_environment_buffer(char *x, std::size_t size) noexcept;

// Once the start-up has run: VANTOREL_PRIVATE_FDS := the current set, and
// VANTOREL_FDS removed when it was the source. Keeps errno.
void update_environment() noexcept;

inline constexpr char private_fds_variable[] = "VANTOREL_PRIVATE_FDS";
inline constexpr char user_fds_variable[] = "VANTOREL_FDS";
