// The command line of vantorel, parsed into settings without touching the
// process: main() acts on the result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "text.hpp"

namespace vantorel_cli {

enum class color_when { automatic, always, never };

// Whether COMMAND runs supervised (see supervise.hpp): auto chooses it for
// programs the library cannot reach.
enum class supervise_when { automatic, always, never };

enum class action { run, print_env, shell, check, help, version };

struct options {
  action what = action::run;
  std::string fds = "2,";          // the library's form, trailing comma included
  color_when color = color_when::automatic;
  bool color_given = false;        // --color=... on the command line
  std::optional<std::string> pre;  // escapes expanded (or the style's sequence)
  std::optional<std::string> post;
  bool markers_given = false;      // --style, --pre or --post given
  std::vector<std::string> ignore;  // -i/--ignore entries as given
  supervise_when supervise = supervise_when::automatic;
  bool verbose = false;
  std::string shell;               // --shell NAME; empty: from $SHELL
  std::vector<std::string> command;  // COMMAND [ARG...]
};

// argv without argv[0]. Options end at the first word that is not one, or
// after "--"; the rest is COMMAND and its arguments.
result<options> parse_options(const std::vector<std::string> &args);

// The --help text.
std::string help_text();

}  // namespace vantorel_cli
