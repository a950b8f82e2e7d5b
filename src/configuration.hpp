// The start-up: the configuration read once per process from the
// environment, and the flags it sets.
#pragma once

#include "once.hpp"

// Start-up state and flags. The flags are 0 at load, set to 1 only by the
// start-up and never cleared; they are read only once it has run.
extern once_state initialized;
extern int force_write_to_non_tty;
extern int used_fds_set_by_user;

// 1 when `filename` equals one comma-separated item of `ignore`.
int is_program_ignored(const char *filename, const char *ignore) noexcept;

// The start-up: reads VANTOREL_IGNORED_BINARIES, VANTOREL_FORCE_WRITE,
// VANTOREL_FDS and VANTOREL_PRIVATE_FDS once. Keeps errno.
void init_from_environment() noexcept;

// Runs the start-up unless it has run; waits for it when another thread is
// running it.
inline void ensure_initialized() noexcept {
  if (!has_run(initialized)) [[unlikely]]
    init_from_environment();
}
