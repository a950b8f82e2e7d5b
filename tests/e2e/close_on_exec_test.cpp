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
// Each case's steps keep 0 to 4 occupied (4 is /dev/null) and end with a
// library call, so the start-up has run; then the probe runs itself again,
// where the next file opened lands on 5.
TEST(exec_handed_on_text, close_on_exec_left_out_rest_unchanged) {
  struct row {
    std::string name;
    strings env;
    strings steps;
    std::string handed_on;
    bool data = true;  // 5 is free in the new program: write the data file there
  };
  const std::vector<row> rows = {
      {"dup3 with O_CLOEXEC", {"VANTOREL_FDS=2,"}, {"dup3-cloexec", "2", "5"}, "2,"},
      {"tracked copy later marked FD_CLOEXEC", {"VANTOREL_FDS=2,"}, {"dup2", "2", "5", "cloexec", "5"}, "2,"},
      {"listed descriptor opened close-on-exec", {"VANTOREL_FDS=2,5,"}, {"open-cloexec"}, "2,"},
      {"inherited list, close-on-exec copy", {"VANTOREL_PRIVATE_FDS=2,5,"}, {"dup3-cloexec", "2", "5"}, "2,"},
      {"descriptor closed behind the library's back stays", {"VANTOREL_FDS=2,"}, {"dup2", "2", "7", "rawclose", "7"}, "2,7,"},
      {"table first, then the list in list order, close-on-exec entry left out",
       {"VANTOREL_FDS=1,700,2,301,500,12,"},
       {"dup2", "2", "301", "dup3-cloexec", "2", "500"},
       "1,2,12,700,301,"},
      {"empty set", {"VANTOREL_FDS="}, {}, ""},
      {"every tracked descriptor close-on-exec", {"VANTOREL_FDS=2,"}, {"cloexec", "2"}, "", false},
  };
  scratch_dir dir;
  int n = 0;
  for (const std::string &func : all_exec_functions) {
    for (const row &c : rows) {
      SCOPED_TRACE(func + ": " + c.name);
      const std::string data_file = dir.file("data" + std::to_string(n++));
      strings next = {"var", "VANTOREL_PRIVATE_FDS"};
      if (c.data)
        next = concat({"data", data_file, "DATA"}, next);
      run_options o;
      o.env = concat(c.env, {"VANTOREL_FORCE_WRITE=1", search_path()});
      o.fds = {{2, channel::terminal}, {12, channel::terminal}, {700, channel::terminal}};
      strings steps = concat(concat({"null", "4", "write", "1", ""}, c.steps), concat({"exec", func}, next));
      probe_result r = run(steps, o);
      EXPECT_EQ(lines_with(r.report, "VANTOREL_PRIVATE_FDS"), strings{"VANTOREL_PRIVATE_FDS=" + c.handed_on}) << r;
      if (c.data) {
        EXPECT_EQ(lines_with(r.report, "data "), (strings{"data fd=5", "data write=4"})) << r;
        EXPECT_EQ(read_file(data_file), "DATA") << r;
      }
      EXPECT_EQ(lines_with(r.report, "exec="), strings{}) << r;
      EXPECT_EQ(r.exit_code, 0) << r;
    }
  }
}

// The same when the exec is the program's first library call: the set the
// start-up would read is filtered as any other. Making 2 close-on-exec with
// fcntl and opening a descriptor close-on-exec run no start-up, so each
// row's exec is the first call that does. The new program's data file
// lands on 2 when 2 is closed by the exec.
TEST(exec_handed_on_text, close_on_exec_before_the_start_up_left_out) {
  struct row {
    std::string name;
    strings env;
    strings steps;
    std::string handed_on;
    std::string data_fd;
  };
  const std::vector<row> rows = {
      {"stderr made close-on-exec", {"VANTOREL_FDS=2,"}, {"cloexec", "2"}, "", "data fd=2"},
      {"inherited list, stderr made close-on-exec", {"VANTOREL_PRIVATE_FDS=2,"}, {"cloexec", "2"}, "",
       "data fd=2"},
      {"listed descriptor opened close-on-exec", {"VANTOREL_FDS=2,5,"}, {"open-cloexec"}, "2,", "data fd=5"},
  };
  scratch_dir dir;
  int n = 0;
  for (const std::string &func : all_exec_functions) {
    for (const row &c : rows) {
      SCOPED_TRACE(func + ": " + c.name);
      const std::string data_file = dir.file("data" + std::to_string(n++));
      run_options o;
      o.env = concat(c.env, {"VANTOREL_FORCE_WRITE=1", search_path()});
      strings steps = concat(concat({"null", "4"}, c.steps),
                             {"exec", func, "data", data_file, "DATA", "var", "VANTOREL_PRIVATE_FDS"});
      probe_result r = run(steps, o);
      EXPECT_EQ(lines_with(r.report, "data "), (strings{c.data_fd, "data write=4"})) << r;
      EXPECT_EQ(read_file(data_file), "DATA") << r;
      EXPECT_EQ(lines_with(r.report, "VANTOREL_PRIVATE_FDS"), strings{"VANTOREL_PRIVATE_FDS=" + c.handed_on}) << r;
      EXPECT_EQ(r.exit_code, 0) << r;
    }
  }
}

// A real shell: for a redirection of a group, bash keeps the tracked
// descriptor 2 in a close-on-exec copy while the group's command runs; the
// command must not get that copy's number. Once bash has put 2 back, the
// next command gets 2 again.
TEST(exec_handed_on_text, shell_saved_copy_of_stderr_left_out) {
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
