// What vantorel changes in the environment of COMMAND, computed from the
// options and the current environment without touching the process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"

namespace vantorel_cli {

// getenv, or a stand-in for tests.
using env_lookup = std::function<const char *(const char *)>;

// One variable: set to `value`, or removed when it has none. `origin` says
// where the setting behind it came from ("default", "command line",
// "FILE:LINE"); empty for LD_PRELOAD, which is always the library's.
struct env_change {
  std::string name;
  std::optional<std::string> value;
  std::string origin;
};

// False with --color=never, and with NO_COLOR (non-empty) or TERM=dumb unless
// --color=always is given: the library marks nothing then without
// VANTOREL_FORCE_WRITE, so preloading it would change nothing.
bool marking_enabled(const options &o, const env_lookup &getenv_);

// Why marking is off, in a person's words; empty when it is on.
std::string marking_off_reason(const options &o, const env_lookup &getenv_);

// The descriptor list `fds` (library form, "2,5,") without the descriptors
// `is_open` says are closed. A program started with a listed descriptor
// closed may open a file on that number before the library's start-up runs
// (its first call), and the file would then be marked.
std::string open_descriptors_only(std::string_view fds, const std::function<bool(int)> &is_open);

// The descriptors to mark that are terminals now, when marking is on: those
// vantorel resets after COMMAND is killed, so that it waits for COMMAND
// when there is one (and replaces itself when there is none).
std::vector<int> terminals_to_reset(const options &o, const env_lookup &getenv_,
                                    const std::function<bool(int)> &is_terminal);

// The LD_PRELOAD entries (split at ':' and blanks, as the dynamic linker
// splits them); whether one of them is `library`, by name or as the same file.
bool preload_contains(std::string_view ld_preload, const std::string &library);

// `library` in front of `ld_preload` ("new:old"), unchanged when it is there.
std::string preload_with(const char *ld_preload, const std::string &library);

// `ld_preload` without any entry that is `library`; nullopt when nothing is
// left.
std::optional<std::string> preload_without(std::string_view ld_preload,
                                           const std::string &library);

// A comma-separated list of paths (the ignore list, the shells list)
// `inherited` (may be null) with `entries` appended, each once.
std::string ignore_list_with(const char *inherited, const std::vector<std::string> &entries);

// Every path of every shell on the system, for VANTOREL_SHELLS: `shell_env`
// ($SHELL), then bash, zsh, fish, dash, sh, ksh, mksh, busybox and their kin,
// each under every name shell_paths finds along `path_list` and in the usual
// directories, and every line of `shells_file` (/etc/shells) that names one
// of them; each with its resolved target. Paths holding a comma (which the list cannot hold) are
// left out.
std::vector<std::string> interactive_shells(const char *shell_env, std::string_view path_list,
                                            const std::string &shells_file = "/etc/shells");

// Whether an interactive shell may start in COMMAND's tree on a terminal it
// shares, so that VANTOREL_SHELLS is needed: when standard input is a
// terminal (an interactive shell reads its commands there: COMMAND may be
// one, or an editor or pager that starts one), when COMMAND is a shell, and
// when it makes terminals of its own for shells (tmux, screen, script, a
// terminal emulator). An empty command (a session) may too.
bool may_start_interactive_shells(const std::vector<std::string> &command, bool stdin_is_terminal);

// `inherited` ASAN_OPTIONS (may be null) with verify_asan_link_order=0
// appended, so that a program built with AddressSanitizer runs with the
// library preloaded ahead of the sanitizer's runtime; unchanged when it
// already sets verify_asan_link_order, whatever the value.
std::string asan_options_with(const char *inherited);

// Whether VANTOREL_SHELLS gets every shell of the system added, or is
// handed on as it is inherited.
enum class shells_list { built, inherited };

// Every change for COMMAND: LD_PRELOAD, VANTOREL_FDS, VANTOREL_PRE/POST,
// VANTOREL_FORCE_WRITE, VANTOREL_SHELLS (when `shells` says so: every shell
// of the system added to the inherited list), ASAN_OPTIONS,
// VANTOREL_IGNORED_BINARIES (only with --ignore), VANTOREL_SUPERVISOR unset
// with --supervise=never. With marking off only the
// library is taken out of LD_PRELOAD. --ignore entries and the shells are
// looked up along the PATH of `getenv_`; an --ignore entry that cannot be
// resolved is the error.
result<std::vector<env_change>> environment_changes(const options &o, const std::string &library,
                                                    const env_lookup &getenv_,
                                                    shells_list shells = shells_list::built);

// The --ignore entries, each resolved along the PATH of `getenv_`
// (ignore_entry); the first that cannot be is the error.
result<std::vector<std::string>> resolved_ignore_entries(const options &o, const env_lookup &getenv_);

// The resolved --ignore entries joined with the inherited list: what the
// library will see in VANTOREL_IGNORED_BINARIES.
result<std::vector<std::string>> effective_ignore_list(const options &o, const env_lookup &getenv_);

// The --print-env output: "export NAME=..." and "unset NAME" lines, each
// with its origin as a "# ..." comment, then the
// command line when `command` is not empty; pasted into sh it runs the same.
std::string print_env_script(const std::vector<env_change> &changes,
                             const std::vector<std::string> &command);

// `getenv_` as it reads once `changes` are made (a copy of them is kept).
env_lookup with_changes(std::vector<env_change> changes, env_lookup getenv_);

// Makes `changes` in the process environment: a new array of the entries
// kept and the ones set, built once (setenv would copy the array for each
// variable it adds) and kept for the life of the process. A name holding
// '=' is the error.
result<bool> apply_changes(const std::vector<env_change> &changes);

// "NAME=value (origin) NAME2 unset (origin) ..." with control bytes
// visible, for --verbose.
std::string describe_changes(const std::vector<env_change> &changes);

}  // namespace vantorel_cli
