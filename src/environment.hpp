// Environment vectors: reading a variable from one without the C library, and
// building the vector a new program receives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vantorel/contract.hpp"

// `entry` is "name=value": the value, else null.
const char *entry_value(const char *entry, const char *name) noexcept;

// Value of the variable `name` in `env` (the first entry "name=..."), or
// null. What getenv does, on a given vector and without the C library.
const char *environment_value(char *const *env, const char *name) noexcept;

// A text known by its length and its 64-bit FNV-1a hash: what the start-up
// keeps of the VANTOREL_FDS it read, whose memory the program may free and
// reuse afterwards (bash builds environment vectors and frees them).
struct text_digest {
  bool set = false;
  std::size_t length = 0;
  std::uint64_t hash = 0;
};
text_digest digest_of(const char *text) noexcept;  // unset for a null text
bool digest_matches(const text_digest &digest, const char *text) noexcept;

// The environment vector for a new program: `env`'s `count` entries in
// order, each private entry replaced by `entry` (or `entry` appended last
// when there is none) and the VANTOREL_FDS entries whose value matches
// `drop_user_fds` left out (none when it is unset): the list this program
// read, which the private entry now carries. A VANTOREL_FDS of another value
// was set for the new program and goes on. Then a null. `out` has room for
// `count` + 2 pointers.
void private_environment(char *const *env, std::size_t count, char *entry, const text_digest &drop_user_fds,
                         char **out) noexcept;
