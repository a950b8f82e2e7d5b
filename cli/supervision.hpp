// Supervised mode: for a program the preload library cannot reach (static,
// Go, static musl, static i386), the command installs a seccomp filter that
// hands the program's writes to the marked descriptors to a watching process,
// the supervisor, which writes them with the markers around them and answers
// with the caller's byte count. The program keeps the command's pid, signals,
// job control, exit status and core dumps.
//
// Here: whether a run is supervised, and the start of the supervisor.
#pragma once

#include <string>
#include <vector>

#include "check.hpp"
#include "options.hpp"
#include "supervisor.hpp"

namespace vantorel_cli {

// Whether COMMAND runs supervised, and what is watched then, from the
// options, the verdict `v` on COMMAND, and the descriptors to mark that are
// open (and terminals, unless --color=always) in this process. (Why a
// program that only supervision reaches runs uncoloured is the verdict's
// warning.)
struct supervision_plan {
  bool supervise = false;
  supervised_writes watch;
  std::string program;  // the file judged
};
supervision_plan plan_supervision(const options &o, const check_context &ctx, const verdict &v);

// Starts the supervisor and installs the filter in this process, which is
// about to exec COMMAND: sets no-new-privileges, forks the supervisor off
// (twice, so it is no child of COMMAND), installs the filter and hands its
// listener over. `error` is empty on success, and also when a supervised
// tree around this process already holds the one listener a process may
// have (EBUSY: that supervisor marks the writes). Otherwise it says why, and
// this process runs on unfiltered (no-new-privileges may be set) unless
// `fatal`: the filter is in place without a supervisor, so marked writes
// would fail; the message has then been written already, on a copy of
// descriptor 2 outside the filter.
struct supervision_start {
  std::string error;
  bool fatal = false;
};
supervision_start start_supervision(const supervised_writes &s);

}  // namespace vantorel_cli
