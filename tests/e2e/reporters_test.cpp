// Diagnostic reporters end to end: perror and the warn/err family wrap the C
// library's own text in markers on descriptor 2; error and error_at_line are
// composed by the library piece by piece, each piece marked on its own.
#include "harness.hpp"

#include <gtest/gtest.h>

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

// The C library's own text, unchanged, inside one pair of markers on
// descriptor 2; err and friends still exit with eval through exit(), the post
// marker already out. Untracked: the bytes of a run without the library.
TEST_P(reporters, forwarded_reporters_wrap_the_c_library_text) {
  for (const forwarded_case &c : forwarded_cases()) {
    SCOPED_TRACE(c.scenario);
    const std::string text = c.scenario == std::string("perror") ? c.text : short_name() + c.text;

    probe_result p = run({c.scenario}, {}, false);
    ASSERT_EQ(p.terminal, text) << p;
    EXPECT_EQ(p.exit_code, c.exit_code) << p;
    EXPECT_EQ(p.report, c.report) << p;

    probe_result u = run({c.scenario}, {"VANTOREL_FDS=1,"});
    EXPECT_EQ(u.terminal, text) << u;
    EXPECT_EQ(u.exit_code, c.exit_code) << u;
    EXPECT_EQ(u.report, c.report) << u;

    probe_result r = run({c.scenario}, {"VANTOREL_FDS=2,"});
    EXPECT_EQ(r.terminal, marked(text)) << r;
    EXPECT_EQ(r.exit_code, c.exit_code) << r;
    EXPECT_EQ(r.report, c.report) << r;
  }
}

// The test and the markers concern descriptor 2 itself, not the stream that
// `stderr` holds: the C library's text follows `stderr`, the markers stay on 2.
TEST_P(reporters, forwarded_reporters_test_descriptor_2_not_stderr) {
  for (const forwarded_case &c : forwarded_cases()) {
    SCOPED_TRACE(c.scenario);
    const std::string text = c.scenario == std::string("perror") ? c.text : short_name() + c.text;

    // Descriptor 2 a tracked terminal, `stderr` on an untracked pipe.
    probe_result r = run({c.scenario, "pipe5"}, {"VANTOREL_FDS=2,"}, true,
                         {{2, channel::terminal}, {5, channel::pipe}});
    EXPECT_EQ(r.pipes[5], text) << r;
    EXPECT_EQ(r.terminal, marked("")) << r;
    EXPECT_EQ(r.exit_code, c.exit_code) << r;

    // Descriptor 2 an untracked pipe, `stderr` on tracked terminal 300.
    probe_result u = run({c.scenario, "fd300"}, {"VANTOREL_FDS=300,"}, true,
                         {{2, channel::pipe}, {300, channel::terminal}});
    EXPECT_EQ(u.terminal, text) << u;
    EXPECT_EQ(u.pipes[2], "") << u;
    EXPECT_EQ(u.exit_code, c.exit_code) << u;
  }
}

struct error_case {
  const char *scenario;
  std::string stdout_text;          // unmarked output on stdout before the message
  std::vector<std::string> pieces;  // each marked on its own when stderr is marked
  int exit_code;
  std::string report;
  bool as_c_library;  // the C library's error() writes the same bytes
};

std::string joined(const std::vector<std::string> &pieces, bool mark) {
  std::string out;
  for (const std::string &p : pieces)
    out += mark ? marked(p) : p;
  return out;
}

TEST_P(reporters, error_and_error_at_line_shapes) {
  const std::string prog = program() + ":";
  const std::vector<error_case> cases = {
      {"error_plain", "", {prog, " ", "m1", "\n"}, 0, "count=1\n", true},
      {"error_errnum", "", {prog, " ", "m1", ": " + enoent, "\n"}, 0, "count=1\n", true},
      {"error_at_line", "", {prog, "f.c:7:", " ", "m1", "\n"}, 0, "count=1\n", true},
      {"error_at_line_errnum", "", {prog, "f.c:7:", " ", "m1", ": Permission denied", "\n"}, 0, "count=1\n", true},
      {"error_at_line_no_file", "", {prog, " ", "m1", ": " + enoent, "\n"}, 0, "count=1\n", true},
      {"error_flushes_stdout", "out;", {prog, " ", "m1", "\n"}, 0, "count=1\n", true},
      {"error_status", "", {prog, " ", "m1", "\n"}, 4, "atexit\ncount=1\n", true},
      // The callback's own output, then no space for error, exactly one
      // after FILE:LINE: for error_at_line.
      {"error_callback", "", {"CB", "m1", "\n"}, 0, "count=1\n", true},
      {"error_at_line_callback", "", {"CB", "f.c:7:", " ", "m1", ": " + enoent, "\n"}, 0, "count=1\n", true},
      // One message per file and line: the repeat is skipped and not counted.
      {"once_same_line", "", {prog, "f.c:7:", " ", "a", "\n", prog, "f.c:8:", " ", "c", "\n"}, 0, "count=2\n", true},
      // Line 0 means no position: no file part.
      {"error_at_line_zero", "", {prog, " ", "m1", "\n"}, 0, "count=1\n", false},
      // The repeat test compares pointers, not texts.
      {"once_same_text", "", {prog, "f.c:7:", " ", "a", "\n", prog, "f.c:7:", " ", "b", "\n"}, 0, "count=2\n", false},
      // error() in between forgets the last position.
      {"once_reset_by_error", "",
       {prog, "f.c:7:", " ", "a", "\n", prog, " ", "b", "\n", prog, "f.c:7:", " ", "c", "\n"}, 0, "count=3\n", false},
      // A skipped message still exits with its status.
      {"once_skipped_exit", "", {prog, "f.c:7:", " ", "a", "\n"}, 5, "atexit\ncount=1\n", false},
  };
  for (const error_case &c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::string text = c.stdout_text + joined(c.pieces, false);

    if (c.as_c_library) {
      probe_result p = run({c.scenario}, {}, false);
      EXPECT_EQ(p.terminal, text) << p;
      EXPECT_EQ(p.exit_code, c.exit_code) << p;
      EXPECT_EQ(p.report, c.report) << p;
    }

    // Descriptor 2 a terminal but untracked (descriptor 1 is tracked, and
    // stdout holds no marked text here, so no markers may show at all).
    probe_result u = run({c.scenario}, {"VANTOREL_FDS=1,"});
    EXPECT_EQ(u.terminal, c.stdout_text.empty() ? text : marked(c.stdout_text) + joined(c.pieces, false)) << u;
    EXPECT_EQ(u.exit_code, c.exit_code) << u;
    EXPECT_EQ(u.report, c.report) << u;

    probe_result r = run({c.scenario}, {"VANTOREL_FDS=2,"});
    EXPECT_EQ(r.terminal, c.stdout_text + joined(c.pieces, true)) << r;
    EXPECT_EQ(r.exit_code, c.exit_code) << r;
    EXPECT_EQ(r.report, c.report) << r;
  }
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
