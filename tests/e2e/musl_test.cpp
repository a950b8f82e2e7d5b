// A dynamically linked musl program under the preload: musl's dynamic linker
// loads the library (its NEEDED libc.so.6 taken to be musl itself), and the
// library must leave every byte and the exit status as they are without it,
// on a terminal and on pipes. Named through $LIB (the i386 run), the library
// is not loaded at all, silently: musl expands no $LIB.
#include <gtest/gtest.h>

#include "harness.hpp"

#ifndef VANTOREL_MUSL_PROBE
#error "VANTOREL_MUSL_PROBE must name the musl probe, or be empty without musl-gcc"
#endif

namespace {

TEST(musl, dynamic_program_runs_as_without_the_library) {
  const std::string probe = VANTOREL_MUSL_PROBE;
  if (probe.empty())
    VANTOREL_SKIP_MISSING("musl-tools");
  const std::vector<std::vector<std::pair<int, channel>>> layouts = {
      {{1, channel::terminal}, {2, channel::terminal}},
      {{1, channel::pipe}, {2, channel::terminal}},
      {{1, channel::pipe}, {2, channel::pipe}},
  };
  for (const auto &fds : layouts) {
    probe_options opt;
    opt.fds = fds;
    opt.env = {"VANTOREL_FDS=1,2,"};
    opt.preload = false;
    probe_result without = run_probe(probe, {}, opt);
    opt.preload = true;
    probe_result with = run_probe(probe, {}, opt);

    ASSERT_EQ(without.exit_code, 7) << without;
    EXPECT_EQ(without.report, "preloaded=0\n") << without;
    const bool named_through_token = library_path().find("$LIB") != std::string::npos;
    EXPECT_EQ(with.report, named_through_token ? "preloaded=0\n" : "preloaded=1\n") << with;
    EXPECT_EQ(with.exit_code, without.exit_code) << with;
    EXPECT_EQ(with.terminal, without.terminal) << with;
    EXPECT_EQ(with.pipes, without.pipes) << with;
    // Not an empty run: the program's own lines came out.
    std::string all = without.terminal;
    for (const auto &[fd, bytes] : without.pipes)
      all += bytes;
    EXPECT_NE(all.find("err after dup2"), std::string::npos) << without;
    EXPECT_NE(all.find("out done"), std::string::npos) << without;
  }
}

}  // namespace
