// The descriptor changes a vforked child makes before its exec, kept apart
// from the tracked set, which is its parent's memory.
#pragma once

#include <cstddef>

// Records that the calling vforked child made `fd` tracked (1) or untracked
// (0), or untracked every descriptor from `first` to `last`. The log lives
// in the thread-local storage the child runs on, its parent thread's, marked
// with the child's thread id: the parent thread, running again once the
// child has exec'd or exited, finds another id there and reads nothing of
// it. A log that is full stops recording, and then counts as absent.
void child_changes_set(int fd, int tracked) noexcept;
void child_changes_clear_range(unsigned int first, unsigned int last) noexcept;

// Whether the calling thread has a usable log of its own. A log left by a
// child that has gone is dropped here.
bool child_changes_present() noexcept;

// Whether a log may be there, without a system call: false in a thread on
// which no vforked child logged anything since the last check.
bool child_changes_maybe() noexcept;

// Whether `fd` is tracked for the calling vforked child: its log's last word
// on `fd`, else the set.
int child_tracked(int fd) noexcept;

// Bytes that child_changes_text may write beyond the set's own text.
std::size_t child_changes_extra_bytes() noexcept;

// The text write_fds_text would write for the set with the child's changes
// made, into `x` (holding a NUL already, room for `size`
// bytes), keeping only descriptors for which `keep` returns non-zero.
void child_changes_text(char *x, std::size_t size, int (*keep)(int fd)) noexcept;
