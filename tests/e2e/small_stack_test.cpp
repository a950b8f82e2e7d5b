// The library on small stacks: the first calls of a program, made inside a
// signal handler on a small alternate stack (as a program reporting its own
// stack overflow does), work as without the library, and every path of the
// library adds at most 1 KiB to the stack its caller needs. The asan preset
// leaves these out: an instrumented build's frames are larger by design.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;

std::string probe() { return probe_path("small_stack", "o0"); }

// The configuration that makes the start-up do most: an ignore list and a
// shells list naming the probe itself, with a terminal on standard input, so
// that it reads both /proc/self/exe and /proc/self/cmdline.
probe_options options(bool preload) {
  probe_options opt;
  opt.env = {"VANTOREL_FDS=2,", "VANTOREL_IGNORED_BINARIES=/nonexistent/program",
             "VANTOREL_SHELLS=/nonexistent/sh," + std::filesystem::canonical(probe()).string()};
  opt.fds = {{0, channel::terminal}, {2, channel::terminal}};
  opt.preload = preload;
  return opt;
}

// The probe's report: the bytes of the alternate stack used, or -1.
long depth(const probe_result &r) {
  std::smatch m;
  static const std::regex re("depth=([0-9]+)\n");
  return std::regex_search(r.report, m, re) ? std::stol(m[1]) : -1;
}

const std::vector<strings> first_calls = {{"write"}, {"execve"}, {"execl"}, {"execvp"}};

TEST(small_stack, first_calls_in_a_handler_on_an_8_kib_alternate_stack) {
  for (const strings &calls : first_calls) {
    for (bool preload : {false, true}) {
      SCOPED_TRACE(calls[0] + (preload ? " with the library" : " without the library"));
      strings args = {"8192"};
      args.insert(args.end(), calls.begin(), calls.end());
      probe_result r = run_probe(probe(), args, options(preload));
      EXPECT_NE(depth(r), -1) << r;
      EXPECT_TRUE(r.report.ends_with("calls=1\n")) << r;
      EXPECT_EQ(r.exit_code, 0) << r;
    }
  }
}

// The deepest byte the handler's calls write on a 64 KiB alternate stack,
// with the library against without it. The first calls include the
// library's start-up and its lookups; "warm" rows make the calls once
// before, so the handler takes the paths every later call takes.
TEST(small_stack, library_adds_at_most_1_kib) {
  std::vector<strings> rows = first_calls;
  for (const std::string call : {"write", "execve", "execl", "execvp"})
    rows.push_back({"warm", "write", call});
  for (const strings &calls : rows) {
    std::string name;
    for (const std::string &c : calls)
      name += (name.empty() ? "" : " ") + c;
    SCOPED_TRACE(name);
    strings args = {"65536"};
    args.insert(args.end(), calls.begin(), calls.end());
    probe_result plain = run_probe(probe(), args, options(false));
    probe_result r = run_probe(probe(), args, options(true));
    ASSERT_GT(depth(plain), 0) << plain;
    ASSERT_GT(depth(r), 0) << r;
    std::printf("%-20s without %ld, with %ld bytes: %+ld\n", name.c_str(), depth(plain), depth(r),
                depth(r) - depth(plain));
    EXPECT_LE(depth(r) - depth(plain), 1024) << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

}  // namespace
