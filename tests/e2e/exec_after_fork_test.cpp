// Exec in the forked child of a threaded program: no exec function may take
// a lock another thread held at the fork.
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

// A program with a second thread that takes the C library's environment lock
// over and over forks children that exec /bin/true at once. The lock may be
// held at the fork; a child that then needs it never gets it. Every exec
// function must run the child's program as without the library.
TEST(exec_after_fork, threaded_parent_children_never_hang) {
  for (const std::string func : {"execv", "execvp", "execl", "execlp"}) {
    for (bool preload : {false, true}) {
      SCOPED_TRACE(func + (preload ? " with the library" : " without the library"));
      run_options o;
      o.env = {"VANTOREL_FDS=2,"};
      o.preload = preload;
      o.timeout_seconds = 60;
      // The write runs the library's start-up first.
      probe_result r = run({"write", "1", "", "forkexec", func, "200"}, o);
      EXPECT_EQ(r.report, "forkexec " + func + " runs=200 hung=0 failed=0\n") << r;
      EXPECT_EQ(r.exit_code, 0) << r;
    }
  }
}

}  // namespace
