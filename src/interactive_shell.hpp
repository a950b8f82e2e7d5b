// Telling an interactive shell from a shell that runs a script or a command
// string, from the shell's own command line.
#pragma once

#include <cstddef>

// What the shells' options mean differs between their families: fish's -C,
// -d, -f, -o and -p take an argument, where the POSIX shells' -C, -f and -p
// are plain flags; +i turns an interactive shell into a non-interactive
// one in dash, ksh and zsh, and changes nothing in bash and mksh; zsh
// alone sets it by name too (-o interactive, +o interactive, -o
// nointeractive, --interactive).
enum class shell_family { posix, fish, bash, zsh };

// The family of the shell whose executable is `path`, by its file name:
// fish for one that starts with "fish", bash for "bash" and "mksh", zsh for
// one that starts with "zsh", else the POSIX family (sh, dash, ksh...).
shell_family shell_family_of(const char *path) noexcept;

// 1 when a shell started with the command line `args` (argv[0] first, each
// argument followed by a NUL, `size` bytes in all, as /proc/self/cmdline
// holds it) and a terminal on standard input (`stdin_is_terminal`) runs
// interactively: it reads its commands from the terminal because there is
// no -c and no script operand (or -s says so), or -i makes it interactive
// anyway (and, where the family takes it, a later +i not). A line cut
// short (`complete` 0) before the verdict is not an interactive one.
int shell_runs_interactively(const char *args, std::size_t size, int complete, shell_family family,
                             int stdin_is_terminal) noexcept;
