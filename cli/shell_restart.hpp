// The eval line's shell has no library in it: it started before the line
// set LD_PRELOAD. The programs it starts itself (typed at its prompt) then
// reach no supervisor, whereas those started by a program with the library
// (make, python3) do. So when the line runs from a start-up file of an
// interactive bash or zsh, the shell starts again once, with the same
// arguments, the library now in it; evaluated at a prompt it does not (that
// would end the session), and --check says what this gives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "shell_code.hpp"

namespace vantorel_cli {

// What the shell that runs `vantorel --shell` is, from /proc.
struct shell_process {
  pid_t pid = 0;
  std::string exe;                 // its program
  std::vector<std::string> argv;   // its arguments, argv[0] first
  bool has_library = false;        // a copy of the library is mapped in it
};

// The process `pid`, or none when /proc does not say.
std::optional<shell_process> read_shell_process(pid_t pid);

// Whether a process with the memory map `maps` (as /proc/PID/maps has it)
// has the library in it.
bool maps_have_library(const std::string &maps);

// The code that starts `shell` again (bash and zsh only, run from a
// start-up file by an interactive shell), or empty when it is not to:
// it has the library, it is another shell, or it was started again once
// already (`restarted`, VANTOREL_RESTARTED_SHELL, is its pid).
std::string restart_code(shell_kind kind, const shell_process &shell, const char *restarted);

}  // namespace vantorel_cli
