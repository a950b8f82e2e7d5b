// close_range and closefrom untrack what they close, and only that: a call
// that fails leaves the set as it was.
#include "descriptor_steps.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace descriptor_steps;

namespace {

// close_range and closefrom untrack what they close, and only that. Every
// case starts with 2 tracked (a terminal) and tracked copies on 5, 6 and
// 300, with VANTOREL_FORCE_WRITE set; its steps then close some of them.
// Descriptors the case looks at get the terminal back behind the library's
// back (raw dup2), so their tags show what is still tracked; a data file
// opened on a closed 5 must hold only its data. Results and errno, reported
// on the pipe at 1 (close_range may close the report descriptor), must be
// those of the run without the library.
TEST(close_range_and_closefrom, closed_descriptors_are_untracked) {
  scratch_dir dir;
  struct row {
    std::string name;
    strings close;      // the closing call, and steps right after it
    std::vector<int> shown;  // tags written after the terminal is put back on 6 and 300
    bool data;          // then the data file, which must land on 5
    std::string terminal;
    strings exec = {};  // last steps
  };
  const std::vector<row> rows = {
      {"one descriptor", {"close_range", "5", "5", "0"}, {6, 300}, true, on(6) + on(300)},
      {"everything from 3 up", {"close_range", "3", "~0", "0", "fill"}, {6, 300}, true, off(6) + off(300)},
      {"closefrom", {"closefrom", "5"}, {6, 300}, true, off(6) + off(300)},
      {"table part only", {"close_range", "5", "299", "0"}, {6, 300}, true, off(6) + on(300)},
      {"list entry only", {"close_range", "300", "300", "0"}, {5, 6, 300}, false, on(5) + on(6) + off(300)},
      {"unshare flag closes too", {"close_range", "5", "5", "unshare"}, {6, 300}, true, on(6) + on(300)},
      {"first above last: EINVAL, nothing untracked", {"close_range", "5", "3", "0"}, {5, 6, 300}, false,
       on(5) + on(6) + on(300)},
      {"unknown flag: EINVAL, nothing untracked", {"close_range", "5", "5", "bad"}, {5, 6, 300}, false,
       on(5) + on(6) + on(300)},
      // The C library's closefrom then closes one by one, and still untracks.
      {"refused by the system: ENOSYS, nothing untracked", {"no-close_range", "close_range", "3", "~0", "0"},
       {5, 6, 300}, false, on(5) + on(6) + on(300)},
      {"closefrom where close_range is refused", {"no-close_range", "closefrom", "5"}, {6, 300}, true,
       off(6) + off(300)},
      // Closes nothing: 5 stays tracked here, and the exec closes it and
      // leaves it out of the text; the new program opens the data file there.
      {"close-on-exec flag", {"close_range", "5", "5", "cloexec"}, {5}, false, on(5),
       {"exec", "execv", "report-to", "1", "var", "VANTOREL_PRIVATE_FDS", "data", "DATA_FILE", "DATA"}},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    strings steps = concat({"report-to", "1", "write", "1", "", "null", "4"},
                           {"dup2", "2", "5", "dup2", "2", "6", "dup2", "2", "300"});
    steps = concat(concat(steps, c.close), {"place", "2", "6", "place", "2", "300"});
    for (int fd : c.shown)
      steps = concat(steps, {"show", std::to_string(fd)});
    if (c.data)
      steps = concat(steps, {"data", "DATA_FILE", "DATA"});
    run_options o;
    o.env = {"VANTOREL_FDS=2,", "VANTOREL_FORCE_WRITE=1"};
    o.fds = {{1, channel::pipe}, {2, channel::terminal}};
    paired_runs runs = run_with_and_without(dir, concat(steps, c.exec), o);
    const probe_result &with = runs.with, &without = runs.without;
    EXPECT_EQ(with.terminal, c.terminal) << with;
    EXPECT_EQ(without.terminal, unmarked(c.terminal)) << without;
    // Without the library the new program gets no private list at all.
    const std::string private_line = "VANTOREL_PRIVATE_FDS";
    auto other_lines = [&](const probe_result &r) {
      strings out;
      for (const std::string &line : lines_with(r.pipes.at(1), ""))
        if (!line.starts_with(private_line))
          out.push_back(line);
      return out;
    };
    EXPECT_EQ(other_lines(with), other_lines(without)) << with << "\nwithout the library:\n" << without;
    EXPECT_EQ(lines_with(with.pipes.at(1), "close"), lines_with(without.pipes.at(1), "close")) << with;
    EXPECT_EQ(lines_with(with.pipes.at(1), "close").size(), 1u) << with;
    if (c.data || !c.exec.empty()) {
      EXPECT_EQ(lines_with(with.pipes.at(1), "data "), (strings{"data fd=5", "data write=4"})) << with;
      EXPECT_EQ(read_file(runs.with_file), "DATA") << with;
    }
    if (!c.exec.empty())
      EXPECT_EQ(lines_with(with.pipes.at(1), private_line), strings{private_line + "=2,6,300,"}) << with;
    EXPECT_EQ(with.report, "") << with;
    EXPECT_EQ(with.exit_code, 0) << with;
  }
}

}  // namespace
