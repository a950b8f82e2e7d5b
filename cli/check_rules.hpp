// The rules of --check, shared by check.cpp (the program found, the
// settings), check_program.cpp (ELF programs, supervision) and
// check_script.cpp (scripts). Not for other callers: check.hpp is the
// interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "check.hpp"
#include "elf_reader.hpp"

namespace vantorel_cli {

// What is being judged: the context, and the command --check was asked
// about as given, for the command lines of what to do.
struct judging {
  const check_context &ctx;
  std::string command;
  std::vector<std::string> args;
};

// Who starts the program judged, which decides whether supervision reaches
// it. For `vantorel COMMAND`: COMMAND's own process (the file exec'd, its
// interpreter, env's program), or one that COMMAND hands over to. In a
// session, where the library hands to the supervisor what it execs: a
// process with the library, or the kernel, as the interpreter on a
// script's #! line (the exec the library saw was the script's).
struct reach {
  bool handed_over = false;
  bool by_the_kernel = false;
};

// The verdict on `command` run with `args`; `prefix` opens its reason
// ("the script x is run by bash; "), `depth` counts the interpreters and
// hand-overs followed.
verdict judge(const judging &j, const std::string &command, const std::vector<std::string> &args, reach r,
              int depth, const std::string &prefix);

// The settings and the descriptors: what holds for any program.
std::optional<verdict> judge_settings(const judging &j, const std::string &program);

// A program the library cannot reach, for the reason `why`: marked by the
// supervisor where vantorel supervises it; else `without`, with why not and
// what to do.
verdict judge_supervised(const judging &j, const std::string &program, const std::string &why, verdict without,
                         reach r);

verdict judge_elf(const judging &j, const std::string &program, const elf_info &elf, const struct stat &st,
                  const std::vector<std::string> &args, reach r, const std::string &prefix);

// A file starting with "#!".
verdict judge_script(const judging &j, const std::string &script, const std::string &text, reach r, int depth,
                     const std::string &prefix);

// The command line of what to do: `vantorel` with the options given, less
// every use of `drop`, then `extra` (written as they are: already quoted),
// then the command judged. In a session asked without settings, the same
// command as typed there, with `session_env` before it through env (when
// empty, vantorel with `extra`).
std::string rerun(const judging &j, const std::string &extra, std::string_view drop = {},
                  const std::string &session_env = {});

// The vantorel of those command lines, for a plain command or for one that
// sudo and its kin run.
std::string vantorel_of(const judging &j, bool privileged = false);

}  // namespace vantorel_cli
