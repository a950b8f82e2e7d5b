// A signal handler writing to tracked descriptor 2 while the thread it
// interrupted is inside a marked call or inside the start-up, with
// probes/signals.c. Nothing hangs (the harness timeout catches a
// deadlock), every "H\n" of the handler appears, and each of the main
// thread's calls keeps its one pair. A handler run inside a marked call is
// nested on that thread and gets no pair of its own; a run between calls
// gets one.
#include "harness.hpp"

#include <gtest/gtest.h>


#include <cstdio>
#include <string>
#include <vector>

namespace {

probe_options signal_options(std::vector<std::string> extra_env = {}) {
  probe_options opt;
  opt.env = {"VANTOREL_FDS=2,", "VANTOREL_PRE=<", "VANTOREL_POST=>", "VANTOREL_FORCE_WRITE=1"};
  opt.env.insert(opt.env.end(), extra_env.begin(), extra_env.end());
  opt.fds = {{2, channel::pipe}};
  opt.timeout_seconds = 60;
  return opt;
}

struct signal_report {
  int calls = -1, handlers = -1, failures = -1;
};

signal_report parse(const std::string &report) {
  signal_report r;
  std::sscanf(report.c_str(), "calls=%d handlers=%d failures=%d", &r.calls, &r.handlers,
              &r.failures);
  return r;
}

// The main thread's lines as probes/signals.c writes them.
std::string main_lines(int calls) {
  std::string out = "<first\n>";
  const char *kind[] = {"w", "s", "f"};
  for (int k = 0; k < calls; ++k)
    out += std::string("<") + kind[k % 3] + " " + std::to_string(k) + "\n>";
  return out;
}

// Takes every handler line "H\n" out of `raw` (and counts them), then every
// pair left empty by that, which is a handler run between two calls, or one
// that came after the outer call's last marker test.
std::string without_handler_output(std::string raw, int &handler_lines) {
  handler_lines = 0;
  for (std::size_t at; (at = raw.find("H\n")) != std::string::npos; ++handler_lines)
    raw.erase(at, 2);
  for (std::size_t at; (at = raw.find("<>")) != std::string::npos;)
    raw.erase(at, 2);
  return raw;
}

class signals : public ::testing::TestWithParam<std::string_view> {};

// The handler surely runs inside fprintf, between its pre marker and its
// text: its line is nested and unmarked, the outer call keeps its pair.
TEST_P(signals, handler_inside_a_marked_call_is_nested) {
  probe_result r = run_probe(probe_path("signals", GetParam()), {"specifier"}, signal_options());
  ASSERT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.report, "calls=1 handlers=1 failures=0\n") << r;
  EXPECT_EQ(r.pipes[2], "<H\na-b\n>") << r;
}

// A timer interrupts the main thread anywhere in its marked calls, after
// the start-up. Delivering a signal to a 32-bit program can take a kernel
// longer than 20 us (here a 32-bit loop of 100,000 writes under a 20 us
// timer takes 30 s instead of 0.05), which would leave it no time between
// handlers; there the timer fires every 100 us.
TEST_P(signals, timer_interrupting_marked_calls) {
  const std::string period = test_abi() == "i386" ? "100" : "20";
  probe_result r =
      run_probe(probe_path("signals", GetParam()), {"timer", "3000", period}, signal_options());
  ASSERT_EQ(r.exit_code, 0) << r;
  signal_report rep = parse(r.report);
  ASSERT_EQ(rep.failures, 0) << r;
  ASSERT_GE(rep.calls, 3000) << r;
  ASSERT_GE(rep.handlers, 20) << r;
  int handler_lines;
  std::string rest = without_handler_output(r.pipes[2], handler_lines);
  EXPECT_EQ(handler_lines, rep.handlers);
  EXPECT_TRUE(rest == main_lines(rep.calls)) << "after the handler lines are taken out: "
                                                    << escaped(rest.substr(0, 400));
}

// The main thread's first call runs a slow start-up (a descriptor list of
// 20,000 items above 255, each compared with those before it), held until
// a signal of a second thread (every 50 us from then on) is pending: the
// handler runs inside the first call, and its calls must neither wait for
// the start-up they interrupted nor disturb it.
// Left out of the ThreadSanitizer preset: ThreadSanitizer holds a signal
// back until the thread next enters an intercepted function, here mostly
// the probe's first write, so the handler's write is then the process's
// first and looks up the next write (dlsym) inside the handler, which it
// reports as a signal-unsafe call.
TEST_P(signals, handler_interrupting_the_start_up) {
  std::string fds = "VANTOREL_FDS=2,";
  for (int fd = 256; fds.size() < 120000; ++fd)
    fds += std::to_string(fd) + ",";
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    probe_result r = run_probe(probe_path("signals", GetParam()), {"startup", "200"},
                               signal_options({fds, start_up_hold_env}));
    ASSERT_EQ(r.exit_code, 0) << r.exit_code << (r.timed_out ? " (timed out)" : "");
    signal_report rep = parse(r.report);
    ASSERT_EQ(rep.failures, 0) << r.report;
    ASSERT_EQ(rep.calls, 200) << r.report;
    int handler_lines;
    std::string rest = without_handler_output(r.pipes[2], handler_lines);
    EXPECT_EQ(handler_lines, rep.handlers);
    EXPECT_TRUE(rest == main_lines(200)) << "after the handler lines are taken out: "
                                               << escaped(rest.substr(0, 400));
    int during = 0;
    std::size_t at = r.report.find("during the first call=");
    ASSERT_NE(at, std::string::npos) << r.report;
    std::sscanf(r.report.c_str() + at, "during the first call=%d", &during);
    EXPECT_GT(during, 0) << r.report;
  }
}

INSTANTIATE_TEST_SUITE_P(all, signals, ::testing::ValuesIn(probe_variants), variant_name{});

}  // namespace
