// A descriptor replaced under a tracked number: dup2, dup3 and close_range
// untrack it before the kernel changes it, so that nothing written to the
// new file at that moment is marked, and give the tracking back when the
// call fails; a terminal reopened over itself stays marked.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string probe() { return probe_path("descriptor_replacement", "o0"); }

// The call_hook library after ours writes "<in>" to the new file between
// the kernel's change and the call's return, as another thread could.
TEST(descriptor_replacement, output_at_the_moment_of_the_change_is_not_marked) {
  const std::string hook = probe_dir() + "/libvantorel_call_hook.so";
  for (const std::string call : {"dup2", "dup3", "close_range"}) {
    SCOPED_TRACE(call);
    scratch_dir dir;
    probe_options opt;
    opt.preload = false;
    opt.env = {"LD_PRELOAD=" + library_path() + ":" + hook, "VANTOREL_FDS=2,", "VANTOREL_FORCE_WRITE=1"};
    opt.fds = {{2, channel::pipe}};
    probe_result r = run_probe(probe(), {"window", call, dir.file("data")}, opt);
    EXPECT_EQ(r.report, call + (call == "close_range" ? "=0\n" : "=2\n")) << r;
    EXPECT_EQ(read_file(dir.file("data")), "<in><after>") << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

// A call that fails changed no descriptor: what it untracked first is
// tracked again.
TEST(descriptor_replacement, a_failed_call_leaves_the_tracking_as_it_was) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"dup2", "dup2=-1 EBADF\n"}, {"dup3", "dup3=-1 EBADF\n"}, {"close_range", "close_range=-1 EINVAL\n"}};
  for (const auto &[call, report] : rows) {
    SCOPED_TRACE(call);
    probe_options opt;
    opt.env = {"VANTOREL_FDS=2,", "VANTOREL_FORCE_WRITE=1"};
    opt.fds = {{2, channel::pipe}};
    probe_result r = run_probe(probe(), {"failing", call}, opt);
    EXPECT_EQ(r.report, report) << r;
    EXPECT_EQ(r.pipes[2], marked(call == "close_range" ? "<7>" : "<2>")) << r;
  }
}

// libuv's way with a terminal: the terminal's path opened anew and put over
// the descriptor. Over the tracked 2 both stay marked; over the untracked 1
// both stay unmarked.
TEST(descriptor_replacement, a_terminal_reopened_over_a_tracked_descriptor_stays_marked) {
  probe_options opt;
  opt.env = {"VANTOREL_FDS=2,"};
  opt.fds = {{1, channel::terminal}, {2, channel::terminal}};
  probe_result r = run_probe(probe(), {"reopen"}, opt);
  EXPECT_EQ(r.terminal, marked("<2r>") + marked("<2>") + "<1r><1>") << r;
  EXPECT_EQ(r.report, "") << r;
  EXPECT_EQ(r.exit_code, 0) << r;
}

// node itself: its console.error reaches the terminal through the copy
// libuv reopened; console.log through stdout's, unmarked.
TEST(descriptor_replacement, nodes_errors_are_marked) {
  VANTOREL_REQUIRE_TOOL("nodejs:node");
  probe_options opt;
  opt.env = {"VANTOREL_FDS=2,"};
  opt.fds = {{1, channel::terminal}, {2, channel::terminal}};
  probe_result r =
      run_probe(find_tool("node"), {"-e", "console.error('node error'); console.log('node output')"}, opt);
  // Nothing else: node takes the address of interposed functions, which
  // made the dynamic linker warn about the library on every run.
  EXPECT_EQ(r.terminal, marked("node error\n") + "node output\n") << r;
  EXPECT_EQ(r.exit_code, 0) << r;
}

}  // namespace
