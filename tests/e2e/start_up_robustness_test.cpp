// The start-up never hangs, spins or crashes, whatever meets it while it
// runs: a signal handler that leaves it with siglongjmp, a PID 1 child forked
// in a PID namespace of its own, a real-time thread on the same CPU, a
// clone(CLONE_VM) child. probes/start_up_robustness.c slows the start-up
// with a long list and makes the meeting happen; each run reports whether it
// did, and only runs where it did count.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string probe(std::string_view variant = "o0") { return probe_path("start_up_robustness", variant); }

probe_result run(const std::vector<std::string> &args, int timeout_seconds = 30) {
  probe_options opt;
  opt.fds = {{2, channel::pipe}};
  opt.timeout_seconds = timeout_seconds;
  return run_probe(probe(), args, opt);
}

bool has_line(const probe_result &r, const std::string &line) {
  std::istringstream in(r.report);
  for (std::string l; std::getline(in, l);)
    if (l == line)
      return true;
  return false;
}

// Delays of the meeting after the start-up begins, in microseconds: the
// start-up with 100,000 items takes milliseconds, so most of these fall
// inside it.
const std::vector<std::string> delays = {"500", "1000", "2000", "4000", "8000"};

// A handler that leaves the first write with siglongjmp while the start-up
// runs: another thread then writes and closes, and must get through.
TEST(start_up_robustness, siglongjmp_out_of_the_start_up) {
  int raced = 0;
  for (const std::string &delay : delays) {
    SCOPED_TRACE("delay " + delay + " us");
    probe_result r = run({"longjmp", "100000", delay});
    EXPECT_EQ(r.exit_code, 0) << r;
    if (!has_line(r, "raced=1"))
      continue;
    ++raced;
    EXPECT_TRUE(has_line(r, "other=done")) << r;
  }
  if (raced == 0)
    GTEST_SKIP() << "no run left the first write while it ran";
}

// A PID 1 that forks a PID 1 child in a new PID namespace while one of its
// threads runs the start-up: the child's thread id is 1, as may be the
// thread that began the start-up. The child's own write must get through.
TEST(start_up_robustness, pid_1_child_of_a_pid_1) {
  int raced = 0;
  for (const std::string owner : {"main", "thread"}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      SCOPED_TRACE("start-up on the " + owner + " thread");
      probe_result r = run({"pidns", "100000", owner});
      if (r.report.starts_with("pidns unsupported"))
        GTEST_SKIP() << "no user and PID namespaces here: " << r.report;
      EXPECT_EQ(r.exit_code, 0) << r;
      // A child that hung reported nothing: it met the start-up.
      if (has_line(r, "raced=0 pid=1"))
        continue;
      ++raced;
      EXPECT_TRUE(has_line(r, "child=done")) << r;
    }
  }
  if (raced == 0)
    GTEST_SKIP() << "no child was forked while the start-up ran";
}

// A SCHED_FIFO thread that arrives while the start-up runs on a normal
// thread of the same CPU: it must sleep (give up the CPU at least once)
// rather than spin, or the thread that runs the start-up never gets on.
TEST(start_up_robustness, real_time_thread_waits_without_spinning) {
  int raced = 0;
  for (const std::string &delay : delays) {
    SCOPED_TRACE("delay " + delay + " us");
    probe_result r = run({"fifo", "100000", delay}, 60);
    if (r.report.starts_with("fifo unsupported"))
      GTEST_SKIP() << "no SCHED_FIFO thread here: " << r.report;
    EXPECT_EQ(r.exit_code, 0) << r;
    if (r.report.find("raced=1") == std::string::npos)
      continue;
    ++raced;
    EXPECT_EQ(r.report.find("voluntary=0"), std::string::npos) << r;
  }
  if (raced == 0)
    GTEST_SKIP() << "the real-time thread never arrived while the start-up ran";
}

// A clone(CLONE_VM) child and its parent in their first dup2 at once, in
// fresh processes one after the other: none may crash or hang. (The fault
// this guards against showed in about one run of 100.)
TEST(start_up_robustness, clone_vm_child_and_parent_at_once) {
  probe_result r = run({"clonevm", "3000", "1000"}, 200);
  EXPECT_EQ(r.exit_code, 0) << r;
  std::istringstream in(r.report);
  int runs = -1, overlapped = -1, crashed = -1;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("runs="))
      ASSERT_EQ(std::sscanf(line.c_str(), "runs=%d overlapped=%d crashed=%d", &runs, &overlapped, &crashed), 3)
          << r;
  EXPECT_EQ(runs, 1000) << r;
  EXPECT_EQ(crashed, 0) << r;
  RecordProperty("overlapped", overlapped);
  if (overlapped == 0)
    GTEST_SKIP() << "child and parent never met in the start-up";
}

}  // namespace
