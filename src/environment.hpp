// Environment vectors: reading a variable from one without the C library, and
// building the vector a new program receives.
#pragma once

#include <cstddef>

inline constexpr char private_fds_variable[] = "VANTOREL_PRIVATE_FDS";
inline constexpr char user_fds_variable[] = "VANTOREL_FDS";

// `entry` is "name=value": the value, else null.
const char *entry_value(const char *entry, const char *name) noexcept;

// Value of the variable `name` in `env` (the first entry "name=..."), or
// null. What getenv does, on a given vector and without the C library.
const char *environment_value(char *const *env, const char *name) noexcept;

// The environment vector for a new program: `env`'s `count` entries in
// order, each private entry replaced by `entry` (or `entry` appended last
// when there is none) and the VANTOREL_FDS entries whose value is
// `drop_user_fds` left out (none when it is null): the list this program
// read, which the private entry now carries. A VANTOREL_FDS of another value
// was set for the new program and goes on. Then a null. `out` has room for
// `count` + 2 pointers.
void private_environment(char *const *env, std::size_t count, char *entry, const char *drop_user_fds,
                         char **out) noexcept;
