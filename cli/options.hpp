// The command line of vantorel, and the configuration file's defaults,
// parsed into settings without touching the process: main() acts on the
// result.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "text.hpp"

namespace vantorel_cli {

enum class color_when { automatic, always, never };

// Whether COMMAND runs supervised (see supervision.hpp): auto chooses it for
// programs the library cannot reach.
enum class supervise_when { automatic, always, never };

enum class action { run, print_env, shell, check, help, version };

struct options {
  action what = action::run;
  std::string fds = "2,";          // the library's form, trailing comma included
  color_when color = color_when::automatic;
  bool color_given = false;        // --color=... given
  std::optional<std::string> pre;  // escapes expanded (or the style's sequence)
  std::optional<std::string> post;
  bool markers_given = false;      // --style, --pre or --post given
  std::vector<std::string> ignore;  // -i/--ignore entries as given
  supervise_when supervise = supervise_when::automatic;
  bool verbose = false;
  bool quiet = false;              // -q/--quiet: no warnings
  bool replace = false;            // --exec: always replace vantorel with COMMAND
  std::string shell;               // --shell NAME; empty: from $SHELL
  std::vector<std::string> command;  // COMMAND [ARG...]
  // The options as given on the command line, "--check" and "--" left out:
  // for the command lines --check prints as what to do.
  std::vector<std::string> option_words;
  // Where each setting given came from ("command line", or "FILE:LINE"),
  // by setting: "fds", "markers", "color", "ignore" (sources joined by ", "),
  // "supervise".
  // A setting not in the map has its default.
  std::map<std::string, std::string> origin;
  std::vector<std::string> warnings;  // one line each, for stderr
};

// A configuration file's path and text.
struct config_file {
  std::string path;
  std::string text;
};

// argv without argv[0]. Options end at the first word that is not one, or
// after "--"; the rest is COMMAND and its arguments. `config`, when given,
// supplies defaults that the command line overrides (--ignore entries of
// both count). Errors on the command line end with the line "Try 'vantorel
// --help' for more information."; errors in the file name it and the line.
result<options> parse_options(const std::vector<std::string> &args,
                              const config_file *config = nullptr);

// `words` (options as on the command line) without every use of the option
// `long_name` ("--color"), under any of its spellings, with its argument.
std::vector<std::string> option_words_without(const std::vector<std::string> &words, std::string_view long_name);

// The --help text.
std::string help_text();

}  // namespace vantorel_cli
