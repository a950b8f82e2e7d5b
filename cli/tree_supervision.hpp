// Supervision of the programs the library cannot reach wherever a process
// with the library starts them: the waiting vantorel process serves its
// whole tree (an ancestor of every process in it), and `--shell` starts a
// supervisor of the session's own. Either is named to the tree in
// VANTOREL_SUPERVISOR, "NAME:PATH" (PATH this command, which a program's
// posix_spawn starts in its place as the trampoline).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "environment.hpp"
#include "options.hpp"
#include "run_command.hpp"
#include "supervision.hpp"

namespace vantorel_cli {

// Whether the waiting parent supervises COMMAND's tree: not with --exec or
// --supervise=never, not when COMMAND itself runs supervised (its tree can
// get no second filter) or inside a supervised tree, and only while marking
// is on and a marked descriptor is a terminal (`terminals`) or
// --color=always.
bool tree_supervision_wanted(const options &o, const supervision_plan &plan, const std::vector<int> &terminals,
                             const env_lookup &getenv_);

// Opens the waiting parent's supervisor (says on descriptor 2):
// VANTOREL_SUPERVISOR's value, or the error. Its thread starts only once
// a process of the tree connects, which `how` sees to: the socket signals
// vantorel (SIGIO) once COMMAND has started.
result<std::string> start_tree_supervisor(child_hooks &how);

// Once COMMAND has ended: no registration is taken from now on, those
// under way end, and when filters of the tree still have processes a
// process of their own goes on serving them (not as PID 1, whose end ends
// them all). Nothing when no supervisor was started.
void end_tree_supervisor();

// The value the session's code gives VANTOREL_SUPERVISOR, or none (the code
// then unsets it): with --supervise=never none; an inherited one that
// answers is kept (the code is evaluated again in the same session, or
// within `vantorel bash`); else a session supervisor is started for the
// process that runs `vantorel --shell` (the session's shell). Why none
// could be started goes to `problem`.
std::optional<std::string> session_supervisor(const options &o, const env_lookup &getenv_, std::string &problem);

// Whether VANTOREL_SUPERVISOR's `value` names a supervisor that answers: a
// socket of this user under that name.
bool supervisor_answers(const char *value);

}  // namespace vantorel_cli
