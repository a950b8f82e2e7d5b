// Telling an interactive shell from a shell that runs a script or a command
// string, from the shell's own command line.
#pragma once

#include <cstddef>

// Which option letters take an argument differs between the shell families:
// fish's -C, -d, -f, -o and -p take one, where the POSIX shells' -C, -f and
// -p are plain flags.
enum class shell_family { posix, fish };

// The family of the shell whose executable is `path`: fish when the file
// name starts with "fish", else the POSIX family (sh, dash, bash, zsh, ksh,
// mksh...).
shell_family shell_family_of(const char *path) noexcept;

// 1 when a shell started with the command line `args` (argv[0] first, each
// argument followed by a NUL, `size` bytes in all, as /proc/self/cmdline
// holds it) and a terminal on standard input (`stdin_is_terminal`) runs
// interactively: it reads its commands from the terminal because there is
// no -c and no script operand (or -s says so), or -i makes it interactive
// anyway. A line cut short (`complete` 0) before the verdict is not an
// interactive one.
int shell_runs_interactively(const char *args, std::size_t size, int complete, shell_family family,
                             int stdin_is_terminal) noexcept;
