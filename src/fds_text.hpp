// The descriptor list: the text form of a descriptor set in the
// environment, each descriptor in decimal followed by a comma ("2,5,300,").
// Read into the tracked set at the start-up; written from a set view
// (fds_view.hpp), whichever source that view was taken from.
#pragma once

#include <cstddef>

#include "fds_view.hpp"

// An item of a descriptor list, read as atoi reads it (strtol in base 10,
// narrowed to int): leading blanks, one sign, digits.
int descriptor_value(const char *item) noexcept;

// Adds the descriptors of a descriptor list ("2,5,300,") to the set: only
// text followed by a comma is an item, empty items and negative values are
// skipped, and a descriptor above 255 named more than once is added once.
// With `only_open` (the start-up), a listed descriptor that is not open is
// left out: a file opened on that number later is no copy of the marked one.
// The new list entries are published in one store. Keeps errno.
void tracked_fds_read(const char *text, bool only_open = false) noexcept;

// The set that tracked_fds_read would add from the list `text`, as a view,
// with the tracked set neither read nor changed. In two steps, so that the
// memory for its list can be had in between: fds_view_of_text gives the
// table part, and as `count` the number of items above 255, repeats
// included: the room its list needs. fds_view_fill_list then puts the list
// into `room` (that many entries), each descriptor once, where the text
// names it first; `scratch` is fds_repeats_scratch_bytes(count) bytes,
// aligned as a pointer is.
fds_view fds_view_of_text(const char *text) noexcept;
void fds_view_fill_list(fds_view &view, const char *text, int *room, void *scratch) noexcept;
std::size_t fds_repeats_scratch_bytes(std::size_t count) noexcept;

// Bytes of a list item at its longest: "%d" of a non-negative int (10
// digits), then the comma.
inline constexpr std::size_t fds_item_bytes = 11;

// Bytes the text of `view` needs, its NUL included: each table descriptor
// exactly, and fds_item_bytes for each list entry, so that a list changed
// in place by another thread (a removal moves entries down) still fits.
std::size_t fds_text_size(const fds_view &view) noexcept;

// Writes the text of `view` at `x`, which holds a NUL already: the table
// descriptors ascending, then the list in its order, each as "<fd>," with a
// NUL after it; with `keep`, only the descriptors for which it returns
// non-zero. Writes no more than `size` bytes from `x`: an item that would
// not fit is left out rather than overrun the buffer.
void write_fds_text(const fds_view &view, char *x, std::size_t size, int (*keep)(int fd) = nullptr) noexcept;
