// The overflow list above 255 under threads: readers scanning it while
// others untrack and track entries never miss a descriptor that stays
// tracked, and copies made by several threads at once are all kept. Run
// under ThreadSanitizer too (the tsan preset).
#include "harness.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(overflow_list_threads, readers_miss_nothing_and_writers_lose_nothing) {
  constexpr int readers = 4, changers = 4, rounds = 2000;
  probe_options opt;
  opt.env = {"VANTOREL_FDS=2,", "VANTOREL_FORCE_WRITE=1"};
  opt.fds = {{2, channel::pipe}};
  opt.timeout_seconds = 120;
  probe_result r = run_probe(probe_path("list_threads", "o0"),
                             {std::to_string(readers), std::to_string(changers), std::to_string(rounds)}, opt);
  const std::string &out = r.pipes[2];
  EXPECT_EQ(occurrences(out, marked("s")), static_cast<std::size_t>(readers * rounds)) << r.report;
  EXPECT_EQ(occurrences(out, marked("a")), static_cast<std::size_t>(changers)) << r.report;
  EXPECT_EQ(unmarked(out).size(), static_cast<std::size_t>(readers * rounds + changers)) << r.report;
  EXPECT_EQ(r.report, "");
  EXPECT_EQ(r.exit_code, 0);
}

}  // namespace
