#include "options.hpp"

namespace vantorel_cli {

namespace {

using parsed = result<options>;

// Whether `arg` is the long option `name`, alone or as `name=value`.
bool is_long(const std::string &arg, std::string_view name, std::optional<std::string> &inline_value) {
  if (arg == name) {
    inline_value.reset();
    return true;
  }
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
    inline_value = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

result<options> parse_options(const std::vector<std::string> &args) {
  options o;
  bool want_help = false, want_version = false, want_print = false, want_check = false,
       want_shell = false;
  std::size_t i = 0;
  // Fetches the argument of option `name`: inline (--x=v, -xv) or the next word.
  auto argument = [&](std::optional<std::string> inline_value, std::string &out) -> bool {
    if (inline_value) {
      out = *inline_value;
      return true;
    }
    if (i + 1 >= args.size())
      return false;
    out = args[++i];
    return true;
  };
  for (; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-')
      break;
    std::optional<std::string> value;
    std::string text;
    std::string name;  // the option as the user wrote it, for messages
    char short_name = 0;
    if (arg[1] != '-') {
      // A cluster of short options: flags first, one with an argument last.
      std::size_t k = 1;
      for (; k < arg.size(); ++k) {
        char c = arg[k];
        if (c == 'v')
          o.verbose = true;
        else if (c == 'h')
          want_help = true;
        else if (c == 'd' || c == 's' || c == 'i') {
          short_name = c;
          if (k + 1 < arg.size())
            value = arg.substr(k + 1);
          break;
        } else
          return parsed::fail(std::string("unknown option '-") + c + "'");
      }
      if (short_name == 0)
        continue;
      name = std::string("-") + short_name;
    }
    auto need = [&](const std::string &opt) -> std::optional<parsed> {
      if (!argument(value, text))
        return parsed::fail("option '" + opt + "' needs an argument");
      return std::nullopt;
    };
    if (short_name == 'd' || is_long(arg, "--fds", value)) {
      if (name.empty()) name = "--fds";
      if (auto e = need(name)) return *e;
      auto list = descriptor_list(text);
      if (!list)
        return parsed::fail(name + ": " + list.error);
      o.fds = *list.value;
    } else if (short_name == 's' || is_long(arg, "--style", value)) {
      if (name.empty()) name = "--style";
      if (auto e = need(name)) return *e;
      auto seq = style_sequence(text);
      if (!seq)
        return parsed::fail(name + ": " + seq.error);
      o.pre = *seq.value;
      o.markers_given = true;
    } else if (short_name == 'i' || is_long(arg, "--ignore", value)) {
      if (name.empty()) name = "--ignore";
      if (auto e = need(name)) return *e;
      if (text.empty())
        return parsed::fail(name + ": empty program name");
      o.ignore.push_back(text);
    } else if (is_long(arg, "--pre", value) || is_long(arg, "--post", value)) {
      name = arg.starts_with("--pre=") || arg == "--pre" ? "--pre" : "--post";
      if (auto e = need(name)) return *e;
      auto bytes = expand_escapes(text);
      if (!bytes)
        return parsed::fail(name + ": " + bytes.error);
      (name == "--pre" ? o.pre : o.post) = *bytes.value;
      o.markers_given = true;
    } else if (is_long(arg, "--color", value)) {
      // As in GNU tools: --color alone means always; the value is only inline.
      std::string when = value.value_or("always");
      if (when == "auto")
        o.color = color_when::automatic;
      else if (when == "always")
        o.color = color_when::always;
      else if (when == "never")
        o.color = color_when::never;
      else
        return parsed::fail("--color: '" + when + "' is not auto, always or never");
      o.color_given = true;
    } else if (is_long(arg, "--shell", value)) {
      want_shell = true;
      if (value)
        o.shell = *value;
      else if (i + 1 < args.size() && !args[i + 1].starts_with("-"))
        o.shell = args[++i];
      if (value && value->empty())
        return parsed::fail("--shell: empty shell name");
    } else if (arg == "--print-env") {
      want_print = true;
    } else if (arg == "--check") {
      want_check = true;
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else if (arg == "--help") {
      want_help = true;
    } else if (arg == "--version") {
      want_version = true;
    } else {
      return parsed::fail("unknown option '" + arg + "'");
    }
  }
  o.command.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());

  if (want_help) {
    o.what = action::help;
    return parsed::ok(o);
  }
  if (want_version) {
    o.what = action::version;
    return parsed::ok(o);
  }
  int modes = int(want_print) + int(want_check) + int(want_shell);
  if (modes > 1)
    return parsed::fail("--print-env, --check and --shell cannot be combined");
  if (want_shell) {
    if (!o.command.empty())
      return parsed::fail("--shell takes no command (got '" + o.command.front() + "')");
    o.what = action::shell;
  } else if (want_check) {
    if (o.command.empty())
      return parsed::fail("--check needs a command to look at");
    o.what = action::check;
  } else if (want_print) {
    o.what = action::print_env;
  } else if (o.command.empty()) {
    return parsed::fail("no command given (try 'vantorel --help')");
  }
  return parsed::ok(o);
}

std::string help_text() {
  return R"help(Usage: vantorel [OPTIONS] [--] COMMAND [ARG...]
       vantorel [OPTIONS] --print-env [COMMAND [ARG...]]
       vantorel [OPTIONS] --check COMMAND [ARG...]
       vantorel [OPTIONS] --shell [bash|zsh|fish|sh]

Run COMMAND with libvantorel preloaded, so that what it writes to standard
error (or the descriptors chosen with --fds) is marked, red by default, on a
terminal. vantorel replaces itself with COMMAND: the process, its signals and
its exit status are COMMAND's own. The library goes in front of an existing
LD_PRELOAD, which is kept, and is never added twice.

Options:
  -d, --fds LIST        descriptors to mark, e.g. 2 or 1,2 (default: 2)
      --color=WHEN      auto: mark terminals only (default); always: mark
                        pipes and files too; never: run COMMAND without the
                        library (also taken out of an inherited LD_PRELOAD).
                        --color alone means always
  -s, --style STYLE     the look of marked text: black, red, green, yellow,
                        blue, magenta, cyan, white, their bright- forms
                        (bright-red), bold, underline, combinations separated
                        by commas (bold,yellow) or raw SGR numbers (1;33);
                        default red
      --pre TEXT        text written before marked output (instead of --style)
      --post TEXT       text written after marked output (default \e[0m)
                        TEXT may hold \e, \033 (octal), \xHH, \n, \t, \r,
                        \a and \\
  -i, --ignore PROGRAM  mark nothing in PROGRAM (repeatable); a bare name is
                        looked up along PATH; every entry is made an absolute
                        path with all symbolic links resolved
      --print-env       print the environment assignments, shell-quoted,
                        instead of running anything; with COMMAND, also the
                        command line, so the output runs the same in sh
      --check           say whether COMMAND's output would be marked and, if
                        not, why and what to do; COMMAND is not run. It
                        reads the file and tells: not found; a script (judged
                        by its interpreter, env resolved); statically linked;
                        a Go program; not linked against libc.so.6; 32-bit or
                        another architecture; set-user-ID, set-group-ID or
                        file capabilities; AddressSanitizer; on the ignore
                        list; marking switched off; the descriptors not
                        terminals now; only output functions the library
                        does not replace (writev, dprintf, wide characters)
      --shell [SHELL]   print code for a start-up file that marks standard
                        error in an interactive session (SHELL: bash, zsh,
                        fish or sh; default from $SHELL):
                          bash, zsh, sh:  eval "$(vantorel --shell bash)"
                          fish:           vantorel --shell fish | source
                        It only sets variables and functions and is safe to
                        evaluate twice. Every shell of the system goes on
                        VANTOREL_SHELLS, so an interactive shell's prompt
                        keeps its look while its scripts are marked; a hook
                        writes the post text before each prompt, keeping $?
                        (bash PROMPT_COMMAND, zsh precmd, fish fish_prompt;
                        sh: the post text in front of PS1). vantorel_off and
                        vantorel_on switch marking off and on in the session.
  -v, --verbose         say on standard error which library is preloaded with
                        which settings
  -h, --help            show this help and exit
      --version         show the version and exit

NO_COLOR (set and not empty) or TERM=dumb turn marking off, unless
--color=always, --style, --pre or --post is given.

Environment:
  VANTOREL_LIBRARY      absolute path of the library to preload instead of the
                        one next to vantorel (build tree) or in its installed
                        place relative to vantorel
  Set for COMMAND: LD_PRELOAD, VANTOREL_FDS (e.g. "1,2,": each descriptor
  followed by a comma), VANTOREL_PRE and VANTOREL_POST (only with --style,
  --pre, --post; otherwise removed, so the library's red and reset apply),
  VANTOREL_FORCE_WRITE (with --color=always; otherwise removed),
  VANTOREL_SHELLS (every shell of the system added to an inherited list),
  ASAN_OPTIONS (verify_asan_link_order=0 added unless it is set),
  VANTOREL_IGNORED_BINARIES (comma-separated resolved paths; --ignore
  entries are added to an inherited list).

Exit status:
  COMMAND's own; 127 if COMMAND is not found; 126 if it is found but cannot
  be run; 125 if vantorel itself fails (usage error, library missing).
  With --check: 0 if the output would be marked, 1 if not, 125 on usage
  errors.
)help";
}

}  // namespace vantorel_cli
