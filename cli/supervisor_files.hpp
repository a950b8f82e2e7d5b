// The caller's open file, as the supervisor finds it for a request: its
// own copy of the watched file when the caller's descriptor is that open
// file still, else the caller's own, fetched (pidfd_getfd) and found to be
// the watched file; and how a write to it may wait.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "supervisor.hpp"

namespace vantorel_cli {

// How a write to a file may wait.
enum class file_kind {
  never_waits,  // a regular file, a block device, /dev/null and its kin
  says_so,      // a pipe or a socket: a write that would wait can say so (RWF_NOWAIT)
  terminal,     // can say whether it has room (POLLOUT), not whether enough
  may_wait,     // any other device
};
file_kind kind_of(const struct stat &file, bool terminal);

// The open file the caller's descriptor is: vantorel's own when it is that
// one still (kcmp, which spares fetching it), else fetched; with what it is.
// `fd` 0 when it is another file than the watched one now, -1 with `err`
// when it cannot be had (EBADF: not open; EPERM: not ours to take).
struct caller_file {
  int fd = -1;
  int err = 0;
  bool own = false;
  struct stat file {};
  void close() const;
};
caller_file open_caller_file(const supervisor_state &st, request_room &room, int watch, pid_t pid, int fd);

// Whether the file is a terminal, and stops the caller, a process of a
// background group, when it writes to it under `stty tostop`: the kernel
// does that when it runs the call itself.
bool background_stop(int fd, const struct stat &file, pid_t pid, bool &terminal);

}  // namespace vantorel_cli
