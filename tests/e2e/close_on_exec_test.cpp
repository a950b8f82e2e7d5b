// The descriptor list an exec hands on: descriptors the exec closes are left
// out, everything else goes on as the set holds it.
#include "descriptor_steps.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace descriptor_steps;

namespace {

// The text an exec hands on. A tracked descriptor that the exec closes is
// left out, or the new program would mark whatever it opens there next: with
// VANTOREL_FORCE_WRITE, markers in a file's data. Everything else is handed
// on as the set holds it: descriptors closed since the start-up, the table
// before the list, the list in its order, the empty set. (12 and 700 are
// open from the start, so that the start-up tracks them when listed.)
//
// The same when the exec is the program's first library call: the set the
// start-up would read is filtered as any other. Making 2 close-on-exec with
// fcntl and opening a descriptor close-on-exec run no start-up, so in those
// rows the exec is the first call that does.
//
// Each row's steps keep 0 to 4 occupied (4 is /dev/null); a row whose
// start-up runs first begins with a write. Then the probe runs itself
// again, where the next file opened lands on the lowest free descriptor.
TEST(exec_handed_on_text, close_on_exec_descriptors_are_left_out_and_the_rest_unchanged) {
  struct row {
    std::string name;
    bool started;  // a write runs the start-up before the steps
    strings env;
    strings steps;
    std::string handed_on;
    std::string data_fd;  // where the new program's data file lands; empty: no file
  };
  const std::vector<row> rows = {
      {"dup3 with O_CLOEXEC", true, {"VANTOREL_FDS=2,"}, {"dup3-cloexec", "2", "5"}, "2,", "5"},
      {"tracked copy later marked FD_CLOEXEC", true, {"VANTOREL_FDS=2,"}, {"dup2", "2", "5", "cloexec", "5"}, "2,",
       "5"},
      {"listed descriptor opened close-on-exec", true, {"VANTOREL_FDS=2,5,"}, {"open-cloexec"}, "2,", "5"},
      {"inherited list, close-on-exec copy", true, {"VANTOREL_PRIVATE_FDS=2,5,"}, {"dup3-cloexec", "2", "5"}, "2,",
       "5"},
      {"descriptor closed behind the library's back stays", true, {"VANTOREL_FDS=2,"},
       {"dup2", "2", "7", "rawclose", "7"}, "2,7,", "5"},
      {"table first, then the list in list order, close-on-exec entry left out", true,
       {"VANTOREL_FDS=1,700,2,301,500,12,"}, {"dup2", "2", "301", "dup3-cloexec", "2", "500"}, "1,2,12,700,301,",
       "5"},
      {"empty set", true, {"VANTOREL_FDS="}, {}, "", "5"},
      {"every tracked descriptor close-on-exec", true, {"VANTOREL_FDS=2,"}, {"cloexec", "2"}, "", ""},
      {"first call: stderr made close-on-exec", false, {"VANTOREL_FDS=2,"}, {"cloexec", "2"}, "", "2"},
      {"first call: inherited list, stderr made close-on-exec", false, {"VANTOREL_PRIVATE_FDS=2,"},
       {"cloexec", "2"}, "", "2"},
      {"first call: listed descriptor opened close-on-exec", false, {"VANTOREL_FDS=2,5,"}, {"open-cloexec"}, "2,",
       "5"},
  };
  scratch_dir dir;
  int n = 0;
  for (const std::string &func : all_exec_functions) {
    for (const row &c : rows) {
      SCOPED_TRACE(func + ": " + c.name);
      const std::string data_file = dir.file("data" + std::to_string(n++));
      strings next = {"var", "VANTOREL_PRIVATE_FDS"};
      if (!c.data_fd.empty())
        next = concat({"data", data_file, "DATA"}, next);
      run_options o;
      o.env = concat(c.env, {"VANTOREL_FORCE_WRITE=1", search_path()});
      o.fds = {{2, channel::terminal}, {12, channel::terminal}, {700, channel::terminal}};
      strings first = c.started ? strings{"null", "4", "write", "1", ""} : strings{"null", "4"};
      probe_result r = run(concat(concat(first, c.steps), concat({"exec", func}, next)), o);
      EXPECT_EQ(lines_with(r.report, "VANTOREL_PRIVATE_FDS"), strings{"VANTOREL_PRIVATE_FDS=" + c.handed_on}) << r;
      if (!c.data_fd.empty()) {
        EXPECT_EQ(lines_with(r.report, "data "), (strings{"data fd=" + c.data_fd, "data write=4"})) << r;
        EXPECT_EQ(read_file(data_file), "DATA") << r;
      }
      EXPECT_EQ(lines_with(r.report, "exec="), strings{}) << r;
      EXPECT_EQ(r.exit_code, 0) << r;
    }
  }
}

// A real shell: for a redirection of a group, bash keeps the tracked
// descriptor 2 in a close-on-exec copy while the group's command runs; the
// command must not get that copy's number. Once bash has put 2 back, the
// next command gets 2 again.
TEST(exec_handed_on_text, shell_saved_copy_of_stderr_is_left_out) {
  const std::string show_private = probe() + " var VANTOREL_PRIVATE_FDS";
  run_options o;
  o.env = {"VANTOREL_FDS=2,"};
  o.program = "/bin/bash";
  probe_result r = run({"-c", "{ " + show_private + "; } 2>/dev/null; " + show_private + " show 2"}, o);
  EXPECT_EQ(r.report, "VANTOREL_PRIVATE_FDS=\nVANTOREL_PRIVATE_FDS=2,\n") << r;
  EXPECT_EQ(r.terminal, on(2)) << r;
  EXPECT_EQ(r.exit_code, 0) << r;
}

}  // namespace
