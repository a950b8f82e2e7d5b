// Replacing vantorel with COMMAND.
#pragma once

#include <string>
#include <vector>

namespace vantorel_cli {

// COMMAND's candidates along PATH and its argument vectors, all made when
// the plan is, so that running it makes system calls only: it is safe in a
// vforked child, which shares vantorel's memory until it execs.
class exec_plan {
 public:
  explicit exec_plan(const std::vector<std::string> &command);

  // Execs the first candidate the kernel runs, as exec_command says.
  // Returns only on failure, with the errno to report.
  int run() noexcept;

 private:
  bool searched_ = false;  // the name had no slash: candidates along PATH
  std::vector<std::string> paths_;
  std::vector<char *> argv_;
  std::vector<char *> sh_argv_;  // /bin/sh, the candidate, the arguments
};

// Searches PATH as execvp does (a name with a slash is used as it is; a file
// the kernel cannot run is handed to /bin/sh) and execs COMMAND with the
// current environment. The execve system call is made directly, not through
// the C library: vantorel may itself run with the library preloaded (in a
// marked shell session), and the library's exec functions would hand on
// vantorel's own descriptor list instead of the one just set up. Returns
// only on failure, with the errno to report (EACCES when some candidate was
// found but could not be run).
int exec_command(const std::vector<std::string> &command);

// Says on stderr that COMMAND `name` could not be run (errno `err` from
// exec_command) and returns the exit status for it: 127 not found, 126
// found but not runnable.
int report_exec_failure(const std::string &name, int err);

// The exit status report_exec_failure gives for `err`, without a word.
int exec_failure_status(int err);

// --exec-supervised FILE ARGV0 ARGS...: execs `file` with `argv` (ARGV0
// ARGS..., null-ended) and the environment as they are, through the C
// library's execv, so that the library preloaded here (the one that spawned
// this in a program's place) supervises the program in its exec. Returns
// only on failure, having said "vantorel: FILE: REASON": 126 when the file
// cannot be run (EACCES, ENOEXEC), as shells give, else 127.
int exec_supervised(const char *file, char *const argv[]);

}  // namespace vantorel_cli
