// The library's own calls between its interposers are bound inside it: a
// program that defines vprintf itself cannot come between printf and the C
// library.
#include "harness.hpp"

#include <gtest/gtest.h>

namespace {

class linkage : public ::testing::TestWithParam<std::string_view> {};

TEST_P(linkage, printf_never_reaches_the_programs_vprintf) {
  probe_options opt;
  opt.fds = {{1, channel::terminal}};
  opt.env = {"VANTOREL_FDS=1,"};
  probe_result r = run_probe(probe_path("own_vprintf", GetParam()), {"x"}, opt);
  EXPECT_EQ(r.terminal, marked("2-x")) << r;
  EXPECT_EQ(r.report, "result=3\n") << r;
  EXPECT_EQ(r.exit_code, 0) << r;
}

INSTANTIATE_TEST_SUITE_P(all, linkage, ::testing::ValuesIn(probe_variants), variant_name{});

// npm runs on node, a program that takes the address of functions the
// library defines: the dynamic linker warned about the library there on
// every run, into pipes and $(...) alike. With it preloaded, npm prints its
// version and nothing else.
TEST(linkage, npm_prints_no_word_of_the_dynamic_linker) {
  VANTOREL_REQUIRE_TOOL("nodejs:node", "npm");
  probe_options opt;
  opt.env = {"VANTOREL_FDS=2,", "NO_UPDATE_NOTIFIER=1", "npm_config_update_notifier=false"};
  opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
  probe_result r = run_probe(find_tool("npm"), {"--version"}, opt);
  EXPECT_EQ(r.terminal, "") << r;
  EXPECT_NE(r.pipes[1].find_first_of("0123456789"), std::string::npos) << r;
  EXPECT_EQ(r.pipes[1].find("warning"), std::string::npos) << r;
  EXPECT_EQ(r.exit_code, 0) << r;
}

}  // namespace
