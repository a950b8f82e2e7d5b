// The start-up: the configuration read once per process from the
// environment, and the flags it sets.
#pragma once

#include "once.hpp"

// Start-up state and flags. The flags are 0 at load, set to 1 only by the
// start-up and never cleared; they are read only once it has run.
extern once_state initialized;
extern int force_write_to_non_tty;
// NO_COLOR set and not empty, or TERM=dumb: nothing is marked unless forced.
extern int colour_refused;
extern int used_fds_set_by_user;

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
