// Exec with environments far larger than a stack frame, and from the
// smallest thread stacks.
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

// The library's own memory for an exec is sized by the caller's data, never
// on the stack: the C library's answer to a huge environment comes back,
// and a memory limit makes the call fail instead of crash.
TEST(exec_large_environment, two_million_variables_get_the_c_librarys_answer) {
  run_options plain;
  plain.env = {"VANTOREL_FDS=2,"};
  plain.preload = false;
  probe_result without = run({"bigenv", "2000000"}, plain);
  ASSERT_EQ(without.report, "execve=-1 E2BIG\n") << without;

  run_options o;
  o.env = {"VANTOREL_FDS=2,"};
  probe_result r = run({"bigenv", "2000000"}, o);
  EXPECT_EQ(r.report, without.report) << r;
  EXPECT_EQ(r.exit_code, 0) << r;

  // No room for the vector: -1 with ENOMEM or E2BIG, as the C library could.
  probe_result limited = run({"bigenv", "2000000", "aslimit"}, o);
  EXPECT_TRUE(limited.report == "execve=-1 ENOMEM\n" || limited.report == "execve=-1 E2BIG\n") << limited;
  EXPECT_EQ(limited.exit_code, 0) << limited;
}

// A child forked by a thread with the smallest stack execs with 1,000
// variables: it runs the new program, which gets them all (and the
// private entry with the library).
TEST(exec_large_environment, execve_from_a_small_thread_stack_hands_on_every_variable) {
  for (bool preload : {false, true}) {
    SCOPED_TRACE(preload ? "with the library" : "without the library");
    run_options o;
    o.env = {"VANTOREL_FDS=2,"};
    o.preload = preload;
    probe_result r = run({"write", "1", "", "thread-execve", "1000"}, o);
    EXPECT_EQ(r.report, std::string(preload ? "envcount=1001\n" : "envcount=1000\n") +
                            "V999=x\nthread-execve status=0\n")
        << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

}  // namespace
