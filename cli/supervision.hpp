// Supervised mode: for a program the preload library cannot reach (static,
// Go, static musl, static i386), the waiting vantorel process is the
// supervisor. Its child, about to exec COMMAND, has the supervisor prove
// that it can read the child's memory and fetch its marked descriptors,
// then sets no-new-privileges and installs a seccomp filter that hands the
// tree's writes to the marked descriptors to the supervisor, which writes
// each with the markers around it and answers with the caller's byte
// count. COMMAND keeps its signals, job control, exit status and core
// dumps.
//
// Here: whether a run is supervised, whether this system lets it be, and
// the supervised run.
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

// Why this system does not let vantorel supervise, found by trying the
// calls (the kernel's version says nothing of backports, of configurations
// or of security modules): the sizes of notifications, the filter's flags,
// pidfds; `on_a_child`, also in full, as a supervised run does it: a child
// installs the filter with its listener and is read and has its descriptor
// 2 fetched by this process. Empty when it does. Found once per process.
std::string supervision_unavailable(bool on_a_child);

// Runs COMMAND as the plan says, supervised, as vantorel's child, and ends
// as it ended; `terminals` get the post string when it is killed. With
// --exec there is no process above COMMAND to supervise it: that is said in
// one line and COMMAND runs in vantorel's place uncoloured, or, with
// --supervise=always, vantorel exits 125. Returns the exit status when
// COMMAND could not start.
int run_supervised(const options &o, const supervision_plan &plan, const std::vector<int> &terminals);

}  // namespace vantorel_cli
