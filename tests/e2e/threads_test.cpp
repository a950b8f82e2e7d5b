// Output from several threads: each thread keeps its own nesting, so every
// marked call writes its own pair, and overlapping first calls neither crash
// nor lose output.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <utility>
#include <vector>

#include <algorithm>
#include <set>
#include <string>

namespace {

constexpr int thread_count = 16;

// One-byte markers make the chunks of different threads countable: the pty
// receives whole write()s, interleaved in any order.
probe_options threaded_options() {
  probe_options opt;
  opt.env = {"VANTOREL_FDS=2,", "VANTOREL_PRE=<", "VANTOREL_POST=>"};
  return opt;
}

std::set<std::string> lines_of(const std::string &text) {
  std::set<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.insert(text.substr(start, end - start));
  return lines;
}

std::set<std::string> all_ok(int count) {
  std::set<std::string> lines;
  for (int i = 0; i < count; ++i)
    lines.insert(std::to_string(i) + " ok errno=0");
  return lines;
}

// Every "t<i>." is present once when the markers are taken out.
void expect_every_text_once(const std::string &terminal, int count) {
  std::string rest;
  std::copy_if(terminal.begin(), terminal.end(), std::back_inserter(rest),
               [](char c) { return c != '<' && c != '>'; });
  for (int i = 0; i < count; ++i) {
    std::string text = "t" + std::to_string(i) + ".";
    size_t at = rest.find(text);
    ASSERT_NE(at, std::string::npos) << "missing " << text << " in " << escaped(terminal);
    rest.erase(at, text.size());
  }
  EXPECT_EQ(rest, "") << escaped(terminal);
}

class threads : public ::testing::TestWithParam<std::string_view> {};

TEST_P(threads, each_thread_writes_its_own_pair) {
  probe_result r = run_probe(probe_path("threads", GetParam()), {"marked", std::to_string(thread_count)},
                             threaded_options());
  ASSERT_EQ(r.exit_code, 0) << r;
  ASSERT_TRUE(r.terminal.starts_with("<m>")) << r;
  EXPECT_EQ(lines_of(r.report), all_ok(thread_count)) << r;
  // Pre, text and post are separate writes with no lock between them, so
  // another thread's chunk may fall in between; every call still has its
  // own pair, half of them written through write and half into the stream.
  std::string threads_part = r.terminal.substr(3);
  EXPECT_EQ(std::count(threads_part.begin(), threads_part.end(), '<'), thread_count) << r;
  EXPECT_EQ(std::count(threads_part.begin(), threads_part.end(), '>'), thread_count) << r;
  expect_every_text_once(threads_part, thread_count);
}

// All threads make their first call into the library at once, so several
// fill the slot and try to claim the start-up together. One runs it and the
// others wait for it: every call is marked, with one whole pair, and no text
// is lost, doubled or cut. The start-up is held until another thread waits
// inside its first call, so every round has the overlap.
TEST_P(threads, overlapping_first_calls_lose_nothing) {
  probe_options opt = threaded_options();
  opt.env.push_back(start_up_hold_env);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    probe_result r = run_probe(probe_path("threads", GetParam()), {"first", std::to_string(thread_count)}, opt);
    ASSERT_EQ(r.exit_code, 0) << r;
    std::set<std::string> lines = lines_of(r.report);
    int waiting = 0;
    for (auto it = lines.begin(); it != lines.end();)
      if (std::sscanf(it->c_str(), "waiting=%d", &waiting) == 1)
        it = lines.erase(it);
      else
        ++it;
    EXPECT_GE(waiting, 1) << r;
    EXPECT_EQ(lines, all_ok(thread_count)) << r;
    EXPECT_EQ(std::count(r.terminal.begin(), r.terminal.end(), '<'), thread_count) << r;
    EXPECT_EQ(std::count(r.terminal.begin(), r.terminal.end(), '>'), thread_count) << r;
    expect_every_text_once(r.terminal, thread_count);
  }
}

// A child forked while another thread is inside the start-up (held there
// until the fork has returned) runs the start-up itself instead of waiting
// for a thread it does not have, and sees the whole set: descriptor 2 comes
// last in a long list, so a child that took a half-read set would write its
// "c" unmarked.
TEST_P(threads, fork_during_start_up_neither_hangs_nor_loses_the_set) {
  std::string list;
  for (int fd = 256; fd < 20256; ++fd)
    list += std::to_string(fd) + ",";
  list += "2,";
  probe_options opt;
  opt.env = {"VANTOREL_FDS=" + list, start_up_hold_env};
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    probe_result r = run_probe(probe_path("startup_fork", GetParam()), {}, opt);
    ASSERT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(r.report, "child exited=1 status=0\nduring start-up=1\n") << r;
    EXPECT_EQ(r.terminal, marked("c")) << r;
  }
}

INSTANTIATE_TEST_SUITE_P(all, threads, ::testing::ValuesIn(probe_variants), variant_name{});

}  // namespace
