// Reading a script's text for --check: its #! line, and how a shell script
// hands over to another program with exec. Text only; nothing is run or
// looked up here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel_cli {

// The words of the #! line (at most its first 256 bytes), nullopt when the
// text does not start with "#!".
std::optional<std::vector<std::string>> shebang_words(std::string_view text);

// The program `env [-S] [-i] [-u NAME] [NAME=VALUE]... PROGRAM` runs: the
// first of `words` (env's arguments) that is neither an option nor an
// assignment; empty when there is none.
std::string env_program(const std::vector<std::string> &words);

// A program a shell script runs with exec, as the script names it.
struct exec_target {
  enum class kind {
    path,      // an absolute path written out: /usr/bin/prog, "/opt/x/prog"
    name,      // a bare name, looked up along the PATH the script runs with
    computed,  // named at run time: a variable, a substitution, a relative
               // path, or a bare name where the script sets PATH
  };
  kind how = kind::computed;
  std::string word;               // unquoted for a path or a name; as written otherwise
  std::vector<std::string> args;  // the words after it, as written
};

// What a shell script's text says of the programs it hands over to.
struct script_handover {
  // Its last command, when that is exec of a program.
  std::optional<exec_target> last;
  // Another exec of a program named at run time, somewhere in the script
  // (the first, as written; one that a variable or a substitution names
  // before a bare name under a PATH the script sets): the script may hand
  // over to it.
  std::optional<std::string> computed_elsewhere;
};

// Reads the commands of a shell script: lines joined where they end in a
// backslash, comments and here-documents left out. A bare name counts as
// named at run time when the script sets PATH.
script_handover read_handover(std::string_view text);

// Whether `name` (a file's last path component) is that of a shell whose
// scripts read_handover understands.
bool is_shell_interpreter(std::string_view name);

}  // namespace vantorel_cli
