// Output cases where markers or errno used to go astray: threads that make
// their first output calls while the start-up runs, streams without a
// descriptor, error() with a buffered or wide-oriented stderr, and the post
// marker of a line that has already left a line buffer.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string program(std::string_view variant) { return probe_path("output_mends", variant); }

// `s` without any occurrence of `pre` and `post`.
std::string unmarked(std::string s, std::string_view pre = default_pre, std::string_view post = default_post) {
  for (std::string_view m : {pre, post})
    for (std::size_t at; (at = s.find(m)) != std::string::npos;)
      s.erase(at, m.size());
  return s;
}

std::size_t occurrences(const std::string &s, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size())
    ++count;
  return count;
}

// ---- first calls from many threads at once ----

constexpr int thread_count = 16;
constexpr int calls_per_thread = 20;

// A value that does not name the probe, long enough (about 100 KB) that the
// start-up, which compares the program's path with each item, takes a good
// while: threads arriving meanwhile must wait for it.
std::string long_ignored_list() {
  std::string list = "VANTOREL_IGNORED_BINARIES=";
  for (int i = 0; list.size() < 100 * 1024; ++i)
    list += "/usr/lib/nothing-here/program-" + std::to_string(i) + ",";
  return list;
}

struct first_calls_outcome {
  bool good = true;
  std::string failure;      // what was wrong, for the first bad run
  bool overlapped = false;  // the first calls of two threads were under way at once
};

first_calls_outcome check_first_calls(const probe_result &r) {
  first_calls_outcome out;
  auto fail = [&](const std::string &why) {
    out.good = false;
    std::ostringstream message;
    message << why << "\n" << r;
    out.failure = message.str();
    return out;
  };
  if (r.exit_code != 0)
    return fail("exit code");

  std::istringstream in(r.report);
  std::vector<long long> enter(thread_count, -1), leave(thread_count, -1);
  int ok_lines = 0;
  for (std::string word; in >> word;) {
    int i;
    if (word == "ok") {
      in >> i;
      ++ok_lines;
    } else if (word == "first") {
      long long a, b;
      in >> i >> a >> b;
      if (i >= 0 && i < thread_count)
        enter[i] = a, leave[i] = b;
    }
  }
  for (int i = 0; i < thread_count; ++i)
    for (int j = i + 1; j < thread_count; ++j)
      if (enter[i] < leave[j] && enter[j] < leave[i])
        out.overlapped = true;

  if (ok_lines != thread_count)
    return fail("a call failed or changed errno");

  // One pair per call, and every text once between them.
  const std::size_t pres = occurrences(r.terminal, "<"), posts = occurrences(r.terminal, ">");
  if (pres != thread_count * calls_per_thread || posts != thread_count * calls_per_thread)
    return fail(std::to_string(pres) + " pre and " + std::to_string(posts) + " post markers for " +
                std::to_string(thread_count * calls_per_thread) + " calls");
  std::string rest = unmarked(r.terminal, "<", ">");
  for (int i = 0; i < thread_count; ++i) {
    for (int j = 0; j < calls_per_thread; ++j) {
      std::string text = "t" + std::to_string(i) + "." + std::to_string(j) + ";";
      std::size_t at = rest.find(text);
      if (at == std::string::npos)
        return fail("missing " + text);
      rest.erase(at, text.size());
    }
  }
  if (!rest.empty())
    return fail("stray bytes " + escaped(rest));
  return out;
}

class first_calls : public ::testing::TestWithParam<std::string_view> {
 protected:
  void run_many(const std::vector<std::string> &extra_env) {
    probe_options opt;
    opt.env = {"VANTOREL_FDS=2,", "VANTOREL_PRE=<", "VANTOREL_POST=>"};
    opt.env.insert(opt.env.end(), extra_env.begin(), extra_env.end());
    // 100 runs, and more (up to 500) while none has overlapped yet: on a
    // loaded machine the threads may come one after the other for a while.
    constexpr int usual_runs = 100, most_runs = 500;
    int bad = 0, overlapped = 0, runs = 0;
    std::string first_failure;
    for (int run = 0; run < most_runs && (run < usual_runs || overlapped == 0); ++run, ++runs) {
      first_calls_outcome o = check_first_calls(run_probe(program(GetParam()), {"first"}, opt));
      if (!o.good && bad++ == 0)
        first_failure = "run " + std::to_string(run) + ": " + o.failure;
      overlapped += o.overlapped;
    }
    // Every run must be right, whether its first calls overlapped or not.
    EXPECT_EQ(bad, 0) << bad << " of " << runs << " runs went wrong; the first: " << first_failure;
    std::cout << "[          ] first calls overlapped in " << overlapped << " of " << runs << " runs\n";
    // The premise: in some runs, first calls of different threads were
    // under way at the same time. Without it the test has shown nothing.
    if (overlapped == 0)
      GTEST_SKIP() << "premise not met: no first calls overlapped in " << runs << " runs";
  }
};

// Each thread's first call fills the slot of its function, so several claim
// the start-up together: every one of them must see the whole tracked set.
TEST_P(first_calls, one_pair_per_call_in_every_run) { run_many({}); }

// With a slow start-up most threads arrive while it runs: they wait for it.
TEST_P(first_calls, one_pair_per_call_with_a_long_start_up) { run_many({long_ignored_list()}); }

INSTANTIATE_TEST_SUITE_P(all, first_calls, ::testing::ValuesIn(probe_variants), variant_name{});

// ---- streams without a descriptor ----

// Every descriptor the memory streams could be mistaken for is tracked, and
// marking is forced: nothing may be marked, and errno stays the caller's.
const std::vector<std::string> everything_forced = {"VANTOREL_FDS=0,1,2,3,4,5,6,7,8,9,", "VANTOREL_FORCE_WRITE=1"};

const char *const descriptorless_kinds[] = {"memstream", "fmemopen", "cookie"};

class descriptorless_streams : public ::testing::TestWithParam<std::string_view> {
 protected:
  probe_result run(std::vector<std::string> args, bool preload) {
    probe_options opt;
    opt.preload = preload;
    opt.env = everything_forced;
    return run_probe(program(GetParam()), args, opt);
  }
};

TEST_P(descriptorless_streams, percent_m_prints_the_callers_error) {
  const std::string expected = "errno=ENOENT\nmem=[open: No such file or directory]\n";
  for (const char *kind : descriptorless_kinds) {
    SCOPED_TRACE(kind);
    probe_result p = run({"percent_m", kind}, false);
    ASSERT_EQ(p.report, expected) << p;
    probe_result r = run({"percent_m", kind}, true);
    EXPECT_EQ(r.report, expected) << r;
    EXPECT_EQ(r.terminal, "") << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

// Results, errno after each call and the stream's content: those of a run
// without the library. There, each successful call leaves errno as it was.
TEST_P(descriptorless_streams, every_member_keeps_errno) {
  for (const char *kind : descriptorless_kinds) {
    SCOPED_TRACE(kind);
    probe_result p = run({"errno", kind}, false);
    ASSERT_EQ(p.exit_code, 0) << p;
    ASSERT_EQ(occurrences(p.report, "errno=EDOM\n"), 14u) << p;
    probe_result r = run({"errno", kind}, true);
    EXPECT_EQ(r.report, p.report) << r;
    EXPECT_EQ(r.terminal, "") << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

INSTANTIATE_TEST_SUITE_P(all, descriptorless_streams, ::testing::ValuesIn(probe_variants), variant_name{});

// ---- error() with a buffered or a wide-oriented stderr ----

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
// pipe (untracked output), and on a tracked terminal once the markers are
// taken out; a wide-oriented stderr gets no markers at all.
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
        EXPECT_EQ(unmarked(r.terminal), expected) << r;
        EXPECT_GT(occurrences(r.terminal, default_pre), 0u) << r;
        EXPECT_EQ(occurrences(r.terminal, default_pre), occurrences(r.terminal, default_post)) << r;
      }
      EXPECT_EQ(r.report, p.report) << r;
      EXPECT_EQ(r.exit_code, 0) << r;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(all, error_stderr, ::testing::ValuesIn(probe_variants), variant_name{});

// ---- post markers and buffered standard output ----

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
  const std::vector<line_case> cases = {
      // Line-buffered terminal: each line leaves at its newline and its post
      // marker right behind it, before the raw "|", even when _exit follows.
      {"puts", "_exit", channel::terminal, one + "|", marked(one) + "|"},
      {"printf", "_exit", channel::terminal, two + "|", marked(two) + "|"},
      {"fputs", "_exit", channel::terminal, three + "|", marked(three) + "|"},
      {"fwrite", "_exit", channel::terminal, four + "|", marked(four) + "|"},
      {"all", "_exit", channel::terminal, one + two + three + four + "|",
       marked(one) + marked(two) + marked(three) + marked(four) + "|"},
      {"puts", "exit", channel::terminal, one + "|", marked(one) + "|"},
      // Text still in the line buffer keeps its post marker with it: out at
      // the flush, or lost with the text at _exit.
      {"nonewline", "fflush", channel::terminal, "|abc", "|" + marked("abc")},
      {"partial", "_exit", channel::terminal, "a\n|", std::string(default_pre) + "a\n|"},
      {"partial", "fflush", channel::terminal, "a\n|b", std::string(default_pre) + "a\n|b" + std::string(default_post)},
      // Fully buffered pipe: nothing leaves before the flush, then text and
      // markers in order.
      {"puts", "fflush", channel::pipe, "|" + one, "|" + marked(one)},
      {"all", "exit", channel::pipe, "|" + one + two + three + four,
       "|" + marked(one) + marked(two) + marked(three) + marked(four)},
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
