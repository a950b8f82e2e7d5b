// Streams without a descriptor (memory and cookie streams): never marked, and
// errno as the C library leaves it.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string program(std::string_view variant) { return probe_path("descriptorless_streams", variant); }

// Every descriptor the memory streams could be mistaken for is tracked, and
// marking is forced: nothing may be marked, and errno stays the caller's.
const std::vector<std::string> everything_forced = {"VANTOREL_FDS=0,1,2,3,4,5,6,7,8,9,", "VANTOREL_FORCE_WRITE=1"};

const char *const descriptorless_kinds[] = {"memstream", "fmemopen", "cookie"};

class descriptorless_streams : public ::testing::TestWithParam<std::string_view> {
 protected:
  probe_result run(std::vector<std::string> args, bool preload) {
    probe_options opt;
    opt.preload = preload;
    opt.env = everything_forced;
    return run_probe(program(GetParam()), args, opt);
  }
};

TEST_P(descriptorless_streams, percent_m_prints_the_callers_error) {
  const std::string expected = "errno=ENOENT\nmem=[open: No such file or directory]\n";
  for (const char *kind : descriptorless_kinds) {
    SCOPED_TRACE(kind);
    probe_result p = run({"percent_m", kind}, false);
    ASSERT_EQ(p.report, expected) << p;
    probe_result r = run({"percent_m", kind}, true);
    EXPECT_EQ(r.report, expected) << r;
    EXPECT_EQ(r.terminal, "") << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

// Results, errno after each call and the stream's content: those of a run
// without the library. There, each successful call leaves errno as it was.
TEST_P(descriptorless_streams, every_member_keeps_errno) {
  for (const char *kind : descriptorless_kinds) {
    SCOPED_TRACE(kind);
    probe_result p = run({"errno", kind}, false);
    ASSERT_EQ(p.exit_code, 0) << p;
    ASSERT_EQ(occurrences(p.report, "errno=EDOM\n"), 14u) << p;
    probe_result r = run({"errno", kind}, true);
    EXPECT_EQ(r.report, p.report) << r;
    EXPECT_EQ(r.terminal, "") << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

INSTANTIATE_TEST_SUITE_P(all, descriptorless_streams, ::testing::ValuesIn(probe_variants), variant_name{});

}  // namespace
