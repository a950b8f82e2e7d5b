// Two copies of the library in one process (two installs in one
// LD_PRELOAD): the program's calls reach the first, whose forwarding slots
// hold the second's definitions. Everything is marked once, tracked once and
// handed on once, as with one copy.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

// Copies of the built library under `dir`, laid out as the build lays it
// out: by what $LIB stands for when the library is named through it (the
// i386 runs, where 64-bit programs started by a probe need the 64-bit
// build), else as one file. Returns the LD_PRELOAD entry for the copy.
std::string copy_library(const std::string &dir) {
  const std::string library = library_path();
  const std::string lib_token = "$LIB";
  const std::size_t at = library.find(lib_token);
  if (at == std::string::npos) {
    fs::create_directories(dir);
    fs::copy_file(library, dir + "/libvantorel.so.0");
    return dir + "/libvantorel.so.0";
  }
  std::istringstream lib_dirs(VANTOREL_LIB_DIRS);
  for (std::string lib_dir; std::getline(lib_dirs, lib_dir, ':');) {
    std::string built = library;
    built.replace(at, lib_token.size(), lib_dir);
    if (!fs::exists(built))
      continue;
    fs::create_directories(dir + "/" + lib_dir);
    fs::copy_file(built, dir + "/" + lib_dir + "/libvantorel.so.0");
  }
  return dir + "/$LIB/libvantorel.so.0";
}

struct copies_case {
  const char *name;
  std::string probe;
  strings args;
  strings env;
  std::string terminal;  // with one copy; the run with two must match it
  std::string report;
};

// Each case with one copy, then with two: the same bytes on the terminal and
// the same report.
TEST(library_copies, a_second_copy_passes_everything_through_to_the_first) {
  scratch_dir scratch("library_copies");
  const std::string first = copy_library(scratch.file("a"));
  const std::string second = copy_library(scratch.file("b"));
  const std::string dump = probe_path("env_dump", "o0");
  const std::string prog = probe_path("reporters", "o0");
  const std::vector<copies_case> cases = {
      {"write", probe_path("write", "o0"), {"tag", "2"}, {"VANTOREL_FDS=2,"}, marked(tag(2)),
       "write(2)=3 EDOM\n"},
      {"perror", prog, {"perror"}, {"VANTOREL_FDS=2,"}, marked("ctx: No such file or directory\n"),
       "count=0\nerrno=ENOENT\n"},
      {"error", prog, {"error_errnum"}, {"VANTOREL_FDS=2,"},
       marked(prog + ": m1: No such file or directory\n"), "count=1\nerrno=ENOENT\n"},
      // A copy of a tracked descriptor is tracked once and handed on once.
      {"dup2 then exec",
       probe_path("exec", "o0"),
       {"dup2", "2", "5", "call", "execve", dump, "var", "VANTOREL_PRIVATE_FDS", "var", "VANTOREL_FDS", "mark", "5",
        "c"},
       {"VANTOREL_FDS=2,"},
       marked("c"),
       "VANTOREL_PRIVATE_FDS=2,5,\nVANTOREL_FDS unset\n"},
      // An exec that is the program's first call: the second copy has not
      // started up, and must still leave the first copy's entry alone.
      {"exec first",
       probe_path("exec", "o0"),
       {"call", "execve", dump, "var", "VANTOREL_PRIVATE_FDS", "var", "VANTOREL_FDS", "mark", "2", "c"},
       {"VANTOREL_FDS=2,"},
       marked("c"),
       "VANTOREL_PRIVATE_FDS=2,\nVANTOREL_FDS unset\n"},
  };
  for (const copies_case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string &preload : {first, first + ":" + second}) {
      SCOPED_TRACE("LD_PRELOAD=" + preload);
      probe_options opt;
      opt.env = c.env;
      opt.env.push_back("LD_PRELOAD=" + preload);
      opt.fds = {{2, channel::terminal}, {5, channel::terminal}};
      probe_result r = run_probe(c.probe, c.args, opt);
      EXPECT_EQ(r.terminal, c.terminal) << r;
      EXPECT_EQ(r.report, c.report) << r;
      EXPECT_EQ(r.exit_code, 0) << r;
    }
  }
}

}  // namespace
