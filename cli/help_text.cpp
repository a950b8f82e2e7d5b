// The --help text.
#include "options.hpp"

namespace vantorel_cli {

// Returns the usage text as one fixed string, with nothing computed or filled in. The raw literal
// keeps backslashes as typed, so \e and \033 appear as the user must write them. Its "help"
// delimiter is needed because the text itself contains a parenthesis followed by a quote, as in
// the eval example, which would end a plain raw string early. Defaults, option names and exit
// statuses are written out by hand, so a change in behaviour has to be repeated here; 127 and 126,
// for instance, mirror exec_failure_status. The text begins directly with "Usage" and ends with a
// newline.
std::string help_text() {
  return R"help(Usage: vantorel [OPTIONS] [--] COMMAND [ARG...]
       vantorel [OPTIONS] --print-env [COMMAND [ARG...]]
       vantorel [OPTIONS] --check COMMAND [ARG...]
       vantorel [OPTIONS] --shell [bash|zsh|fish|sh]

Run COMMAND with libvantorel preloaded, so that what it writes to standard
error (or the descriptors chosen with --fds) is marked, red by default, on a
terminal. When a descriptor to mark is a terminal, vantorel runs COMMAND as
its child and waits: it passes on the signals sent to it, stops and goes on
with COMMAND, resets the terminal if COMMAND is killed, and ends as COMMAND
ended (its exit status, or its signal). Otherwise, and with --exec, vantorel
replaces itself with COMMAND. The library goes in front of an existing
LD_PRELOAD, which is kept, and is never added twice.

Options:
  -d, --fds LIST        descriptors to mark, e.g. 2 or 1,2 (default: 2)
      --color=WHEN      auto (or tty, if-tty): mark terminals only (default);
      --colour=WHEN     always (yes, force): mark pipes and files too; never
                        (no, none): run COMMAND without the library (also
                        taken out of an inherited LD_PRELOAD). --color alone
                        means always
  -s, --style STYLE     the look of marked text, items separated by commas
                        (bold,yellow); repeated, the items add up. Colours:
                        black, red, green, yellow, blue, magenta, cyan,
                        white, each also bright-COLOUR, and as background
                        on-COLOUR or bg-COLOUR (on-bright-COLOUR); bold, dim,
                        italic, underline, reverse; or raw SGR numbers 0-255
                        separated by ';' (1;33, 38;5;208); default red
      --pre TEXT        text written before each marked write (instead of
                        --style: giving both is an error)
      --post TEXT       text written after each marked write (default \e[0m;
                        a warning if it resets nothing)
                        TEXT may hold \e, \033 (octal), \xHH, \n, \t, \r,
                        \a and \\
  -i, --ignore PROGRAM  mark nothing in PROGRAM (repeatable); a bare name is
                        looked up along PATH; every entry is made an absolute
                        path with all symbolic links resolved. The programs
                        PROGRAM starts are still marked: gcc's diagnostics
                        come from cc1, -i "$(gcc -print-prog-name=cc1)"
      --print-env       print the environment assignments, shell-quoted,
                        instead of running anything; with COMMAND, also the
                        command line, so the output runs the same in sh
      --check           say, without running COMMAND, whether its output
                        would be marked, partly marked (and which part not),
                        not marked (why, and what to do: a command line runs
                        as printed) or depends on what a script runs; in a
                        session for COMMAND run there, else (and with
                        --fds, --color, --ignore, --supervise) for vantorel
                        COMMAND; the first line says which. From the file:
                        not found; sudo, su, doas, pkexec, run0 (they clean
                        the environment); a script (judged by its
                        interpreter, env resolved, and by the program its
                        last command execs when it names it); 32-bit or
                        another architecture; set-user-ID, set-group-ID or
                        file capabilities; Go (partly with cgo) and
                        statically linked (supervised, and what that costs);
                        not linked against libc.so.6; AddressSanitizer; on
                        the ignore list (gcc's diagnostics come from cc1);
                        marking switched off; the descriptors not terminals
                        now; output functions the library does not replace
                        (writev, dprintf, wide characters); an interactive
                        shell in VANTOREL_SHELLS (partly)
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
                        sh: the post text in front of PS1); the shell's own
                        "command not found" is written marked (its hook, a
                        handler of the user's kept). vantorel_off and
                        vantorel_on switch marking off and on in the session.
      --exec            replace vantorel with COMMAND also on a terminal
      --supervise=WHEN  auto: run programs the library cannot reach (static,
                        Go, static musl, static i386) supervised: a separate
                        process marks their writes (default); always: any
                        program; never: only ever preload the library
  -v, --verbose         say on standard error which configuration file is
                        read and which library is preloaded with which
                        settings, each with where it came from, or that
                        COMMAND runs supervised
  -q, --quiet           no warnings (a program that will not be marked, a
                        post text that resets nothing)
  -h, --help            show this help and exit
      --version         show the version and exit

NO_COLOR (set and not empty) or TERM=dumb turn marking off, unless
--color=always is given (the library itself marks nothing then unless
VANTOREL_FORCE_WRITE is set, which --color=always sets).

Configuration file:
  $VANTOREL_CONFIG if set (empty: none), else $XDG_CONFIG_HOME/vantorel/config
  or ~/.config/vantorel/config: one option per line as on the command line
  (--style=bold,red, --ignore less, --fds=2), # starts a comment. Only
  --fds, --style, --pre, --post, --color, --ignore, --supervise, --quiet and
  --verbose.
  The command line wins; its --style, --pre or --post replace all three
  from the file; --ignore entries of both count. --print-env and -v say
  where each setting came from.

Environment:
  VANTOREL_LIBRARY      absolute path of the library to preload instead of the
                        one next to vantorel (build tree) or in its installed
                        place relative to vantorel
  Set for COMMAND: LD_PRELOAD, VANTOREL_FDS (e.g. "1,2,": each descriptor
  followed by a comma), VANTOREL_PRE and VANTOREL_POST (only with --style,
  --pre, --post; otherwise removed, so the library's red and reset apply),
  VANTOREL_FORCE_WRITE (with --color=always; otherwise removed),
  VANTOREL_SHELLS (every shell of the system added to an inherited list
  where an interactive shell may start: standard input a terminal, COMMAND
  a shell, tmux, screen, script or a terminal emulator),
  ASAN_OPTIONS (verify_asan_link_order=0 added unless it is set),
  VANTOREL_IGNORED_BINARIES (comma-separated resolved paths; --ignore
  entries are added to an inherited list).

Exit status:
  COMMAND's own; 127 if COMMAND is not found; 126 if it is found but cannot
  be run; 125 if vantorel itself fails (usage error, library missing).
  With --check: 0 if the output would be marked, 2 if partly, 3 if it
  depends on what a script runs, 1 if not, 125 on usage errors.
)help";
}

}  // namespace vantorel_cli
