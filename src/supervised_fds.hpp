// The descriptors a supervisor above this process marks: its seccomp filter
// hands every write to them to the supervisor, which puts the markers
// around it, so the library marks nothing there itself (each write is
// marked once). It still tracks them, and hands them on.
#pragma once

#include <cstddef>

// At most as many as a filter watches.
inline constexpr std::size_t supervised_fds_room = 16;

struct supervised_fd_list {
  std::size_t count = 0;
  int fds[supervised_fds_room] = {};
};

// From VANTOREL_SUPERVISED_FDS, read by the start-up: this process runs
// under the filter of a supervisor above it.
extern supervised_fd_list supervised_by_environment;

// Reads a descriptor list ("2,5,", the form VANTOREL_FDS has) into `out`:
// its first supervised_fds_room entries of 0 and above; a malformed entry
// ends the list. Null reads as empty.
void supervised_fds_read(const char *text, supervised_fd_list &out) noexcept;

// Whether a supervisor above marks writes to `fd` in this process.
bool supervised_above_slow(int fd) noexcept;
extern int supervised_any;  // 1 once the start-up read a descriptor there
inline bool supervised_above(int fd) noexcept { return supervised_any != 0 && supervised_above_slow(fd); }
