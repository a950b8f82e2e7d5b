// freopen moves a new file onto the stream's descriptor: that number is then
// untracked, so the file holds its data only; with a null path the file stays
// and so does the tracking. fcloseall closes no descriptor.
#include "descriptor_steps.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace descriptor_steps;

namespace {

class stream_reopening : public ::testing::TestWithParam<std::string_view> {};

// Every case starts with 2 tracked (a terminal) and VANTOREL_FORCE_WRITE set,
// so that a tracked file would get markers. Reports go to the pipe on 1 and
// must equal those of the run without the library; the -O2 large-file build
// reaches freopen64.
TEST_P(stream_reopening, reopened_descriptor_is_untracked) {
  scratch_dir dir;
  struct row {
    std::string name;
    strings steps;  // LOG is the file freopen opens, DATA_FILE the data file
    std::string terminal;
    std::string log;   // expected content of LOG ("" when never created)
    std::string data;  // expected content of DATA_FILE
  };
  const std::vector<row> rows = {
      {"onto a file", {"freopen", "LOG", "w", "show", "2"}, "", "<2>", ""},
      {"appending to a file", {"freopen", "LOG", "a", "show", "2", "show", "2"}, "", "<2><2>", ""},
      {"null path: same file, same tracking", {"freopen", "-", "w", "show", "2"}, on(2), "", ""},
      // The failed call has closed the stream: the data file lands on 2.
      {"failing: the stream is closed",
       {"freopen", "/nonexistent/dir/log", "w", "data", "DATA_FILE", "DATA"}, "", "", "DATA"},
      {"fcloseall closes no descriptor", {"fcloseall", "show", "2"}, on(2), "", ""},
  };
  int n = 0;
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    std::map<bool, probe_result> runs;
    std::map<bool, std::string> logs, data;
    for (bool preload : {false, true}) {
      logs[preload] = dir.file("log" + std::to_string(n));
      data[preload] = dir.file("data" + std::to_string(n++));
      strings steps = with_path(with_path(concat({"report-to", "1"}, c.steps), "LOG", logs[preload]),
                                "DATA_FILE", data[preload]);
      run_options o;
      o.env = {"VANTOREL_FDS=2,", "VANTOREL_FORCE_WRITE=1"};
      o.preload = preload;
      o.fds = {{1, channel::pipe}, {2, channel::terminal}};
      o.program = probe_path("descriptor_steps", GetParam());
      runs[preload] = run(steps, o);
    }
    const probe_result &with = runs[true], &without = runs[false];
    EXPECT_EQ(with.terminal, c.terminal) << with;
    EXPECT_EQ(without.terminal, unmarked(c.terminal)) << without;
    EXPECT_EQ(read_file(logs[true]), c.log) << with;
    EXPECT_EQ(read_file(logs[false]), c.log) << without;
    EXPECT_EQ(read_file(data[true]), c.data) << with;
    EXPECT_EQ(with.pipes.at(1), without.pipes.at(1)) << with << "\nwithout the library:\n" << without;
    EXPECT_EQ(with.report, "") << with;
    EXPECT_EQ(with.exit_code, 0) << with;
  }
}

INSTANTIATE_TEST_SUITE_P(all, stream_reopening, ::testing::ValuesIn(probe_variants), variant_name{});

}  // namespace
