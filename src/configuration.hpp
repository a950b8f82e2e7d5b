// The start-up: the configuration read once per process from the
// environment, and the flags it sets.
#pragma once

#include "environment.hpp"
#include "once.hpp"

// Start-up state and flags. The flags are 0 at load, set to 1 only by the
// start-up and never cleared; they are read only once it has run.
extern once_state initialized;
extern int force_write_to_non_tty;
// NO_COLOR set and not empty, or TERM=dumb: nothing is marked unless forced.
// Also set in a shell of VANTOREL_SHELLS that runs interactively, which
// marks nothing (its prompt, its line editing) and is never forced, but
// tracks its descriptors like any program and hands the set it holds on.
extern int colour_refused;
extern int used_fds_set_by_user;

// The program marks nothing and tracks nothing: it is on
// VANTOREL_IGNORED_BINARIES, or its C library is not glibc. What it
// received is handed on.
extern int passes_through;
// Another copy of this library came first (library_copies.hpp): this one
// tracks and marks nothing, and its exec functions hand on the environment
// they are given.
extern int later_copy;
// What a program that passes through hands on: a copy of the
// VANTOREL_PRIVATE_FDS the start-up read, or null when it read none (or the
// memory for the copy could not be had).
extern const char *received_private_fds;
// The VANTOREL_FDS the start-up read, when it was the source of the set.
extern text_digest user_fds_text;

// The configuration variables of an environment (their first entries), or
// null where one is absent.
struct configuration_source {
  const char *ignore = nullptr;     // VANTOREL_IGNORED_BINARIES
  const char *shells = nullptr;     // VANTOREL_SHELLS
  const char *force = nullptr;      // VANTOREL_FORCE_WRITE
  const char *user = nullptr;       // VANTOREL_FDS
  const char *inherited = nullptr;  // VANTOREL_PRIVATE_FDS
  const char *pre = nullptr;        // VANTOREL_PRE
  const char *post = nullptr;       // VANTOREL_POST
  const char *supervised = nullptr; // VANTOREL_SUPERVISED_FDS
  const char *no_color = nullptr;   // NO_COLOR
  const char *term = nullptr;       // TERM
};
configuration_source read_configuration_source(char *const *env) noexcept;

// What the running program is under `source`: listed in the ignore list
// (it passes everything through), in the shells list while it runs as an
// interactive shell (it tracks but marks nothing), or neither. Reads
// /proc/self/exe, and /proc/self/cmdline for a listed shell; writes nothing
// but its scratch page, given back before it returns (a vforked child may
// run it). errno is left to the caller.
enum class program_role { ordinary, ignored, interactive_shell };
program_role role_of_program(const configuration_source &source) noexcept;

// 1 when `filename` equals one comma-separated item of `ignore`.
int is_program_ignored(const char *filename, const char *ignore) noexcept;

// The start-up: reads VANTOREL_IGNORED_BINARIES, VANTOREL_FORCE_WRITE,
// VANTOREL_FDS, VANTOREL_PRIVATE_FDS, VANTOREL_PRE, VANTOREL_POST, NO_COLOR
// and TERM once, and copies the marker strings. Keeps errno.
void init_from_environment() noexcept;

// Runs the start-up unless it has run; waits for it when another thread is
// running it.
inline void ensure_initialized() noexcept {
  if (!has_run(initialized)) [[unlikely]]
    init_from_environment();
}
