/*
 * Writes the shell code that a session evaluates to have its programs' standard error marked.
 * session_code settles the shell, the ignore list and whether marking starts on, then shell_code
 * hands these to posix_code or fish_code. Each of those defines the on and off functions, sets the
 * variables the library reads, adds the prompt and command-not-found hooks, and ends by switching
 * marking on or by a note that it is off. The generated code tests before it adds to a list, a
 * prompt or LD_PRELOAD, so evaluating it twice does not add the same thing twice.
 */
#include "shell_code.hpp"

#include <cstdio>

#include "paths.hpp"

namespace vantorel_cli {

// Only the last path component counts, so /usr/bin/zsh, as SHELL usually holds it, and plain zsh
// give the same kind.
result<shell_kind> shell_kind_of(std::string_view name) {
  std::string_view base = base_name(name);
  if (base == "bash")
    return result<shell_kind>::ok(shell_kind::bash);
  if (base == "zsh")
    return result<shell_kind>::ok(shell_kind::zsh);
  if (base == "fish")
    return result<shell_kind>::ok(shell_kind::fish);
  // These share one kind, whose code keeps to what they have in common: the post string goes into
  // PS1 and there is no command-not-found hook.
  if (base == "sh" || base == "dash" || base == "ash" || base == "ksh" || base == "mksh" ||
      base == "busybox" || base == "posh")
    return result<shell_kind>::ok(shell_kind::sh);
  return result<shell_kind>::fail("--shell: unknown shell '" + std::string(name) +
                                  "' (choose bash, zsh, fish or sh)");
}

// Returns a single-quoted word to be used as printf's format, so two readers are served: the
// shell, for which a quote becomes '\'', and printf, for which % is doubled and control bytes
// become octal escapes. ESC followed by [0m comes out as '\033[0m'.
std::string printf_format(std::string_view bytes) {
  std::string out = "'";
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '%')
      out += "%%";
    else if (c == '\\')
      out += "\\\\";
    else if (c == '\'')
      out += "'\\''";
    else if (c < 0x20 || c == 0x7f) {
      // Three digits are written even for small values, since printf reads up to three: ESC before
      // the digit 1 gives \0331, which cannot be misread. The longest result is four characters
      // and the terminating zero.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else
      out += ch;
  }
  return out + "'";
}

namespace {

constexpr std::string_view supervisor_comment =
    "# Where programs the library cannot reach (static, Go) are marked from.\n";

// Stands in for the final call of vantorel_on. The functions and variables are written all the
// same, so a later call by hand is enough.
constexpr std::string_view off_note =
    "# marking is off (--color=never, NO_COLOR or TERM=dumb): vantorel_on starts it\n";

// Lines that append each of `paths` once to the comma-separated `variable`.
std::string posix_list_add(std::string_view variable, const std::vector<std::string> &paths) {
  const std::string v(variable);
  std::string s;
  for (const std::string &path : paths) {
    // The quoted path serves as a case pattern as well as a value; the quotes make characters such
    // as * in it match only themselves.
    std::string p = sh_quote(path);
    // Commas around both the list and the entry make whole entries match: ,/bin/sh, is not found
    // in ,/bin/sh2,. The :+ form writes a separator only after an existing value, so /bin/zsh
    // becomes /bin/zsh,/bin/bash and an empty list becomes /bin/bash with no comma before it.
    s += "case \",${" + v + "-},\" in *," + p + ",*) ;; *) export " + v + "=\"${" + v + ":+$" + v +
         ",}\"" + p + " ;; esac\n";
  }
  return s;
}

std::string fish_list_add(std::string_view variable, const std::vector<std::string> &paths) {
  const std::string v(variable);
  std::string s;
  for (const std::string &path : paths) {
    std::string p = fish_quote(path);
    // Splitting the list gives whole entries to compare, so the commas posix_list_add puts around
    // it are not needed. The variable is in double quotes so that string split gets one argument
    // even when it is unset.
    s += "if not contains -- " + p + " (string split -- , \"$" + v + "\")\n"
         "    if test -n \"$" + v + "\"\n"
         "        set -gx " + v + " \"$" + v + "\"," + p + "\n"
         "    else\n"
         "        set -gx " + v + " " + p + "\n"
         "    end\n"
         "end\n";
  }
  return s;
}

// The code that ends, before each prompt, any marking a killed program left
// open: `write_post` in a hook of bash's or zsh's, the post string in front
// of the prompt of sh.
std::string prompt_hook(shell_kind kind, const options &o, const std::string &write_post) {
  std::string s;
  switch (kind) {
    case shell_kind::bash:
      // The function stores $? before anything else, because the case and printf in `write_post`
      // would overwrite it.
      s += "# Before each prompt: end any marking a killed program left open. It runs\n"
           "# after the prompt code already there, which so sees $? and PIPESTATUS of\n"
           "# the command.\n";
      // It returns the status it found, for prompt code added after it; the
      // "&& :" keeps that status from firing an ERR trap a second time.
      s += "__vantorel_prompt() {\n  local __vantorel_status=$?\n" + write_post +
           "  return \"$__vantorel_status\"\n}\n";
      // The [*] form reads both a string and an array, so a hook already present is found in
      // either. A second element shows an array, which gets an element of its own; otherwise the
      // text is extended. The newline between old and new text also works where the old text ends
      // in a semicolon, after which another one would be a syntax error.
      s += "case \" ${PROMPT_COMMAND[*]-} \" in\n"
           "  *__vantorel_prompt*) ;;\n"
           "  *) if [ -n \"${PROMPT_COMMAND[1]+set}\" ]; then\n"
           "       PROMPT_COMMAND+=('__vantorel_prompt && :')\n"
           "     else\n"
           "       # shellcheck disable=SC2128,SC2178 # a string, not bash's array form\n"
           "       PROMPT_COMMAND=\"${PROMPT_COMMAND:+$PROMPT_COMMAND\n}__vantorel_prompt && :\"\n"
           "     fi ;;\n"
           "esac\n";
      break;
    case shell_kind::zsh:
      s += "# Before each prompt: end any marking a killed program left open.\n";
      // zsh gives each precmd function the status of the command.
      s += "__vantorel_precmd() {\n" + write_post + "}\n";
      // add-zsh-hook leaves a function already registered alone, so a second evaluation redefines
      // the function without running it twice per prompt.
      s += "autoload -Uz add-zsh-hook\n"
           "add-zsh-hook precmd __vantorel_precmd\n";
      break;
    case shell_kind::sh:
    // shell_code sends fish to fish_code, so this label only completes the switch.
    case shell_kind::fish:
      // sh has no prompt hook: the post string goes in front of the prompt.
      s += "# Before each prompt: end any marking a killed program left open.\n";
      {
        std::string prefix = sh_quote(o.post.value_or(std::string(vantorel::default_post)));
        // A PS1 that already starts with the post string is left as it is, or each evaluation
        // would put another copy in front. An unset PS1 is taken as "$ ".
        s += "case ${PS1-} in " + prefix + "*) ;; *) PS1=" + prefix + "\"${PS1-\\$ }\" ;; esac\n";
      }
      break;
  }
  return s;
}

// `bytes` as a $'...' word of bash and zsh.
std::string ansi_c_quote(std::string_view bytes) {
  // Differs from printf_format in leaving % alone: the value ends up as an argument of %s, where a
  // doubled % would be printed twice.
  std::string out = "$'";
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "'";
}

// The shell's own "command not found", which the interactive shell writes
// itself and the library therefore never marks: the shell's hook writes it
// as the shell would, between the markers the library would put around a
// program's error (VANTOREL_PRE and VANTOREL_POST as they are when it runs,
// the library's defaults when unset) while the library would mark standard
// error. A handler defined before the session line (Debian's
// command-not-found) is kept and runs between the markers. Evaluated twice,
// the hook does not save itself as that handler.
std::string not_found_hook(shell_kind kind, const std::string &lib) {
  const std::string force = vantorel::force_write_variable;
  // The order of the tests matters. The library must be preloaded and descriptor 2 listed in any
  // case; then the force variable answers yes before NO_COLOR, TERM and the terminal test are
  // looked at, so forced marking also reaches a file or a pipe. `lib` arrives quoted by posix_code
  // and is pasted in as it is.
  std::string s =
      "# The shell's own \"command not found\", marked as a program's error is.\n"
      "__vantorel_marks_stderr() {\n"
      "  case \":${LD_PRELOAD-}:\" in *:" + lib + ":*) ;; *) return 1 ;; esac\n"
      "  case \",${" + std::string(vantorel::fds_variable) + "-}\" in *,2,*) ;; *) return 1 ;; esac\n"
      "  [ -n \"${" + force + "-}\" ] && return 0\n"
      "  [ -z \"${NO_COLOR-}\" ] && [ \"${TERM-}\" != dumb ] && [ -t 2 ]\n"
      "}\n";
  // Both strings stay empty when nothing is to be marked, so the printf calls that follow need no
  // condition of their own. The expansion uses - and not :-, so a marker set to the empty string
  // is kept and only an unset one gets the default.
  const std::string markers =
      "  local __vantorel_pre='' __vantorel_post=''\n"
      "  if __vantorel_marks_stderr; then\n"
      "    __vantorel_pre=${" + std::string(vantorel::pre_variable) + "-" + ansi_c_quote(vantorel::default_pre) + "}\n"
      "    __vantorel_post=${" + std::string(vantorel::post_variable) + "-" + ansi_c_quote(vantorel::default_post) +
      "}\n"
      "  fi\n";
  // The handler kept, run between the markers, its status returned.
  auto saved_run = [](const std::string &saved) {
    // The handler's status has to be taken by the very next command, since printf sets $? anew.
    // `set --` stores it as $1 with the post string as $2; the command's own words are no longer
    // needed by then.
    return "    printf '%s' \"$__vantorel_pre\" >&2\n"
           "    " + saved + " \"$@\"\n"
           "    set -- \"$?\" \"$__vantorel_post\"\n"
           "    printf '%s' \"$2\" >&2\n"
           "    return \"$1\"\n";
  };
  // Both branches first move a handler that is not this hook's own to a saved name, then define
  // the new one. bash does it by evaluating the function's text, zsh by copying an entry of its
  // functions array. Without a saved handler they print the shell's usual message and return 127,
  // the status for a command not found.
  if (kind == shell_kind::bash) {
    // declare -f prints the definition beginning with the function's name. Cutting that name off
    // and putting __vantorel_saved_handle in front gives the same body under the new name. Text
    // containing __vantorel_ is this hook from an earlier evaluation; saving it would make the
    // handler call itself without end.
    s += "case $(declare -f command_not_found_handle) in\n"
         "  '' | *__vantorel_*) ;;\n"
         "  *) __vantorel_f=$(declare -f command_not_found_handle)\n"
         "     eval \"__vantorel_saved_handle${__vantorel_f#command_not_found_handle}\"\n"
         "     unset __vantorel_f ;;\n"
         "esac\n"
         "command_not_found_handle() {\n" + markers +
         "  if declare -F __vantorel_saved_handle >/dev/null; then\n" + saved_run("__vantorel_saved_handle") +
         "  fi\n"
         "  printf '%s%s: %s: command not found\\n%s' \"$__vantorel_pre\" \"${0##*/}\" \"$1\" \"$__vantorel_post\" "
         ">&2\n"
         "  return 127\n"
         "}\n";
  } else {
    // bash names itself as the last component of $0; zsh names the
    // function and line a command was not found in, else itself (its $0 is
    // the function's name there).
    s += "if (( ${+functions[command_not_found_handler]} )) &&\n"
         "   [[ ${functions[command_not_found_handler]} != *__vantorel_* ]]; then\n"
         "  functions[__vantorel_saved_handler]=${functions[command_not_found_handler]}\n"
         "fi\n"
         "command_not_found_handler() {\n" + markers +
         "  if (( ${+functions[__vantorel_saved_handler]} )); then\n" + saved_run("__vantorel_saved_handler") +
         "  fi\n"
         "  local __vantorel_where=${${ZSH_ARGZERO:t}#-}\n"
         "  (( ${#funcstack} > 1 )) && __vantorel_where=${functrace[1]}\n"
         "  printf '%s%s: command not found: %s\\n%s' \"$__vantorel_pre\" \"$__vantorel_where\" \"${(V)1}\" "
         "\"$__vantorel_post\" >&2\n"
         "  return 127\n"
         "}\n";
  }
  return s;
}

std::string posix_code(shell_kind kind, const std::string &library, const options &o,
                       const std::vector<std::string> &ignored, const std::vector<std::string> &shells,
                       bool enabled, const std::optional<std::string> &supervisor) {
  // Quoted once here. The pieces below paste `lib` both into patterns and into values, so it must
  // not be quoted again.
  const std::string lib = sh_quote(library);
  const std::string force = vantorel::force_write_variable;
  const std::string post = printf_format(o.post.value_or(std::string(vantorel::default_post)));
  std::string s;
  s += "# vantorel: mark standard error of the programs started from this shell.\n";
  s += "# vantorel_off and vantorel_on switch it off and on again.\n";
  // The library goes in front of what is already preloaded: with /a.so there, LD_PRELOAD becomes
  // the library, a colon and /a.so. With nothing there, the :+ form leaves out the colon.
  s += "vantorel_on() {\n"
       "  case \":${LD_PRELOAD-}:\" in\n"
       "    *:" + lib + ":*) ;;\n"
       "    *) export LD_PRELOAD=" + lib + "\"${LD_PRELOAD:+:$LD_PRELOAD}\" ;;\n"
       "  esac\n"
       "}\n";
  // Each pass cuts out one entry: from :/a.so:LIB:/b.so: the part before LIB is :/a.so and the
  // part after is /b.so:, joined again by a colon. The loop goes on until no copy is left, then
  // the outer colons come off. With LIB as the only entry nothing remains, and LD_PRELOAD is unset
  // rather than left empty. The work variable is unset by hand because plain sh has no standard
  // `local`.
  s += "vantorel_off() {\n"
       "  __vantorel_p=\":${LD_PRELOAD-}:\"\n"
       "  while :; do\n"
       "    case $__vantorel_p in\n"
       "      *:" + lib + ":*) __vantorel_p=${__vantorel_p%%:" + lib + ":*}:${__vantorel_p#*:" + lib + ":} ;;\n"
       "      *) break ;;\n"
       "    esac\n"
       "  done\n"
       "  __vantorel_p=${__vantorel_p#:}\n"
       "  __vantorel_p=${__vantorel_p%:}\n"
       "  if [ -n \"$__vantorel_p\" ]; then export LD_PRELOAD=\"$__vantorel_p\"; else unset LD_PRELOAD; fi\n"
       "  unset __vantorel_p\n"
       "}\n";
  s += sh_export(vantorel::fds_variable, o.fds) + "\n";
  // A marker not given is unset, not skipped, so that a value inherited or left by an earlier
  // evaluation does not outlive the options it came from.
  for (auto [name, value] : {std::pair{vantorel::pre_variable, &o.pre}, std::pair{vantorel::post_variable, &o.post}})
    s += value->has_value() ? sh_export(name, **value) + "\n" : std::string("unset ") + name + "\n";
  // Any setting but `always` clears the variable, for otherwise a forced session's children would
  // pass the forcing on to this one.
  s += o.color == color_when::always ? "export " + force + "=1\n" : "unset " + force + "\n";
  s += supervisor_comment;
  s += supervisor ? sh_export(vantorel::supervisor_variable, *supervisor) + "\n"
                  : std::string("unset ") + vantorel::supervisor_variable + "\n";
  s += "# Interactive shells leave their prompt and typed text alone; scripts are marked.\n";
  // Both lists are added to, so entries the user exported before stay in place.
  s += posix_list_add(vantorel::shells_variable, shells);
  s += posix_list_add(vantorel::ignored_binaries_variable, ignored);
  // A verify_asan_link_order the user has set is kept whatever its value. Otherwise the option is
  // added after a colon: detect_leaks=0 becomes detect_leaks=0:verify_asan_link_order=0.
  s += "# AddressSanitizer programs refuse to start behind a preloaded library without this.\n"
       "case ${ASAN_OPTIONS-} in *verify_asan_link_order=*) ;; "
       "*) export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" ;; esac\n";
  // The hook leaves the terminal alone where the library marks nothing.
  const std::string write_post =
      "  case \":${LD_PRELOAD-}:\" in\n"
      "    *:" + lib + ":*)\n"
      "      if [ -n \"${" + force + "-}\" ] || { [ -z \"${NO_COLOR-}\" ] && [ \"${TERM-}\" != dumb ]; }; then\n"
      "        printf " + post + " >&2\n"
      "      fi ;;\n"
      "  esac\n";
  // `write_post` looks at LD_PRELOAD each time the prompt comes, so vantorel_off silences the bash
  // and zsh hooks without removing them.
  s += prompt_hook(kind, o, write_post);
  // sh (dash, ksh, mksh, busybox) has no hook for a command not found.
  if (kind != shell_kind::sh)
    s += not_found_hook(kind, lib);
  // Comes last so that the function is defined and the variables are exported before the library
  // is loaded into a program this shell starts.
  s += enabled ? std::string("vantorel_on\n") : std::string(off_note);
  return s;
}

// fish's "Unknown command", marked as not_found_hook marks the other
// shells': fish's own handler (or the distribution's) is kept and runs
// between the markers.
std::string fish_not_found_hook(const std::string &lib, const std::string &force) {
  // `lib` comes quoted from fish_code. An older saved copy is erased first, as `functions --copy`
  // refuses a name already in use; when the current handler is this hook itself, the saved copy is
  // left alone. Whether to mark is decided once, before the handler runs, so the two markers are
  // written together or not at all. The command substitution captures standard output only, so
  // isatty still tests the shell's own standard error.
  std::string s;
  s += "# The shell's own \"Unknown command\", marked as a program's error is.\n"
       "function __vantorel_marks_stderr\n"
       "    contains -- " + lib + " (string split -- : \"$LD_PRELOAD\"); or return 1\n"
       "    contains -- 2 (string split -- , \"$" + std::string(vantorel::fds_variable) + "\"); or return 1\n"
       "    test -n \"$" + force + "\"; and return 0\n"
       "    test -z \"$NO_COLOR\"; and test \"$TERM\" != dumb; and isatty stderr\n"
       "end\n"
       "if functions -q fish_command_not_found\n"
       "    and not string match -q -- '*__vantorel_*' (functions fish_command_not_found)\n"
       "    functions -e __vantorel_saved_handler\n"
       "    functions --copy fish_command_not_found __vantorel_saved_handler\n"
       "end\n"
       "function fish_command_not_found\n"
       "    set -l __vantorel_marks (__vantorel_marks_stderr; and echo 1)\n"
       "    if test -n \"$__vantorel_marks\"\n"
       "        if set -q " + std::string(vantorel::pre_variable) + "\n"
       "            printf '%s' \"$" + std::string(vantorel::pre_variable) + "\" >&2\n"
       "        else\n"
       "            printf " + printf_format(vantorel::default_pre) + " >&2\n"
       "        end\n"
       "    end\n"
       "    if functions -q __vantorel_saved_handler\n"
       "        __vantorel_saved_handler $argv\n"
       "    else\n"
       "        printf 'fish: Unknown command: %s\\n' (string escape -- $argv[1]) >&2\n"
       "    end\n"
       "    if test -n \"$__vantorel_marks\"\n"
       "        if set -q " + std::string(vantorel::post_variable) + "\n"
       "            printf '%s' \"$" + std::string(vantorel::post_variable) + "\" >&2\n"
       "        else\n"
       "            printf " + printf_format(vantorel::default_post) + " >&2\n"
       "        end\n"
       "    end\n"
       "end\n";
  return s;
}

std::string fish_code(const std::string &library, const options &o,
                      const std::vector<std::string> &ignored, const std::vector<std::string> &shells,
                      bool enabled, const std::optional<std::string> &supervisor) {
  const std::string lib = fish_quote(library);
  const std::string force = vantorel::force_write_variable;
  const std::string post = printf_format(o.post.value_or(std::string(vantorel::default_post)));
  std::string s;
  s += "# vantorel: mark standard error of the programs started from this shell.\n";
  s += "# vantorel_off and vantorel_on switch it off and on again.\n";
  // fish holds LD_PRELOAD as one string, since only variables whose names end in PATH are split on
  // colons by themselves. Hence the explicit string split before the entries are compared.
  s += "function vantorel_on\n"
       "    if not contains -- " + lib + " (string split -- : \"$LD_PRELOAD\")\n"
       "        if test -n \"$LD_PRELOAD\"\n"
       "            set -gx LD_PRELOAD " + lib + ":\"$LD_PRELOAD\"\n"
       "        else\n"
       "            set -gx LD_PRELOAD " + lib + "\n"
       "        end\n"
       "    end\n"
       "end\n";
  // Rebuilds the list from the entries to keep, which drops repeated copies of the library and
  // empty entries in one pass. `set -q keep[1]` asks whether at least one is left; if not, the
  // variable is erased rather than exported empty.
  s += "function vantorel_off\n"
       "    set -l keep\n"
       "    for entry in (string split -- : \"$LD_PRELOAD\")\n"
       "        if test -n \"$entry\"; and test \"$entry\" != " + lib + "\n"
       "            set -a keep $entry\n"
       "        end\n"
       "    end\n"
       "    if set -q keep[1]\n"
       "        set -gx LD_PRELOAD (string join : -- $keep)\n"
       "    else\n"
       "        set -e LD_PRELOAD\n"
       "    end\n"
       "end\n";
  // The -g matters as much as the -x: without it, code evaluated inside a function could set a
  // variable that ends with that function.
  s += "set -gx " + std::string(vantorel::fds_variable) + " " + fish_quote(o.fds) + "\n";
  for (auto [name, value] : {std::pair{vantorel::pre_variable, &o.pre}, std::pair{vantorel::post_variable, &o.post}})
    s += value->has_value() ? "set -gx " + std::string(name) + " " + fish_quote(**value) + "\n"
                            : "set -e " + std::string(name) + "\n";
  s += o.color == color_when::always ? "set -gx " + force + " 1\n" : "set -e " + force + "\n";
  s += supervisor_comment;
  s += supervisor ? "set -gx " + std::string(vantorel::supervisor_variable) + " " + fish_quote(*supervisor) + "\n"
                  : "set -e " + std::string(vantorel::supervisor_variable) + "\n";
  s += "# Interactive shells leave their prompt and typed text alone; scripts are marked.\n";
  s += fish_list_add(vantorel::shells_variable, shells);
  s += fish_list_add(vantorel::ignored_binaries_variable, ignored);
  s += "# AddressSanitizer programs refuse to start behind a preloaded library without this.\n"
       "if not string match -q -- '*verify_asan_link_order=*' \"$ASAN_OPTIONS\"\n"
       "    if test -n \"$ASAN_OPTIONS\"\n"
       "        set -gx ASAN_OPTIONS \"$ASAN_OPTIONS:verify_asan_link_order=0\"\n"
       "    else\n"
       "        set -gx ASAN_OPTIONS verify_asan_link_order=0\n"
       "    end\n"
       "end\n";
  // fish keeps $status and $pipestatus across event handlers by itself; the
  // hook keeps $status also when called by hand.
  s += "# Before each prompt: end any marking a killed program left open.\n";
  // The status is stored on the first line, before contains and test replace it. Defining the
  // function again replaces the old one together with its event handler, so a second evaluation
  // does not end the marking twice per prompt.
  s += "function __vantorel_prompt --on-event fish_prompt\n"
       "    set -l __vantorel_status $status\n"
       "    if contains -- " + lib + " (string split -- : \"$LD_PRELOAD\")\n"
       "        if test -n \"$" + force + "\"; or begin; test -z \"$NO_COLOR\"; and test \"$TERM\" != dumb; end\n"
       "            printf " + post + " >&2\n"
       "        end\n"
       "    end\n"
       "    return $__vantorel_status\n"
       "end\n";
  s += fish_not_found_hook(lib, force);
  s += enabled ? std::string("vantorel_on\n") : std::string(off_note);
  return s;
}

}  // namespace

std::string shell_code(shell_kind kind, const std::string &library, const options &o,
                       const std::vector<std::string> &ignored, const std::vector<std::string> &shells,
                       bool enabled, const std::optional<std::string> &supervisor) {
  if (kind == shell_kind::fish)
    return fish_code(library, o, ignored, shells, enabled, supervisor);
  return posix_code(kind, library, o, ignored, shells, enabled, supervisor);
}

result<std::string> session_code(const options &o, const std::string &library, const env_lookup &getenv_,
                                 const std::optional<std::string> &supervisor) {
  using r = result<std::string>;
  const char *shell_env = getenv_("SHELL");
  // --shell wins over SHELL. A null SHELL becomes an empty name here, which the next test turns
  // into an error asking for --shell.
  std::string name = !o.shell.empty() ? o.shell : (shell_env != nullptr ? shell_env : "");
  if (name.empty())
    return r::fail("--shell: SHELL is not set; name the shell: --shell bash|zsh|fish|sh");
  auto kind = shell_kind_of(name);
  if (!kind)
    return r::fail(kind.error);
  // Resolved before any code is built: a bad entry fails the whole call with its own message, and
  // no partial code is returned.
  auto ignored = resolved_ignore_entries(o, getenv_);
  if (!ignored)
    return r::fail(ignored.error);
  // An unset PATH is passed on as an empty one. `shell_env` is handed over as looked up, and can
  // be null when --shell named the shell.
  const char *path = getenv_("PATH");
  return r::ok(shell_code(*kind.value, library, o, *ignored.value,
                          interactive_shells(shell_env, path != nullptr ? path : ""),
                          marking_enabled(o, getenv_), supervisor));
}

}  // namespace vantorel_cli
