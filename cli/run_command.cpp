#include "run_command.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exec_command.hpp"

namespace vantorel_cli {

namespace {

// The signals vantorel waits for: all but those it cannot block and those
// only its own faults raise.
sigset_t waited_signals() {
  sigset_t set;
  sigfillset(&set);
  for (int s : {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS})
    sigdelset(&set, s);
  return set;
}

// Stops this process with `signal` (blocked here, so raised pending and let
// through for the moment of the stop). A stop signal other than SIGSTOP is
// dropped by the kernel in an orphaned process group, where stopping would
// leave nobody to continue vantorel.
void stop_self(int signal) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::raise(signal);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::sigprocmask(SIG_BLOCK, &one, nullptr);
}

// Whether vantorel passes `info` on to the child `child`.
bool passed_on(const siginfo_t &info, pid_t child) {
  if (info.si_code == SI_KERNEL)  // the terminal's own, sent to the whole group
    return false;
  bool from_process = info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == SI_TKILL;
  return !(from_process && info.si_pid == child);
}

int ended(int status, const child_hooks &how) {
  if (WIFSIGNALED(status) && how.on_killed)
    how.on_killed(WTERMSIG(status));
  return status;
}

// Waits for `child` as run_command says, with the signals `waited` blocked.
int wait_for(pid_t child, const sigset_t &waited, const child_hooks &how) {
  for (;;) {
    siginfo_t info;
    if (::sigwaitinfo(&waited, &info) < 0)
      continue;  // EINTR: a stop and continue in between
    if (info.si_signo != SIGCHLD) {
      if (how.own_signal && how.own_signal(info))
        continue;
      if (passed_on(info, child))
        ::kill(child, info.si_signo);
      continue;
    }
    // SIGCHLD: one may stand for several changes.
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(child, &status, WNOHANG | WUNTRACED | WCONTINUED)) > 0) {
      if (WIFSTOPPED(status)) {
        stop_self(WSTOPSIG(status));
        continue;
      }
      if (WIFCONTINUED(status))
        continue;
      return ended(status, how);
    }
    if (r < 0 && errno == ECHILD)  // reaped behind vantorel's back: its end is unknown
      return 125 << 8;
    if (how.reap_orphans)
      while ((r = ::waitpid(-1, &status, WNOHANG)) > 0)
        if (r == child)
          return ended(status, how);
  }
}

}  // namespace

int run_command(const std::vector<std::string> &command, const child_hooks &how) {
  sigset_t waited = waited_signals(), old_mask;
  ::sigprocmask(SIG_BLOCK, &waited, &old_mask);
  // An ignored SIGCHLD would reap the child before vantorel sees it end.
  struct sigaction dfl {}, old_chld {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, &old_chld);

  // With nothing to set up, the child only execs: vfork spares the copy
  // of vantorel's page tables that fork makes (a third of the waiting
  // parent's cost). The plan is made here, so that the child makes system
  // calls only; it reports its failure through this frame, which it
  // shares until it ends.
  const bool only_exec = !how.setup;
  exec_plan plan(command);
  volatile int exec_error = 0;
  pid_t child;
  if (only_exec) {
    // NOLINTBEGIN(clang-analyzer-unix.Vfork): the child restores its signal
    // state and execs through the plan, system calls only, and writes
    // nothing but exec_error, which this frame reads once it has ended
    child = ::vfork();
    if (child == 0) {
      ::sigaction(SIGCHLD, &old_chld, nullptr);
      ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
      exec_error = plan.run();
      ::_exit(exec_failure_status(exec_error));
    }
    // NOLINTEND(clang-analyzer-unix.Vfork)
    if (child > 0 && exec_error != 0)
      report_exec_failure(command.front(), exec_error);
  } else {
    child = ::fork();
  }
  if (child < 0) {
    int err = errno;
    ::sigaction(SIGCHLD, &old_chld, nullptr);
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    errno = err;
    return -1;
  }
  if (child == 0) {
    ::sigaction(SIGCHLD, &old_chld, nullptr);
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    if (how.setup) {
      std::string problem = how.setup();
      if (!problem.empty()) {
        std::fprintf(stderr, "vantorel: %s\n", problem.c_str());
        std::fflush(stderr);
        ::_exit(125);
      }
    }
    int err = plan.run();
    int status = report_exec_failure(command.front(), err);
    std::fflush(stderr);
    ::_exit(status);
  }
  if (how.started)
    how.started(child);
  return wait_for(child, waited, how);
}

void write_raw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    long n = ::syscall(SYS_write, fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void end_as(int status) {
  std::fflush(nullptr);
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    // A core limit of 1 stops both a core file and a core pipe for this
    // process; COMMAND's own dump is already written.
    struct rlimit one = {1, 1};
    ::setrlimit(RLIMIT_CORE, &one);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(signal, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::raise(signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + signal);  // a signal whose default action is not to end
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
}

}  // namespace vantorel_cli
