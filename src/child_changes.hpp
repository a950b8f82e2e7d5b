// The descriptor changes a vforked child makes before its exec, kept apart
// from the tracked set, which is its parent's memory.
#pragma once

#include <cstddef>

#include "fds_view.hpp"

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

// The set with the calling vforked child's changes made, as a view, for a
// thread whose log is present (child_changes_present). In two steps, as
// fds_view_of_text: child_changes_view gives the table part, and as `count`
// the room its list needs; child_changes_fill_list then puts the list into
// `room` (that many entries): the set's list in its order less what the
// child untracked, then what the child tracked above 255 that the set's
// list does not hold, in the order of the log's last word on each.
fds_view child_changes_view() noexcept;
void child_changes_fill_list(fds_view &view, int *room) noexcept;
