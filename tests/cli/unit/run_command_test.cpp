// run_command and end_as called directly, each in a child of the test so
// that the signal mask they leave does not stay with the test process: the
// set-up runs in COMMAND's process before the exec, a failed set-up or exec
// ends COMMAND's process with vantorel's codes, the killed callback sees the
// signal, and end_as ends as the status says.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run_command.hpp"
#include "temp_dir.hpp"

using namespace vantorel_cli;

namespace {

// `body` run in a child process with standard error going to `err_file`;
// the child's wait status.
int in_child(const std::function<int()> &body, const std::string &err_file = "/dev/null") {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::_exit(body());
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  return status;
}

std::string read_all(const std::string &path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(run_command, setup_runs_in_the_child_before_the_exec) {
  int status = in_child([] {
    child_hooks how;
    how.setup = [] {
      ::setenv("SET_UP_IN_CHILD", "yes", 1);
      return std::string();
    };
    int s = run_command({"/bin/sh", "-c", "[ \"$SET_UP_IN_CHILD\" = yes ] && exit 7; exit 1"}, how);
    if (std::getenv("SET_UP_IN_CHILD") != nullptr)
      return 8;  // ran in vantorel's own process
    return WIFEXITED(s) ? WEXITSTATUS(s) : 100;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(run_command, a_failed_setup_or_exec_ends_the_child_with_vantorels_codes) {
  temp_dir t;
  struct row {
    std::vector<std::string> command;
    std::optional<std::string> problem;  // what the set-up says; empty: it succeeds; none: no set-up
    int exit_code;
    std::string message;
  };
  const std::string not_found = "vantorel: cannot run '/nonexistent/program': No such file or directory\n";
  const std::string denied = "vantorel: cannot run '" + t.path() + "': Permission denied\n";
  const row rows[] = {
      {{"/bin/true"}, "cannot install the filter", 125, "vantorel: cannot install the filter\n"},
      {{"/nonexistent/program"}, "", 127, not_found},
      {{t.path()}, "", 126, denied},
      // Without a set-up the child is vforked and only execs; vantorel says
      // what went wrong.
      {{"/nonexistent/program"}, std::nullopt, 127, not_found},
      {{t.path()}, std::nullopt, 126, denied},
      {{"no-such-program-along-path"}, std::nullopt, 127,
       "vantorel: cannot run 'no-such-program-along-path': No such file or directory\n"},
      {{"/bin/sh", "-c", "exit 3"}, std::nullopt, 3, ""},
  };
  for (const row &r : rows) {
    std::string err = t / "stderr";
    int status = in_child(
        [&] {
          child_hooks how;
          if (r.problem)
            how.setup = [&] { return *r.problem; };
          int s = run_command(r.command, how);
          return WIFEXITED(s) ? WEXITSTATUS(s) : 100;
        },
        err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), r.exit_code) << r.command.front();
    EXPECT_EQ(read_all(err), r.message);
  }
}

TEST(run_command, the_killed_callback_sees_the_signal) {
  int status = in_child([] {
    int seen = 0;
    child_hooks how;
    how.on_killed = [&](int signal) { seen = signal; };
    int s = run_command({"/bin/sh", "-c", "kill -USR2 $$"}, how);
    return WIFSIGNALED(s) && WTERMSIG(s) == SIGUSR2 && seen == SIGUSR2 ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // An ordinary exit calls nothing.
  status = in_child([] {
    bool called = false;
    child_hooks how;
    how.on_killed = [&](int) { called = true; };
    int s = run_command({"/bin/sh", "-c", "exit 4"}, how);
    return !called && WIFEXITED(s) ? WEXITSTATUS(s) : 100;
  });
  EXPECT_EQ(WEXITSTATUS(status), 4);
}

TEST(end_as, ends_as_the_status_says) {
  struct row {
    int status;  // as waitpid gives it
    bool signalled;
    int code;  // exit status or signal
  };
  const row rows[] = {
      {0, false, 0},
      {3 << 8, false, 3},
      {SIGTERM, true, SIGTERM},
      {SIGINT, true, SIGINT},
      {SIGKILL, true, SIGKILL},
      {SIGSEGV | 0x80, true, SIGSEGV},  // COMMAND dumped core
  };
  // Core files would be written here, as far as the hard limit allows: a
  // plain SIGSEGV shows whether one is (the premise of the core check).
  temp_dir t;
  auto allow_cores = [&] {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_CORE, &limit);
    return ::chdir(t.path().c_str()) == 0;
  };
  int plain = in_child([&] {
    allow_cores();
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
    return 0;
  });
  bool cores_written = WIFSIGNALED(plain) && WCOREDUMP(plain);
  for (const row &r : rows) {
    int status = in_child([&]() -> int {
      allow_cores();
      // Blocked and ignored as they may be in vantorel: end_as still dies.
      sigset_t all;
      sigfillset(&all);
      ::sigprocmask(SIG_BLOCK, &all, nullptr);
      ::signal(SIGINT, SIG_IGN);
      end_as(r.status);
    });
    EXPECT_EQ(WIFSIGNALED(status), r.signalled) << r.status;
    EXPECT_EQ(r.signalled ? WTERMSIG(status) : WEXITSTATUS(status), r.code) << r.status;
    // vantorel writes no core of its own over COMMAND's.
    EXPECT_FALSE(WCOREDUMP(status)) << r.status;
  }
  if (!cores_written)
    std::cout << "note: no core file is written here (core limit or pattern), so the check that "
                 "end_as writes none could not fail\n";
}

}  // namespace
