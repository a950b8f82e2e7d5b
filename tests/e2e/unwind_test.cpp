// Unwinding through the library's frames: a cancelled thread's forced unwind,
// a C++ exception thrown from a printf handler and backtrace() all pass the
// interposers, whether the call is marked or not. Each case runs without the
// library, with it but the descriptor untracked, and with it tracked; the
// probe must see the same thing in all three.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum class run { without_library, untracked, tracked };

const char *run_name(run how) {
  switch (how) {
    case run::without_library:
      return "without the library";
    case run::untracked:
      return "untracked";
    case run::tracked:
      return "tracked";
  }
  return "?";
}

constexpr run all_runs[] = {run::without_library, run::untracked, run::tracked};

// The probes' blocked calls write to descriptor 5, the write end of a full
// pipe (see probes/cancel.h); tracked means marked there although it is no
// terminal. Untracked still has the library active, on descriptor 2.
probe_options cancel_options(run how) {
  probe_options opt;
  opt.preload = how != run::without_library;
  if (how == run::untracked)
    opt.env = {"VANTOREL_FDS=2,"};
  if (how == run::tracked)
    opt.env = {"VANTOREL_FDS=5,", "VANTOREL_FORCE_WRITE=1"};
  return opt;
}

class unwind : public ::testing::TestWithParam<std::string_view> {};

// A thread blocked in fprintf (inside the C library's vfprintf, below our
// frame) or in write (tracked: in our pre marker's write) is cancelled; the
// forced unwind must reach the thread function and run its destructor.
TEST_P(unwind, cancelled_thread_runs_its_destructors) {
  for (const char *call : {"fprintf", "write"}) {
    for (run how : all_runs) {
      SCOPED_TRACE(std::string(call) + ", " + run_name(how));
      probe_result r = run_probe(probe_path("unwind_cxx", GetParam()), {"cancel", call}, cancel_options(how));
      EXPECT_EQ(r.report, "pipe 4 5\ndestructor ran\njoined: cancelled\n") << r;
      EXPECT_EQ(r.terminal, "") << r;
      EXPECT_EQ(r.exit_code, 0) << r;
    }
  }
}

// The same cancellation in C built with -fexceptions: pthread_cleanup_push
// handlers are then run by the unwinder, not by a longjmp chain.
TEST_P(unwind, cancelled_thread_runs_its_cleanup_handlers) {
  for (const char *call : {"fprintf", "write"}) {
    for (run how : all_runs) {
      SCOPED_TRACE(std::string(call) + ", " + run_name(how));
      probe_result r = run_probe(probe_path("unwind_cleanup", GetParam()), {call}, cancel_options(how));
      EXPECT_EQ(r.report, "pipe 4 5\ncleanup ran after " + std::string(call) + "\njoined: cancelled\n") << r;
      EXPECT_EQ(r.terminal, "") << r;
      EXPECT_EQ(r.exit_code, 0) << r;
    }
  }
}

// An exception from a register_printf_specifier handler leaves printf (to
// stdout) or fprintf (to stderr) and reaches the caller's catch. What the
// call had put in the stream before the handler threw comes out as without
// the library; the tracked run adds its pre marker (the post marker is
// skipped with the rest of the call).
TEST_P(unwind, exception_from_printf_handler_reaches_the_catch) {
  for (const char *call : {"printf", "fprintf"}) {
    probe_result plain;
    for (run how : all_runs) {
      SCOPED_TRACE(std::string(call) + ", " + run_name(how));
      probe_options opt;
      opt.fds = {{1, channel::terminal}, {2, channel::terminal}};
      opt.preload = how != run::without_library;
      if (how == run::tracked)
        opt.env = {"VANTOREL_FDS=1,2,"};
      probe_result r = run_probe(probe_path("unwind_cxx", GetParam()), {"throw", call}, opt);
      EXPECT_EQ(r.report, "caught: handler threw 42\n") << r;
      EXPECT_EQ(r.exit_code, 0) << r;
      if (how == run::without_library) {
        plain = r;
      } else if (how == run::untracked) {
        EXPECT_EQ(r.terminal, plain.terminal) << r;
      } else {
        EXPECT_TRUE(r.terminal.starts_with(default_pre)) << r;
        EXPECT_EQ(unmarked(r.terminal), plain.terminal) << r;
      }
    }
  }
}

// backtrace() taken by a second preload library inside the write (or the
// writev of a marked write) that ours forwards to: the stack reaches main.
TEST_P(unwind, backtrace_inside_marked_write_reaches_main) {
  const std::string helper = VANTOREL_BACKTRACE_WRITE_PATH;
  auto reached = [](size_t bytes, std::string call = "write") {
    return call + " " + std::to_string(bytes) + " bytes: main reached\n";
  };
  for (run how : all_runs) {
    SCOPED_TRACE(run_name(how));
    probe_options opt;
    opt.preload = false;
    if (how == run::without_library)
      opt.env = {"LD_PRELOAD=" + helper};
    else
      opt.env = {"LD_PRELOAD=" + library_path() + ":" + helper};
    if (how == run::tracked)
      opt.env.push_back("VANTOREL_FDS=2,");
    probe_result r = run_probe(probe_path("unwind_backtrace", GetParam()), {}, opt);
    if (how == run::tracked) {
      // The marked write is one writev of markers and text.
      EXPECT_EQ(r.report, reached(default_pre.size() + 6 + default_post.size(), "writev") + "ret=6\n") << r;
      EXPECT_EQ(r.terminal, marked("hello\n")) << r;
    } else {
      EXPECT_EQ(r.report, reached(6) + "ret=6\n") << r;
      EXPECT_EQ(r.terminal, "hello\n") << r;
    }
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

INSTANTIATE_TEST_SUITE_P(all, unwind, ::testing::ValuesIn(probe_variants), variant_name{});

}  // namespace
