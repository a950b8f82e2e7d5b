// Under a supervisor's filter (VANTOREL_SUPERVISED_FDS names what it marks)
// the library marks nothing on those descriptors, so that each write is
// marked once, by the supervisor; it still marks the other tracked ones,
// and still tracks and hands on every one, with probes/exec.c starting
// probes/env_dump.c.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class supervised_above : public ::testing::TestWithParam<std::string_view> {};

TEST_P(supervised_above, descriptors_a_supervisor_marks_are_left_to_it) {
  struct row {
    std::string supervised;  // VANTOREL_SUPERVISED_FDS, or "-" for unset
    bool marks_2, marks_5;
  };
  const row rows[] = {
      {"-", true, true},
      {"2,", false, true},
      {"5,2,", false, false},
      {"1,", true, true},
      {"", true, true},
      {"x,2,", true, true},  // malformed from its start: read as empty
  };
  const std::string target = probe_path("env_dump", GetParam());
  for (const row &c : rows) {
    SCOPED_TRACE("VANTOREL_SUPERVISED_FDS=" + c.supervised);
    probe_options opt;
    opt.env = {"VANTOREL_FDS=2,"};
    if (c.supervised != "-")
      opt.env.push_back("VANTOREL_SUPERVISED_FDS=" + c.supervised);
    probe_result r = run_probe(probe_path("exec", GetParam()),
                               {"write", "2", "<a>", "dup2", "2", "5", "write", "5", "<b>", "call", "execv",
                                target, "var", "VANTOREL_PRIVATE_FDS", "mark", "2", "<c>", "mark", "5", "<d>"},
                               opt);
    auto expect = [](bool marks, std::string_view text) { return marks ? marked(text) : std::string(text); };
    EXPECT_EQ(r.terminal, expect(c.marks_2, "<a>") + expect(c.marks_5, "<b>") + expect(c.marks_2, "<c>") +
                              expect(c.marks_5, "<d>"))
        << r;
    EXPECT_EQ(r.report, "VANTOREL_PRIVATE_FDS=2,5,\n") << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

INSTANTIATE_TEST_SUITE_P(all, supervised_above, ::testing::ValuesIn(probe_variants), variant_name{});

}  // namespace
