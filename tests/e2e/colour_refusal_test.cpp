// NO_COLOR (set and not empty) and TERM=dumb: nothing is marked unless
// VANTOREL_FORCE_WRITE is set, while tracking and handing the set on across
// exec go on, with probes/exec.c starting probes/env_dump.c.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each probe variant runs every environment row through one exec: the first program writes a tag,
// then the program it starts reports the list it received and writes a second tag. The terminal
// shows whether either side marked, the report whether the set survived.
class colour_refusal : public ::testing::TestWithParam<std::string_view> {};

TEST_P(colour_refusal, refused_colour_marks_nothing_and_hands_the_set_on) {
  struct row {
    std::vector<std::string> env;
    bool marks;
  };
  // "NO_COLOR=" fails a check for mere presence, and "TERM=dumber" fails a prefix match on "dumb".
  const row rows[] = {
      {{}, true},
      {{"NO_COLOR=1"}, false},
      {{"NO_COLOR="}, true},
      {{"TERM=dumb"}, false},
      {{"TERM=dumber"}, true},
      {{"TERM=xterm-256color"}, true},
      {{"NO_COLOR=1", "VANTOREL_FORCE_WRITE=1"}, true},
      {{"TERM=dumb", "VANTOREL_FORCE_WRITE=1"}, true},
  };
  const std::string target = probe_path("env_dump", GetParam());
  for (const row &c : rows) {
    std::string name;
    for (const std::string &e : c.env)
      name += e + " ";
    SCOPED_TRACE(name);
    probe_options opt;
    opt.env = c.env;
    // Descriptor 2 is listed in every row, so missing markers can come only from the row's own
    // variables.
    opt.env.push_back("VANTOREL_FDS=2,");
    probe_result r = run_probe(probe_path("exec", GetParam()),
                               {"write", "2", "<a>", "call", "execv", target, "var", "VANTOREL_PRIVATE_FDS",
                                "mark", "2", "<b>"},
                               opt);
    auto expect = [&](std::string_view text) { return c.marks ? marked(text) : std::string(text); };
    // Each tag has its own pair of markers, as two programs write them; a refused row expects the
    // bare "<a><b>".
    EXPECT_EQ(r.terminal, expect("<a>") + expect("<b>")) << r;
    // Expected in refused rows too: refusing colour must not empty the list.
    EXPECT_EQ(r.report, "VANTOREL_PRIVATE_FDS=2,\n") << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

INSTANTIATE_TEST_SUITE_P(all, colour_refusal, ::testing::ValuesIn(probe_variants), variant_name{});

}  // namespace
