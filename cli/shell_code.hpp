// --shell: the code a shell's start-up file evaluates to mark standard error
// for every program of an interactive session.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"

namespace vantorel_cli {

enum class shell_kind { bash, zsh, fish, sh };

// "bash", "/usr/bin/zsh", "fish", "sh", "dash", "ash", "ksh", "mksh",
// "busybox" -> the kind whose code suits it; an unknown name is an error.
result<shell_kind> shell_kind_of(std::string_view name);

// The executable name whose paths go on the ignore list for `kind`.
std::string_view shell_program(shell_kind kind);

// The code for `kind`: exports of the settings, `ignored` added to
// VANTOREL_IGNORED_BINARIES (each once), vantorel_on / vantorel_off, a hook
// that writes the post string before each prompt while marking is on, and
// vantorel_on at the end when `enabled`. Evaluating it twice changes nothing.
std::string shell_code(shell_kind kind, const std::string &library, const options &o,
                       const std::vector<std::string> &ignored, bool enabled);

// `bytes` as a single-quoted printf format that prints exactly them.
std::string printf_format(std::string_view bytes);

}  // namespace vantorel_cli
