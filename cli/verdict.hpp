// A verdict of --check: whether a program's output would be marked, why,
// and what to do; built by the rules in check.cpp and put in words here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantorel_cli {

// The kinds of verdict. Every verdict is one of these; a new kind goes at
// the end and is handled in format_verdict.
enum class marking {
  marked,         // what COMMAND writes to the descriptors is marked
  partly_marked,  // some of it: `part` says which
  not_marked,     // none: `reason` says why, `remedy` what to do
  supervised,     // all of it, by the supervisor instead of the library (static, Go)
  depends,        // a script that hands over to a program it names at run time
};

// Why a program is not (fully) marked, for callers that act on the kind of
// cause (the warning before running COMMAND) rather than its words.
enum class cause {
  none,            // marked
  not_found,       // not found, not a file, not executable, not readable
  no_interpreter,  // a script whose interpreter is missing
  statically_linked,
  go,              // Go's own writes bypass the C library
  no_libc,         // not linked against libc.so.6
  foreign,         // 32-bit, or another architecture
  secure_exec,     // set-user-ID, set-group-ID, file capabilities
  asan,            // AddressSanitizer runtime refuses a preload ahead of it
  ignored,         // on the ignore list
  switched_off,    // --color=never, NO_COLOR, TERM=dumb
  not_a_terminal,  // none of the descriptors is a terminal
  writes_around,   // writes with functions the library leaves alone
  environment_reset,  // sudo and the like drop LD_PRELOAD for what they run
  interactive_shell,  // a shell in VANTOREL_SHELLS, interactive
  no_library,      // vantorel cannot find the library to preload
  session_off,     // a session with marking switched off (vantorel_off)
  not_supervised,  // a program only supervision reaches, handed over to where vantorel supervises not
  computed,        // a script hands over to a program it names at run time
};

struct verdict {
  marking kind = marking::not_marked;
  enum cause cause = cause::none;
  std::string program;  // the file judged, resolved (the interpreter for scripts)
  std::string reason;   // one sentence: why (or, when marked, what is marked)
  std::string part;     // partly_marked: what is not marked
  std::string remedy;   // not_marked, and partly_marked where there is one: what to do
  bool remedy_is_command = false;  // the remedy is a command line that runs as printed
  // Supervised, as what COMMAND hands over to: the waiting vantorel's tree
  // supervisor takes it from the library, COMMAND itself runs unfiltered.
  bool handed_over = false;
  std::string note;     // an aside that changes nothing in the verdict (shell builtins)
};

// Whether `c` is a property of the program or its place on the ignore list,
// which vantorel can tell before running it and which the user may not
// expect: the cases worth a warning.
bool known_before_running(enum cause c);

// The verdicts of each kind, for the rules.
verdict not_marked(enum cause c, const std::string &program, std::string reason, std::string remedy);
verdict marked(const std::string &program, std::string reason);
verdict partly(enum cause c, const std::string &program, std::string reason, std::string part);

verdict depends(enum cause c, const std::string &program, std::string reason);

// `v` with the command line `command` as what to do.
verdict with_command(verdict v, std::string command);

// The verdict when there is no library to preload.
verdict cannot_preload(const std::string &command, const std::string &problem);

// The verdict as the lines --check prints. `subject` opens the first line:
// what was asked about, in the situation it was asked in ("vantorel ls",
// "ls (typed in this session)"). A remedy that is a command line is printed
// as it is, to be run as printed; one in words ends with a full stop.
std::string format_verdict(const std::string &subject, const verdict &v);

// The exit status of --check for `v`: 0 marked (also supervised), 2 partly,
// 3 depending on what a script runs, 1 not marked.
int verdict_status(const verdict &v);

// "descriptor 2" or "descriptors 1,2", for a list in the library's form.
std::string descriptors_named(std::string_view fds);

// Items with ", " between them, and with " " between them.
std::string joined(const std::vector<std::string> &items);
std::string spaced(const std::vector<std::string> &items);

}  // namespace vantorel_cli
