// Running COMMAND as a child of vantorel, for when vantorel has something to
// do after COMMAND has ended (writing the post string to a terminal that
// COMMAND left marked when it was killed), and ending the way COMMAND ended.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <csignal>

#include <sys/types.h>

namespace vantorel_cli {

// What the child does between fork and exec. Returns an empty string, or the
// one-line reason it cannot go on (the child then exits 125 with
// "vantorel: REASON").
using child_setup = std::function<std::string()>;

// What vantorel does around COMMAND's process: in the child before the
// exec, and after COMMAND was killed.
struct child_hooks {
  child_setup setup;                          // may be empty
  std::function<void(pid_t child)> started;   // in vantorel, once forked; may be empty
  std::function<void(int signal)> on_killed;  // COMMAND died of `signal`; may be empty
  bool reap_orphans = false;                  // reap every child, as the init of a PID namespace must
  // A signal vantorel waits for that is its own, not COMMAND's: true when
  // it was (and is not passed on). May be empty.
  std::function<bool(const siginfo_t &info)> own_signal;
};

// Forks (vfork when there is nothing to set up). The child gets the signal mask and SIGCHLD disposition vantorel
// started with, runs `how.setup`, and execs COMMAND as exec_command does
// (exit 127 not found, 126 not runnable, with the message on stderr). The
// parent waits for it:
//   - every signal sent to vantorel by a process (kill, sigqueue, tgkill) is
//     passed on to COMMAND; signals the kernel generates for the terminal's
//     foreground group (Ctrl-C, Ctrl-\, Ctrl-Z, window size, hang-up) reach
//     COMMAND by themselves and are not sent twice; signals COMMAND itself
//     sends to vantorel are not sent back;
//   - when COMMAND stops, vantorel stops with the same signal, so the shell
//     sees the job stopped, and a SIGCONT that continues vantorel is passed
//     on as any other;
//   - with `how.reap_orphans`, every other child (an orphan handed to
//     vantorel as PID 1) is reaped when it ends;
// and returns COMMAND's wait status, after calling `how.on_killed` when it
// died of a signal. -1 with errno set when fork fails.
int run_command(const std::vector<std::string> &command, const child_hooks &how);

// Writes all of `bytes` to `fd` with the system call itself, past a copy of
// the library that may be preloaded into vantorel (which would mark it).
// Errors are ignored: the terminal may be gone.
void write_raw(int fd, std::string_view bytes);

// Ends this process as a process with wait status `status` ended: exit with
// its status, or die of its signal with the default action. No core file is
// written for vantorel itself, so that one COMMAND wrote is not replaced.
[[noreturn]] void end_as(int status);

}  // namespace vantorel_cli
