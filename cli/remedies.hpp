// The command lines that --check prints as what to do: each one runs as
// printed, pasted into sh, bash, zsh or fish.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantorel_cli {

// `word` as it is when every byte is safe in every one of those shells,
// else quoted (sh_quote).
std::string shell_word(std::string_view word);

// `words` as shell_word each, with a space between.
std::string command_line(const std::vector<std::string> &words);

// How a command line names vantorel: "vantorel" when that name along PATH
// is the running command (`own_on_path`), else its absolute path
// `own_path`. For a command that sudo, su, doas, pkexec or run0 start
// (`privileged`), which look along a PATH of their own, "vantorel" only when
// the command also lies in one of the system's own directories.
std::string vantorel_word(const std::string &own_path, bool own_on_path, bool privileged);

// Programs that run the command they are given with a cleaned environment.
bool resets_environment(std::string_view name);

// The command line that has `runner` (sudo, su, doas, pkexec, run0: the
// name as typed) run `vantorel` (the command and its options) with the
// command `args` name (the runner's arguments as given, its options kept):
// "sudo -u bob vantorel make", "su -c 'vantorel make'". Where the arguments
// name no command, the shell the runner would start ("$SHELL").
std::string privileged_form(std::string_view runner, const std::vector<std::string> &args,
                            const std::vector<std::string> &vantorel);

// For a compiler driver (gcc, g++, cc, gfortran, ... by the last component
// of its resolved path, a target triplet and a version allowed around the
// name), the program of its own that it starts to write its diagnostics
// (cc1, cc1plus, f951, go1); empty for any other program.
std::string diagnostics_program(std::string_view driver);

}  // namespace vantorel_cli
