// The very first output calls of a process, made by many threads at once
// while the start-up runs: every call is marked once.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string program(std::string_view variant) { return probe_path("first_calls", variant); }

constexpr int thread_count = 16;
constexpr int calls_per_thread = 20;

// A value that does not name the probe, long enough (about 100 KB) that the
// start-up, which compares the program's path with each item, takes a good
// while after its hold.
std::string long_ignored_list() {
  std::string list = "VANTOREL_IGNORED_BINARIES=";
  for (int i = 0; list.size() < 100 * 1024; ++i)
    list += "/usr/lib/nothing-here/program-" + std::to_string(i) + ",";
  return list;
}

struct first_calls_outcome {
  bool good = true;
  std::string failure;  // what was wrong, for the first bad run
  int waiting = 0;      // threads that waited inside their first call while the start-up was held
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
  int ok_lines = 0;
  for (std::string word; in >> word;) {
    int i;
    if (word == "ok") {
      in >> i;
      ++ok_lines;
    } else if (word.starts_with("waiting=")) {
      out.waiting = std::stoi(word.substr(8));
    }
  }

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
  // 100 runs, in each of which the start-up is held until `wanted` ("one"
  // or "all") of the other threads wait inside their first call.
  void run_many(const std::string &wanted, const std::string &ignored) {
    probe_options opt;
    opt.env = {"VANTOREL_FDS=2,", "VANTOREL_PRE=<", "VANTOREL_POST=>", ignored};
    const int least_waiting = wanted == "all" ? thread_count - 1 : 1;
    constexpr int runs = 100;
    int bad = 0;
    std::string first_failure;
    for (int run = 0; run < runs; ++run) {
      first_calls_outcome o = check_first_calls(run_probe(program(GetParam()), {"first", wanted}, opt));
      if (o.good && o.waiting < least_waiting)
        o.good = false, o.failure = std::to_string(o.waiting) + " threads waited for the held start-up";
      if (!o.good && bad++ == 0)
        first_failure = "run " + std::to_string(run) + ": " + o.failure;
    }
    EXPECT_EQ(bad, 0) << bad << " of " << runs << " runs went wrong; the first: " << first_failure;
  }
};

// Each thread's first call fills the slot of its function, so several claim
// the start-up together: every one of them must see the whole tracked set,
// also the one that arrives while another runs the start-up.
TEST_P(first_calls, one_pair_per_call_when_a_thread_meets_the_start_up) { run_many("one", start_up_hold_env); }

// Every other thread arrives while the start-up runs (it is held until all
// of them wait, then compares the path with a long list): they all wait for
// it, and each call still has its one pair.
TEST_P(first_calls, one_pair_per_call_when_every_thread_waits_for_the_start_up) {
  run_many("all", long_ignored_list());
}

INSTANTIATE_TEST_SUITE_P(all, first_calls, ::testing::ValuesIn(probe_variants), variant_name{});

}  // namespace
