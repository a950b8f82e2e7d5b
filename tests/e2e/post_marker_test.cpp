// The post marker of output on standard output follows its text out of the
// stream's buffer.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string program(std::string_view variant) { return probe_path("post_marker", variant); }

class post_marker : public ::testing::TestWithParam<std::string_view> {};

// The probe writes a raw "|" on descriptor 1 right after the call, past the
// stream: what comes before it had left the stream's buffer by then.
TEST_P(post_marker, follows_its_text_out_of_the_buffer) {
  struct line_case {
    const char *call;
    const char *end;
    channel on;
    std::string plain;   // descriptor 1's bytes without the library
    std::string marked;  // with descriptor 1 tracked (and forced on a pipe)
  };
  const std::string one = "line one\n", two = "x 1\n", three = "a\n", four = "w\n";
  // A line's post marker goes before its newline: the line-buffered stream
  // flushes at the newline, and the flushed part carries both markers.
  auto line = [](std::string text) { return marked(text.substr(0, text.size() - 1)) + "\n"; };
  const std::vector<line_case> cases = {
      // Line-buffered terminal: each line leaves at its newline with both
      // markers, before the raw "|", even when _exit follows.
      {"puts", "_exit", channel::terminal, one + "|", line(one) + "|"},
      {"printf", "_exit", channel::terminal, two + "|", line(two) + "|"},
      {"fputs", "_exit", channel::terminal, three + "|", line(three) + "|"},
      {"fwrite", "_exit", channel::terminal, four + "|", line(four) + "|"},
      {"all", "_exit", channel::terminal, one + two + three + four + "|",
       line(one) + line(two) + line(three) + line(four) + "|"},
      {"puts", "exit", channel::terminal, one + "|", line(one) + "|"},
      // Text still in the line buffer keeps both its markers with it: out at
      // the flush, or lost with the text at _exit.
      {"nonewline", "fflush", channel::terminal, "|abc", "|" + marked("abc")},
      {"partial", "_exit", channel::terminal, "a\n|", line("a\n") + "|"},
      {"partial", "fflush", channel::terminal, "a\n|b", line("a\n") + "|" + marked("b")},
      // Fully buffered pipe: nothing leaves before the flush, then text and
      // markers in order, one pair for calls whose markers would touch.
      {"puts", "fflush", channel::pipe, "|" + one, "|" + marked(one)},
      {"all", "exit", channel::pipe, "|" + one + two + three + four, "|" + marked(one + two + three + four)},
      {"nonewline", "exit", channel::pipe, "|abc", "|" + marked("abc")},
  };
  for (const line_case &c : cases) {
    SCOPED_TRACE(std::string(c.call) + " then " + c.end + (c.on == channel::pipe ? " on a pipe" : ""));
    probe_options opt;
    opt.fds = {{1, c.on}};
    auto bytes = [&](const probe_result &r) { return c.on == channel::pipe ? r.pipes.at(1) : r.terminal; };

    opt.preload = false;
    probe_result p = run_probe(program(GetParam()), {"line", c.call, c.end}, opt);
    ASSERT_EQ(bytes(p), c.plain) << p;

    opt.preload = true;
    opt.env = {"VANTOREL_FDS=1,"};
    if (c.on == channel::pipe)
      opt.env.push_back("VANTOREL_FORCE_WRITE=1");
    probe_result r = run_probe(program(GetParam()), {"line", c.call, c.end}, opt);
    EXPECT_EQ(bytes(r), c.marked) << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

INSTANTIATE_TEST_SUITE_P(all, post_marker, ::testing::ValuesIn(probe_variants), variant_name{});

}  // namespace
