// The descriptor list: the text form of the tracked set in the environment,
// each descriptor in decimal followed by a comma ("2,5,300,").
#pragma once

#include <cstddef>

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

// Bytes needed for the text of the current set, its NUL included: every
// descriptor 0..255 with its comma, and 11 bytes for each list entry.
std::size_t fds_text_bound() noexcept;

// Appends "<fd>," at `x`, NUL-terminated; returns the position of that NUL.
// A negative `fd` is left out.
char *write_fds_item(char *x, int fd) noexcept;

// Appends the whole set at `x`, which holds a NUL already, writing no more
// than a buffer of `size` bytes from `x` holds: list entries added by another
// thread after the buffer was sized are left out rather than overrun it.
// With `keep`, only descriptors for which it returns non-zero are written.
void write_fds_text(char *x, std::size_t size, int (*keep)(int fd) = nullptr) noexcept;

// Bytes needed for the text of the current set as write_fds_text writes
// it, its NUL included: the table's tracked descriptors exactly, 11 bytes
// for each list entry.
std::size_t handed_on_buffer_size() noexcept;

// What the start-up would make of the descriptor list `list`, written as
// write_fds_text would write that set (table descriptors ascending, then
// those above 255 in list order, each once), keeping only
// descriptors for which `keep` returns non-zero; the set itself is neither
// read nor changed. `x` holds a NUL already and has room for
// handed_on_text_size(list) bytes; `scratch` has room for
// handed_on_scratch_size(list) bytes, aligned for int.
void handed_on_text(const char *list, char *x, void *scratch, int (*keep)(int fd)) noexcept;
std::size_t handed_on_text_size(const char *list) noexcept;
std::size_t handed_on_scratch_size(const char *list) noexcept;
