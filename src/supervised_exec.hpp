// Supervision from the exec path: in a session with a supervisor
// (VANTOREL_SUPERVISOR in the new program's environment), a program the
// library cannot reach gets, just before its exec, the seccomp filter that
// hands its marked writes to the supervisor, which marks them.
//
// Everything here is async-signal-safe and correct in a vforked child: bare
// system calls, no lock, no heap, nothing written that the parent reads
// afterwards (its work memory is the caller's exec memory). A program the
// library reaches pays a look at the file: one open, one read, one close.
#pragma once

#include <cstddef>

// The program an exec runs: a path (relative to the working directory, or
// to `dirfd` for execveat), a name searched along the caller's PATH
// (execvp and its kind), or an open file (fexecve).
struct exec_target {
  enum class kind { path, search, fd, at } how = kind::path;
  const char *path = nullptr;
  int fd = -1;  // fexecve's file, execveat's directory
  int flags = 0;  // execveat's
};

// Room the work needs in exec memory, aligned for 16 bytes.
std::size_t supervision_room_bytes() noexcept;

// What the new program's environment says of supervision, read in one pass.
struct session_view {
  const char *supervisor = nullptr;  // VANTOREL_SUPERVISOR
  const char *pre = nullptr;         // VANTOREL_PRE
  const char *post = nullptr;        // VANTOREL_POST
  bool forced = false;               // VANTOREL_FORCE_WRITE set and not empty
};

// Whether `env` names a supervisor the new program may be handed to (and
// no refusal of colour, no filter above): the cheap tests, before any
// memory is had. Fills `view` when it does.
bool supervision_wanted(char *const *env, session_view &view) noexcept;

// The room of the VANTOREL_SUPERVISED_FDS entry for a descriptor list of
// `fds_text_bytes` (its NUL included).
std::size_t supervised_entry_bytes(std::size_t fds_text_bytes) noexcept;

// Before the exec of `target` with the environment `env` (null-ended, with
// room for one more entry before its null) whose descriptor list is
// `fds_text`: when it is a program the library cannot reach and the
// supervisor takes it, installs the filter, adds VANTOREL_SUPERVISED_FDS
// (written into `entry`, supervised_entry_bytes of room) to `env` and
// returns the connection to the supervisor (close-on-exec); else -1, and
// nothing is changed. Keeps errno.
int supervise_before_exec(char **env, const session_view &view, const char *fds_text, const exec_target &target,
                          char *entry) noexcept;

// After an exec that supervise_before_exec prepared has failed: tells the
// supervisor, which lets this process's writes through from now on (its
// library marks them), and closes `connection`. Keeps errno.
void supervised_exec_failed(int connection) noexcept;

// The program a posix_spawn runs, looked at from the caller (the C library
// runs the child): whether it is one the library cannot reach. `file_out`
// receives the path found (room for 4096 bytes).
bool spawn_needs_supervision(const exec_target &target, void *room, char *file_out) noexcept;

// The trampoline of a supervised posix_spawn: the PATH of VANTOREL_SUPERVISOR
// as `view` has it, or null.
const char *supervision_trampoline(const session_view &view) noexcept;
