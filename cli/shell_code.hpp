// --shell: the code a shell's start-up file evaluates to mark standard error
// for every program of an interactive session.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment.hpp"
#include "options.hpp"

namespace vantorel_cli {

enum class shell_kind { bash, zsh, fish, sh };

// "bash", "/usr/bin/zsh", "fish", "sh", "dash", "ash", "ksh", "mksh",
// "busybox" -> the kind whose code suits it; an unknown name is an error.
result<shell_kind> shell_kind_of(std::string_view name);

// The code for `kind`: exports of the settings, `shells` added to
// VANTOREL_SHELLS and `ignored` (what --ignore names) to
// VANTOREL_IGNORED_BINARIES (each once), verify_asan_link_order=0 added to
// ASAN_OPTIONS, vantorel_on / vantorel_off, a hook that writes the post
// string before each prompt while marking is on (and the library would mark:
// not with NO_COLOR or TERM=dumb unless forced), keeping $? and PIPESTATUS
// for the prompt code after it, the shell's hook for a command not found
// (bash, zsh, fish) that writes the shell's own message marked, a handler
// defined before kept, and vantorel_on at the end when `enabled`.
// `library` is used as it is, so a `$LIB` in it reaches LD_PRELOAD for the
// dynamic linker. VANTOREL_SUPERVISOR is exported as `supervisor`, or unset
// without one. Evaluating it twice changes nothing.
std::string shell_code(shell_kind kind, const std::string &library, const options &o,
                       const std::vector<std::string> &ignored, const std::vector<std::string> &shells,
                       bool enabled, const std::optional<std::string> &supervisor = std::nullopt);

// What --shell prints: the code for the shell named by --shell (else by
// SHELL in `getenv_`), with every shell of the system for VANTOREL_SHELLS and
// the --ignore entries resolved along its PATH, and the session's
// `supervisor`. Errors are one line each.
result<std::string> session_code(const options &o, const std::string &library, const env_lookup &getenv_,
                                 const std::optional<std::string> &supervisor = std::nullopt);

// `bytes` as a single-quoted printf format that prints exactly them.
std::string printf_format(std::string_view bytes);

}  // namespace vantorel_cli
