// A listed descriptor that is not open at the start-up is not tracked: a file
// opened on that number later, or copied from it, is no copy of the marked
// descriptor and gets no markers.
#include "descriptor_steps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace descriptor_steps;

namespace {

// Every case has VANTOREL_FORCE_WRITE set, so that a tracked file would get
// markers, and 2 and 300 open on the terminal; 4 and 5 are closed until the
// steps open something there. Descriptors the case looks at get the
// terminal put back behind the library's back (raw dup2), so their tags show
// what the start-up tracked. Every case starts with the start-up (an empty
// write). Reports (pipe on 1) must equal those of the run without the
// library.
TEST(descriptors_at_start_up, closed_ones_are_not_tracked) {
  scratch_dir dir;
  // 2, 5 and 300, then 20 numbers that are not open: more than the start-up
  // polls from its stack buffer at once.
  std::string long_list = "2,5,300,";
  for (int fd = 310; fd < 330; ++fd)
    long_list += std::to_string(fd) + ",";
  struct row {
    std::string name;
    std::string list;  // VANTOREL_FDS
    strings steps;     // DATA_FILE names the data file
    std::string terminal;
    std::string data = "";  // expected content of the data file, if any
    strings before = {};    // steps before the start-up
  };
  const std::vector<row> rows = {
      {"closed table entry: a file opened there", "2,5,",
       {"fill", "data", "DATA_FILE", "DATA"}, "", "DATA"},
      {"closed table entry put back behind the library's back", "2,5,",
       {"place", "2", "5", "show", "5", "show", "2"}, off(5) + on(2)},
      {"closed list entry", "2,300,301,", {"place", "2", "301", "show", "301", "show", "300"}, off(301) + on(300)},
      {"long list", long_list,
       {"place", "2", "315", "show", "315", "show", "300", "fill", "data", "DATA_FILE", "DATA"}, off(315) + on(300),
       "DATA"},
      // The new shell receives 2 in its list while 2 is closed. Its first
      // output runs its start-up; then it opens the file on the free 2 and
      // moves it onto 1 with dup2: 1 must not become a copy of a marked 2.
      // poll refuses more descriptors at once than RLIMIT_NOFILE: smaller
      // groups, then one at a time, still leave the closed 5 out.
      {"a descriptor limit below the list's length", long_list, {"fill", "data", "DATA_FILE", "DATA"}, "", "DATA",
       {"nofile", "8"}},
      // With no descriptor allowed at all, poll takes none: one at a time,
      // the open 2 is kept.
      {"a descriptor limit of 0", long_list, {"show", "2"}, on(2), "", {"nofile", "0"}},
      {"a shell started with 2 closed", "2,",
       {"rawclose", "2", "run", "/bin/sh", "-c", "echo first; echo DATA > DATA_FILE"}, "", "DATA\n"},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    run_options o;
    o.env = {"VANTOREL_FDS=" + c.list, "VANTOREL_FORCE_WRITE=1"};
    o.fds = {{1, channel::pipe}, {2, channel::terminal}, {300, channel::terminal}};
    paired_runs runs = run_with_and_without(
        dir, concat(concat(concat({"report-to", "1"}, c.before), {"write", "1", ""}), c.steps), o);
    const probe_result &with = runs.with, &without = runs.without;
    EXPECT_EQ(with.terminal, c.terminal) << with;
    EXPECT_EQ(without.terminal, unmarked(c.terminal)) << without;
    if (!c.data.empty()) {
      EXPECT_EQ(read_file(runs.with_file), c.data) << with;
      EXPECT_EQ(read_file(runs.without_file), c.data) << without;
    }
    EXPECT_EQ(with.pipes.at(1), without.pipes.at(1)) << with << "\nwithout the library:\n" << without;
    EXPECT_EQ(with.report, "") << with;
    EXPECT_EQ(with.exit_code, without.exit_code) << with;
  }
}

}  // namespace
