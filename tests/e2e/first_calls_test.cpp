// The very first output calls of a process, made by many threads at once
// while the start-up runs: every call is marked once.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string program(std::string_view variant) { return probe_path("first_calls", variant); }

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

}  // namespace
