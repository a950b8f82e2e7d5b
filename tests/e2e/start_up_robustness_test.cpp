// The start-up never hangs, spins or crashes, whatever meets it while it
// runs: a signal handler that leaves it with siglongjmp, a PID 1 child forked
// in a PID namespace of its own, a real-time thread on the same CPU, a
// clone(CLONE_VM) child. probes/start_up_robustness.c holds the start-up
// until the meeting has happened, so every run has it.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

struct meeting {
  std::string name;                 // the test's name: what meets the start-up
  std::vector<std::string> args;    // the probe's mode and arguments
  std::vector<std::string> lines;   // lines its report must hold
  std::string unsupported;          // a report starting so: the machine cannot have it
  std::string lacking;              // what the machine then lacks, for the skip
  int timeout_seconds = 30;
};

bool has_line(const std::string &report, const std::string &line) {
  std::istringstream in(report);
  for (std::string l; std::getline(in, l);)
    if (l == line)
      return true;
  return false;
}

void PrintTo(const meeting &m, std::ostream *out) { *out << m.name; }

class start_up_robustness : public ::testing::TestWithParam<meeting> {};

TEST_P(start_up_robustness, start_up_neither_hangs_nor_crashes_when_met_by) {
  const meeting &m = GetParam();
  probe_options opt;
  opt.fds = {{2, channel::pipe}};
  opt.env = {start_up_hold_env};
  opt.timeout_seconds = m.timeout_seconds;
  probe_result r = run_probe(probe_path("start_up_robustness", "o0"), m.args, opt);
  if (!m.unsupported.empty() && r.report.starts_with(m.unsupported))
    VANTOREL_SKIP_UNAVAILABLE(m.lacking << ": " << r.report);
  EXPECT_EQ(r.exit_code, 0) << r;
  for (const std::string &line : m.lines)
    EXPECT_TRUE(has_line(r.report, line)) << "no line \"" << line << "\" in\n" << r;
}

const meeting meetings[] = {
    // A handler that leaves the first write with siglongjmp, for a signal
    // that came while the start-up ran: another thread then writes and
    // closes, and must get through.
    {.name = "siglongjmp_out_of_the_start_up", .args = {"longjmp"}, .lines = {"raced=1", "other=done"}},
    // A PID 1 that forks a PID 1 child in a new PID namespace while one of
    // its threads runs the start-up: the child's thread id is 1, as may be
    // the thread that began the start-up. The child's own write must get
    // through.
    {.name = "pid_1_child_forked_while_the_main_thread_runs_the_start_up",
     .args = {"pidns", "main"},
     .lines = {"raced=1 pid=1", "child=done"},
     .unsupported = "pidns unsupported",
     .lacking = "user and PID namespaces"},
    {.name = "pid_1_child_forked_while_another_thread_runs_the_start_up",
     .args = {"pidns", "thread"},
     .lines = {"raced=1 pid=1", "child=done"},
     .unsupported = "pidns unsupported",
     .lacking = "user and PID namespaces"},
    // A SCHED_FIFO thread that arrives while the start-up runs on a normal
    // thread of the same CPU sleeps (gives up the CPU) rather than spin, or
    // the thread that runs the start-up would never get on.
    {.name = "real_time_thread_waits_without_spinning",
     .args = {"fifo"},
     .lines = {"raced=1 waiter=slept"},
     .unsupported = "fifo unsupported",
     .lacking = "SCHED_FIFO threads",
     .timeout_seconds = 60},
    // A clone(CLONE_VM) child and its parent in their first dup2 at once
    // (the parent's inside the start-up), in fresh processes one after the
    // other: none may crash or hang. (The fault this guards against showed
    // in about one run of 100.)
    {.name = "clone_vm_child_and_parent_at_once",
     .args = {"clonevm", "1000"},
     .lines = {"runs=1000 met=1000 crashed=0"},
     .timeout_seconds = 200},
    // The same with the child's first call a write, while the parent's
    // start-up fills the slots (it used to hang in the dynamic linker's
    // lock in a few runs of 25).
    {.name = "clone_vm_child_writing_during_the_parents_start_up",
     .args = {"clonevm-write", "200"},
     .lines = {"runs=200 met=200 crashed=0"},
     .timeout_seconds = 200},
};

INSTANTIATE_TEST_SUITE_P(meetings, start_up_robustness, ::testing::ValuesIn(meetings),
                         [](const auto &info) { return info.param.name; });

}  // namespace
