// The marker strings: the bytes written before and after each piece of
// marked output, copied out of the environment at the start-up.
#pragma once

#include <cstddef>

// Never null: the defaults until the start-up has copied the configured ones.
// Hidden, so that the marked paths read them directly.
#pragma GCC visibility push(hidden)
extern const char *pre_string;
extern std::size_t pre_string_size;
extern const char *post_string;
extern std::size_t post_string_size;
#pragma GCC visibility pop

// Copies `pre` and `post` (null: the default of each) into memory of the
// library's own, so that a program that reuses its initial environment block
// (for its process title) does not change them. Short strings go into static
// room, long ones into a mapping of their own; when that mapping cannot be
// had, the environment's bytes are used in place. Keeps errno.
void marker_strings_load(const char *pre, const char *post) noexcept;
