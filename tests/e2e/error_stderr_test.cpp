// error() and error_at_line() on a buffered or a wide-oriented stderr: the
// message is out as without the library.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string program(std::string_view variant) { return probe_path("error_stderr", variant); }

class error_stderr : public ::testing::TestWithParam<std::string_view> {
 protected:
  probe_result run(const std::vector<std::string> &args, bool preload, channel on,
                   std::vector<std::string> env = {}) {
    probe_options opt;
    opt.preload = preload;
    opt.env = std::move(env);
    opt.fds = {{2, on}};
    return run_probe(program(GetParam()), args, opt);
  }
};

// The program ends with _exit right after the call, so the message is out
// only if error() itself flushed it. The bytes are the C library's own: on a
// pipe (untracked output), and on a tracked terminal inside one pair of
// markers; a wide-oriented stderr gets no markers at all.
TEST_P(error_stderr, message_is_out_as_without_the_library) {
  const std::string prog = program(GetParam()) + ":";
  const std::string enoent = "No such file or directory";
  struct shape {
    const char *name;
    std::string text;
  };
  const std::vector<shape> shapes = {
      {"plain", prog + " m1\n"},
      {"errnum", prog + " m1: " + enoent + "\n"},
      {"at_line", prog + "f.c:7: m1: Permission denied\n"},
      {"callback", "CBm1: " + enoent + "\n"},
      {"at_line_callback", "CBf.c:7: m1\n"},
      {"utf8", prog + " caf\xc3\xa9 \xe2\x82\xac: " + enoent + "\n"},
  };
  for (const char *mode : {"buffered", "wide"}) {
    const bool wide = mode == std::string_view("wide");
    for (const shape &s : shapes) {
      SCOPED_TRACE(std::string(mode) + " " + s.name);
      const std::vector<std::string> args = {"error", s.name, mode};
      probe_result p = run(args, false, channel::pipe);
      if (p.report == "nolocale\n") {
        std::cout << "[          ] no C.UTF-8 locale: " << s.name << " skipped\n";
        continue;
      }
      const std::string expected = (wide ? "w;" : "") + s.text;
      ASSERT_EQ(p.pipes[2], expected) << p;
      ASSERT_EQ(p.report, "count=1\n") << p;

      probe_result u = run(args, true, channel::pipe, {"VANTOREL_FDS=2,"});
      EXPECT_EQ(u.pipes[2], expected) << u;
      EXPECT_EQ(u.report, p.report) << u;
      EXPECT_EQ(u.exit_code, 0) << u;

      probe_result pt = run(args, false, channel::terminal);
      ASSERT_EQ(pt.terminal, expected) << pt;
      probe_result r = run(args, true, channel::terminal, {"VANTOREL_FDS=2,"});
      if (wide) {
        EXPECT_EQ(r.terminal, expected) << r;
      } else {
        EXPECT_EQ(r.terminal, marked(expected)) << r;
      }
      EXPECT_EQ(r.report, p.report) << r;
      EXPECT_EQ(r.exit_code, 0) << r;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(all, error_stderr, ::testing::ValuesIn(probe_variants), variant_name{});

}  // namespace
