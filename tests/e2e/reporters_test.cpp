// Diagnostic reporters end to end: perror, the warn/err family, error and
// error_at_line print the C library's own text, tested on stderr's
// descriptor and wrapped in one pair of markers in the stderr stream.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

const std::string enoent = "No such file or directory";

class reporters : public ::testing::TestWithParam<std::string_view> {
 protected:
  std::string variant() const { return std::string(GetParam()); }
  std::string program() const { return probe_path("reporters", variant()); }
  // warn and err name the program by its short name.
  std::string short_name() const { return "probe_reporters_" + variant(); }

  probe_result run(std::vector<std::string> args, std::vector<std::string> env, bool preload = true,
                   std::vector<std::pair<int, channel>> fds = {{1, channel::terminal}, {2, channel::terminal}}) {
    probe_options opt;
    opt.preload = preload;
    opt.env = std::move(env);
    opt.fds = std::move(fds);
    return run_probe(program(), args, opt);
  }
};

struct forwarded_case {
  const char *scenario;
  std::string text;  // after the short name, or the whole line for perror
  int exit_code;
  const char *report;
};

std::vector<forwarded_case> forwarded_cases() {
  return {
      {"perror", "ctx: " + enoent + "\n", 0, "count=0\n"},
      {"warn", ": w1: " + enoent + "\n", 0, "count=0\n"},
      {"warnx", ": w1\n", 0, "count=0\n"},
      {"vwarn", ": w1: " + enoent + "\n", 0, "count=0\n"},
      {"vwarnx", ": w1\n", 0, "count=0\n"},
      {"err", ": e1: " + enoent + "\n", 3, "atexit\ncount=0\n"},
      {"errx", ": e1\n", 3, "atexit\ncount=0\n"},
      {"verr", ": e1: " + enoent + "\n", 3, "atexit\ncount=0\n"},
      {"verrx", ": e1\n", 3, "atexit\ncount=0\n"},
  };
}

// The C library's own text, unchanged, inside one pair of markers; err and
// friends still exit with eval through exit(), the post marker already out.
// Untracked: the bytes of a run without the library. A fully buffered
// stderr holding earlier output gets the markers in its buffer, around the
// message, not ahead of the earlier text.
TEST_P(reporters, forwarded_reporters_wrap_the_c_library_text) {
  for (const forwarded_case &c : forwarded_cases()) {
    SCOPED_TRACE(c.scenario);
    const std::string text = c.scenario == std::string("perror") ? c.text : short_name() + c.text;

    probe_result p = run({c.scenario}, {}, false);
    ASSERT_EQ(p.terminal, text) << p;
    EXPECT_EQ(p.exit_code, c.exit_code) << p;
    EXPECT_TRUE(p.report.starts_with(c.report)) << p;

    probe_result u = run({c.scenario}, {"VANTOREL_FDS=1,"});
    EXPECT_EQ(u.terminal, text) << u;
    EXPECT_EQ(u.exit_code, c.exit_code) << u;
    EXPECT_EQ(u.report, p.report) << u;

    probe_result r = run({c.scenario}, {"VANTOREL_FDS=2,"});
    EXPECT_EQ(r.terminal, marked(text)) << r;
    EXPECT_EQ(r.exit_code, c.exit_code) << r;
    EXPECT_EQ(r.report, p.report) << r;

    probe_result pb = run({c.scenario, "buffered"}, {}, false);
    ASSERT_EQ(pb.terminal, "a;" + text) << pb;
    probe_result rb = run({c.scenario, "buffered"}, {"VANTOREL_FDS=2,"});
    EXPECT_EQ(rb.terminal, marked("a;") + marked(text)) << rb;
    EXPECT_EQ(rb.exit_code, c.exit_code) << rb;
    EXPECT_EQ(rb.report, pb.report) << rb;
  }
}

// The C library's perror leaves a stderr that has no orientation yet without
// one, and warn gives it byte orientation; the markers change neither.
TEST_P(reporters, forwarded_reporters_keep_stderrs_orientation) {
  for (const char *scenario : {"perror", "warn", "warnx"}) {
    SCOPED_TRACE(scenario);
    probe_result p = run({scenario, "orientation"}, {}, false);
    ASSERT_NE(p.report.find("fwide="), std::string::npos) << p;
    probe_result r = run({scenario, "orientation"}, {"VANTOREL_FDS=2,"});
    EXPECT_EQ(r.report, p.report) << r;
    EXPECT_EQ(r.terminal, marked(p.terminal)) << r;
  }
}

// The test and the markers follow the stream that `stderr` holds, not
// descriptor 2.
TEST_P(reporters, forwarded_reporters_test_stderrs_descriptor) {
  for (const forwarded_case &c : forwarded_cases()) {
    SCOPED_TRACE(c.scenario);
    const std::string text = c.scenario == std::string("perror") ? c.text : short_name() + c.text;

    // Descriptor 2 a tracked terminal, `stderr` on an untracked pipe:
    // nothing marked, nothing on descriptor 2.
    probe_result r = run({c.scenario, "pipe5"}, {"VANTOREL_FDS=2,"}, true,
                         {{2, channel::terminal}, {5, channel::pipe}});
    EXPECT_EQ(r.pipes[5], text) << r;
    EXPECT_EQ(r.terminal, "") << r;
    EXPECT_EQ(r.exit_code, c.exit_code) << r;

    // Descriptor 2 an untracked pipe, `stderr` on tracked terminal 300.
    probe_result u = run({c.scenario, "fd300"}, {"VANTOREL_FDS=300,"}, true,
                         {{2, channel::pipe}, {300, channel::terminal}});
    EXPECT_EQ(u.terminal, marked(text)) << u;
    EXPECT_EQ(u.pipes[2], "") << u;
    EXPECT_EQ(u.exit_code, c.exit_code) << u;
  }
}

struct error_case {
  const char *scenario;
  std::string stdout_text;            // unmarked output on stdout before the messages
  std::vector<std::string> messages;  // each in one pair of markers when stderr is marked
  int exit_code;
  std::string report;  // the start of the report: the probe adds errno
  bool wide = false;   // on a wide-oriented stderr, which is never marked
};

std::string joined(const std::vector<std::string> &messages, bool mark) {
  std::string out;
  for (const std::string &m : messages)
    out += mark ? marked(m) : m;
  return out;
}

// Every case prints what the C library's error() and error_at_line() print,
// with the same exit status, error_message_count, errno and callback
// behaviour: without the library, with it and stderr untracked, and with
// stderr a tracked terminal, where each printed message is one marked pair.
TEST_P(reporters, error_and_error_at_line_as_the_c_library) {
  const std::string prog = program() + ":";
  const std::string count1 = "count=1\n";
  const std::vector<error_case> cases = {
      {"error_plain", "", {prog + " m1\n"}, 0, count1},
      {"error_errnum", "", {prog + " m1: " + enoent + "\n"}, 0, count1},
      {"error_at_line", "", {prog + "f.c:7: m1\n"}, 0, count1},
      {"error_at_line_errnum", "", {prog + "f.c:7: m1: Permission denied\n"}, 0, count1},
      {"error_at_line_no_file", "", {prog + " m1: " + enoent + "\n"}, 0, count1},
      // stdout's pending text goes out first, outside the markers.
      {"error_flushes_stdout", "out;", {prog + " m1\n"}, 0, count1},
      {"error_status", "", {prog + " m1\n"}, 4, "atexit\n" + count1},
      // The callback's own output, then no space for error, one after
      // FILE:LINE: and one without a file for error_at_line.
      {"error_callback", "", {"CBm1\n"}, 0, count1},
      {"error_at_line_callback", "", {"CBf.c:7: m1: " + enoent + "\n"}, 0, count1},
      {"error_at_line_callback_no_file", "", {"CB m1\n"}, 0, count1},
      // The callback sees the counter before the message is counted.
      {"callback_sees_count", "", {"CBm1\n"}, 0, "cb count=0\n" + count1},
      // A callback that makes stderr wide: the message follows in wide form.
      {"callback_wide", "", {"[cb]m1\n"}, 0, count1},
      // Line 0 is a position like any other.
      {"error_at_line_zero", "", {prog + "f.c:0: m1\n"}, 0, count1},
      // One message per file and line: a repeat is skipped and not counted;
      // file names are compared by text, a null one with a null one; error()
      // leaves the last position alone; a skipped repeat does not exit;
      // only messages printed while the flag is set count as the last.
      {"once_same_line", "", {prog + "f.c:7: a\n", prog + "f.c:8: c\n"}, 0, "count=2\n"},
      {"once_same_text", "", {prog + "f.c:7: a\n"}, 0, count1},
      {"once_null_file", "", {prog + " a\n"}, 0, count1},
      {"once_reset_by_error", "", {prog + "f.c:7: a\n", prog + " b\n"}, 0, "count=2\n"},
      {"once_skipped_exit", "", {prog + "f.c:7: a\n"}, 0, count1},
      {"once_flag_set_later", "", {prog + "f.c:7: a\n", prog + "f.c:7: a\n"}, 0, "count=2\n"},
      // Cancellation is disabled inside error(): the message is out, the
      // thread is cancelled at its next cancellation point.
      {"cancel_pending", "", {prog + " m1\n"}, 0, "after error\ncancelled=1\n" + count1},
      // Wide arguments the locale (C) cannot convert: on a wide stderr each
      // prints as '?'; on a byte one the message stops there and errno says
      // why (EILSEQ).
      {"error_wide_unconvertible", "", {prog + " a?b?\n"}, 0, count1 + "errno=ENOENT\n", true},
      {"error_unconvertible", "", {prog + " a\n"}, 0, count1 + "errno=EILSEQ\n"},
      // No address space left for a mapping: a long message still prints
      // whole.
      {"error_long_no_memory", "", {prog + " " + std::string(400, 'x') + ".\n"}, 0, count1},
  };
  for (const error_case &c : cases) {
    SCOPED_TRACE(c.scenario);
    // A sanitizer's run-time, preloaded first, maps memory of its own as it
    // goes.
    if (c.scenario == std::string_view("error_long_no_memory") && preload_list() != library_path())
      continue;
    const std::string text = c.stdout_text + joined(c.messages, false);

    probe_result p = run({c.scenario}, {}, false);
    EXPECT_EQ(p.terminal, text) << p;
    EXPECT_EQ(p.exit_code, c.exit_code) << p;
    EXPECT_TRUE(p.report.starts_with(c.report)) << p;

    // Descriptor 2 a terminal but untracked (descriptor 1 is tracked, and
    // stdout holds no marked text here, so no markers may show at all).
    probe_result u = run({c.scenario}, {"VANTOREL_FDS=1,"});
    EXPECT_EQ(u.terminal, c.stdout_text.empty() ? text : marked(c.stdout_text) + joined(c.messages, false)) << u;
    EXPECT_EQ(u.exit_code, p.exit_code) << u;
    EXPECT_EQ(u.report, p.report) << u;

    probe_result r = run({c.scenario}, {"VANTOREL_FDS=2,"});
    EXPECT_EQ(r.terminal, c.stdout_text + joined(c.messages, !c.wide)) << r;
    EXPECT_EQ(r.exit_code, p.exit_code) << r;
    EXPECT_EQ(r.report, p.report) << r;
  }
}

// A child forked while another thread is inside a marked error() (held
// there writing to a full pipe) prints its own error_at_line as the C
// library does: nothing of the library's state in the middle of that call
// is left in the child.
TEST_P(reporters, error_in_a_child_forked_during_a_marked_error) {
  const std::string expected = program() + ":f.c:1: m\n";
  probe_result p = run({"error_fork_inside"}, {}, false, {{2, channel::terminal}});
  ASSERT_EQ(p.terminal, expected) << p;
  ASSERT_EQ(p.report, "child=0\nthread done\n") << p;
  probe_result r = run({"error_fork_inside"}, {"VANTOREL_FDS=5,", "VANTOREL_FORCE_WRITE=1"}, true,
                       {{2, channel::terminal}});
  EXPECT_EQ(r.terminal, expected) << r;
  EXPECT_EQ(r.report, p.report) << r;
  EXPECT_EQ(r.exit_code, 0) << r;
}

// Threads calling error() at once. The C library's own messages from
// threads interleave piece by piece, so the bytes are compared as a whole:
// the same bytes once the markers are taken out (sorted, as their order is
// the threads'), every post marker after a pre marker, the terminal left
// uncoloured, and the program's (absent) callback as it should be
// afterwards. The C library's error_message_count is no atomic counter: it
// loses an increment now and then when threads call error() at once, with
// or without this library (about 1 run in 20 here), so the counter is only
// held to more than none and at most the 200 calls made (a count the
// library doubled would go past it).
TEST_P(reporters, error_from_threads_at_once) {
  probe_result r = run({"error_threads"}, {"VANTOREL_FDS=2,"});
  int count = -1;
  ASSERT_EQ(std::sscanf(r.report.c_str(), "callback=none\ncount=%d\nerrno=ENOENT\n", &count), 1) << r;
  EXPECT_TRUE(r.report.ends_with("\nerrno=ENOENT\n")) << r;
  EXPECT_GT(count, 0) << r;
  EXPECT_LE(count, 200) << r;
  int depth = 0, deepest = 0;
  std::string text;
  const std::string &t = r.terminal;
  for (std::size_t at = 0; at < t.size();) {
    if (t.compare(at, default_pre.size(), default_pre) == 0) {
      deepest = std::max(deepest, ++depth);
      at += default_pre.size();
    } else if (t.compare(at, default_post.size(), default_post) == 0) {
      ASSERT_GT(depth--, 0) << "post marker without a pre marker at " << at;
      at += default_post.size();
    } else {
      text += t[at++];
    }
  }
  EXPECT_EQ(depth, 0) << "the terminal is left coloured";
  EXPECT_GT(deepest, 0);
  std::string expected;
  for (int thread = 0; thread < 4; ++thread)
    for (int i = 0; i < 50; ++i)
      expected += program() + ": t" + std::to_string(thread) + " m" + std::to_string(i) + "\n";
  std::sort(text.begin(), text.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(text == expected) << r;
  std::cout << "[          ] marked pairs overlapping up to " << deepest << " deep\n";
}

INSTANTIATE_TEST_SUITE_P(all, reporters, ::testing::ValuesIn(probe_variants), variant_name{});

// Programs of the system report their errors through these functions: the
// same bytes and exit code with the library and stderr untracked, marked
// messages when descriptor 2 is a tracked terminal.
TEST(reporters_programs, system_programs_on_a_missing_file) {
  struct program {
    const char *path;
    std::vector<std::string> args;
  };
  for (const program &c : {program{"/bin/ls", {"/nonexistent"}}, program{"/bin/cat", {"/nonexistent"}},
                           program{"/bin/cp", {"/nonexistent", "/nonexistent-target/x"}}}) {
    SCOPED_TRACE(c.path);
    probe_options opt;
    opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
    opt.preload = false;
    probe_result p = run_probe(c.path, c.args, opt);
    ASSERT_NE(p.exit_code, 0) << p;
    ASSERT_NE(p.terminal.find(enoent), std::string::npos) << p;

    opt.preload = true;
    probe_result u = run_probe(c.path, c.args, opt);
    EXPECT_EQ(u.terminal, p.terminal) << u;
    EXPECT_EQ(u.pipes, p.pipes) << u;
    EXPECT_EQ(u.exit_code, p.exit_code) << u;

    opt.env = {"VANTOREL_FDS=2,"};
    probe_result r = run_probe(c.path, c.args, opt);
    EXPECT_TRUE(r.terminal.starts_with(default_pre)) << r;
    EXPECT_TRUE(r.terminal.ends_with(default_post)) << r;
    EXPECT_EQ(unmarked(r.terminal), p.terminal) << r;
    EXPECT_EQ(r.pipes, p.pipes) << r;
    EXPECT_EQ(r.exit_code, p.exit_code) << r;
  }
}

}  // namespace
