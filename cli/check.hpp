// --check: whether a program's output would be marked, judged from the file
// itself (ELF headers, dynamic section, symbols, mode bits, capabilities)
// without running it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include "options.hpp"

namespace vantorel_cli {

// What the ELF headers of a file say.
struct elf_info {
  bool elf64 = false;
  bool little_endian = false;
  std::uint16_t machine = 0;
  std::uint16_t type = 0;
  bool has_interpreter = false;       // PT_INTERP: dynamically linked
  std::string interpreter;
  std::vector<std::string> needed;    // DT_NEEDED, in order
  std::set<std::string> imports;      // undefined dynamic symbols, version stripped
  bool go = false;                    // Go build info, build id or Go's sections
  bool pie = false;                   // DF_1_PIE: a position-independent program
};

// Reads the ELF file `path`; nullopt with `error` set when it is not one or
// cannot be read. Only 64-bit little-endian files are read in full; of a
// 32-bit little-endian one, the interpreter and Go's build information.
std::optional<elf_info> read_elf(const std::string &path, std::string &error);

// Machine name for messages ("x86-64", "i386", "AArch64", or "machine 183").
std::string machine_name(std::uint16_t machine);

// The functions the library defines.
const std::vector<std::string> &interposed_functions();

// Those of them that write: output through them is marked.
const std::vector<std::string> &marked_output_functions();

// Output functions the library leaves alone.
const std::vector<std::string> &unmarked_output_functions();

struct check_context {
  options opts;
  std::function<const char *(const char *)> getenv_;
  std::function<bool(int)> is_terminal;  // isatty
  uid_t uid = 0;                          // real user and group of the caller
  gid_t gid = 0;
  std::function<bool(const std::string &)> has_file_capabilities;  // security.capability
  std::string kernel_release;  // uname -r: whether supervised mode can run
};

// The kinds of verdict. Every verdict is one of these; a new kind goes at
// the end and is handled in format_verdict.
enum class marking {
  marked,         // what COMMAND writes to the descriptors is marked
  partly_marked,  // some of it: `part` says which
  not_marked,     // none: `reason` says why, `remedy` what to do
  supervised,     // all of it, by the supervisor instead of the library (static, Go)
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
};

struct verdict {
  marking kind = marking::not_marked;
  enum cause cause = cause::none;
  std::string program;  // the file judged, resolved (the interpreter for scripts)
  std::string reason;   // one sentence: why (or, when marked, what is marked)
  std::string part;     // partly_marked: what is not marked
  std::string remedy;   // not_marked: what to do
  std::string note;     // an aside that changes nothing in the verdict (shell builtins)
};

// Whether `c` is a property of the program or its place on the ignore list,
// which vantorel can tell before running it and which the user may not
// expect: the cases worth a warning.
bool known_before_running(enum cause c);

// The one verdict for `command` (a name looked up along PATH, or a path)
// run with `args`. Exceptions are not used; an unreadable file is a verdict
// too.
verdict check_command(const std::string &command, const check_context &ctx,
                      const std::vector<std::string> &args = {});

// The verdict when there is no library to preload.
verdict cannot_preload(const std::string &command, const std::string &problem);

// The verdict as the lines --check prints.
std::string format_verdict(const std::string &command, const verdict &v);

// Empty when `path` is an ELF shared object (ET_DYN) for x86-64 that
// LD_PRELOAD can load; else the one-line reason it is not.
std::string library_file_problem(const std::string &path);

// The real check context of this process.
check_context process_check_context(const options &o);

}  // namespace vantorel_cli
