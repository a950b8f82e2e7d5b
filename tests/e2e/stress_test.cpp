// Many threads at once with probes/stress.c: writers making marked calls on
// descriptor 2 and unmarked calls on descriptor 1, churners duplicating 2 and
// 1 onto descriptors 10..20 and closing them, with and without earlier
// output. No byte lost or doubled, one marker pair per marked call, none on
// unmarked output, in every run.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

struct stress_run {
  std::string mode = "warm";  // or "first"
  int writers = 16;
  int calls = 100;
  int churners = 4;
};

// The lines the probe writes to descriptor 2 (marked) and 1 (unmarked).
std::multiset<std::string> marked_lines(const stress_run &s) {
  std::multiset<std::string> lines;
  if (s.mode == "warm")
    lines.insert("m");
  for (int i = 0; i < s.writers; ++i)
    for (int k = 0; k < s.calls; ++k) {
      std::string id = " " + std::to_string(i) + " " + std::to_string(k);
      const char *kind[] = {"w", "s", "f", "p"};
      lines.insert(kind[k % 4] + id + (k % 4 == 3 ? ": Success" : ""));
    }
  for (int j = 0; j < s.churners; ++j)
    for (int k = 0; k < s.calls; ++k)
      lines.insert("d " + std::to_string(j) + " " + std::to_string(k));
  return lines;
}

std::multiset<std::string> unmarked_lines(const stress_run &s) {
  std::multiset<std::string> lines;
  for (int i = 0; i < s.writers; ++i)
    for (int k = 0; k < s.calls; ++k) {
      const char *kind[] = {"u", "o", "q"};
      lines.insert(kind[k % 3] + (" " + std::to_string(i) + " " + std::to_string(k)));
    }
  for (int j = 0; j < s.churners; ++j)
    for (int k = 0; k < s.calls; ++k)
      lines.insert("e " + std::to_string(j) + " " + std::to_string(k));
  return lines;
}

// `raw` is whole lines, each a single write, with one-byte markers '<' and
// '>' written separately between them: exactly `pairs` of each, no post
// marker ahead of its pre marker, none inside a line, and the lines with
// the markers taken out are `expected`.
void expect_lines_and_pairs(const std::string &raw, const std::multiset<std::string> &expected,
                            std::size_t pairs, const char *what) {
  SCOPED_TRACE(what);
  std::size_t pre = 0, post = 0;
  bool post_ahead = false;
  for (char c : raw) {
    pre += c == '<';
    post += c == '>';
    post_ahead = post_ahead || post > pre;
  }
  EXPECT_EQ(pre, pairs);
  EXPECT_EQ(post, pairs);
  EXPECT_FALSE(post_ahead) << "a post marker came before its pre marker";

  std::multiset<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = raw.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string segment = raw.substr(start, end - start);
    std::size_t text = segment.find_first_not_of("<>");
    ASSERT_NE(text, std::string::npos) << "empty line at byte " << start;
    segment.erase(0, text);
    ASSERT_EQ(segment.find_first_of("<>"), std::string::npos)
        << "marker inside a line: " << escaped(segment);
    lines.insert(segment);
  }
  EXPECT_EQ(raw.find_first_not_of("<>", start), std::string::npos)
      << "text after the last line: " << escaped(raw.substr(start));
  if (lines != expected) {
    std::vector<std::string> missing, extra;
    std::set_difference(expected.begin(), expected.end(), lines.begin(), lines.end(),
                        std::back_inserter(missing));
    std::set_difference(lines.begin(), lines.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    ADD_FAILURE() << missing.size() << " lines missing (first: "
                  << (missing.empty() ? "" : escaped(missing.front())) << "), " << extra.size()
                  << " unexpected (first: " << (extra.empty() ? "" : escaped(extra.front())) << ")";
  }
}

// Runs the probe with descriptor 2 on `err` and 1 on a pipe, and checks
// every line and pair of both outputs; in "first" mode also that a writer
// waited inside its first call while the start-up was held.
void run_and_check(const stress_run &s, std::string_view variant, channel err,
                   std::vector<std::string> env) {
  probe_options opt;
  opt.env = {"VANTOREL_FDS=2,", "VANTOREL_PRE=<", "VANTOREL_POST=>"};
  opt.env.insert(opt.env.end(), env.begin(), env.end());
  opt.fds = {{1, channel::pipe}, {2, err}};
  opt.timeout_seconds = 60;
  probe_result r = run_probe(probe_path("stress", variant),
                             {s.mode, std::to_string(s.writers), std::to_string(s.calls),
                              std::to_string(s.churners)},
                             opt);
  ASSERT_EQ(r.exit_code, 0) << r;
  if (s.mode == "first") {
    int waiting = 0;
    ASSERT_EQ(std::sscanf(r.report.c_str(), "waiting=%d\nfailures=0\n", &waiting), 1) << r;
    ASSERT_TRUE(r.report.ends_with("\nfailures=0\n")) << r;
    ASSERT_GE(waiting, 1) << r;
  } else {
    ASSERT_EQ(r.report, "failures=0\n") << r;
  }
  const std::string &marked_output = err == channel::terminal ? r.terminal : r.pipes[2];
  std::multiset<std::string> marked = marked_lines(s);
  expect_lines_and_pairs(marked_output, marked, marked.size(), "descriptor 2");
  expect_lines_and_pairs(r.pipes[1], unmarked_lines(s), 0, "descriptor 1");
}

class stress : public ::testing::TestWithParam<std::string_view> {};

// Start-up done before the threads start: writers and churners all at once,
// standard error on a pipe (forced) and on a terminal.
TEST_P(stress, writers_and_churners_after_the_start_up) {
  stress_run s;
  {
    SCOPED_TRACE("pipe, forced");
    run_and_check(s, GetParam(), channel::pipe, {"VANTOREL_FORCE_WRITE=1"});
  }
  {
    SCOPED_TRACE("terminal");
    run_and_check(s, GetParam(), channel::terminal, {});
  }
}

// The threads' calls are the first of the process, and the start-up is
// held until another writer waits inside its first call: every call is
// marked in every run, also with a slow start-up (a long list of ignored
// programs to compare after the hold).
TEST_P(stress, first_calls_are_all_marked_in_every_run) {
  std::string ignored = "VANTOREL_IGNORED_BINARIES=";
  while (ignored.size() < 100000)
    ignored += "/usr/bin/not-this-program-" + std::to_string(ignored.size()) + ",";
  stress_run s{.mode = "first", .writers = 16, .calls = 20, .churners = 2};
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    run_and_check(s, GetParam(), channel::pipe,
                  {"VANTOREL_FORCE_WRITE=1", round % 2 == 1 ? ignored : start_up_hold_env});
    if (HasFailure())
      return;
  }
}

INSTANTIATE_TEST_SUITE_P(all, stress, ::testing::ValuesIn(probe_variants), variant_name{});

}  // namespace
