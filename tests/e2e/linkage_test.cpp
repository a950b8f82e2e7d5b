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

}  // namespace
