// Long descriptor lists and long executable paths at the start-up.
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

// Long descriptor lists. The probe sets VANTOREL_FDS itself before its
// first output call to "2," and N distinct descriptors above 255 in a
// scrambled order, 256 + 2 * (k * 7919 % N), then the first tenth of them
// again (a text of 100,000 items is too long to come through an exec).

// The list as it must be handed on: "2,", then each item that is open (256
// and 1000, see list_shows) once, in list order.
std::string handed_on_list(int n) {
  std::string text = "2,";
  for (long k = 0; k < n; ++k) {
    long fd = 256 + 2 * (k * 7919 % n);
    if (fd == 256 || fd == 1000)
      text += std::to_string(fd) + ",";
  }
  return text;
}

std::string fnv1a(const std::string &s) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// Listed (even) and not listed (odd) descriptors, all below 1024 so that
// the default descriptor limit holds them, opened before the start-up (the
// first show): of the listed ones, only those open are tracked.
const strings list_shows = {"place", "2", "256", "place", "2", "257",    //
                            "place", "2", "1000", "place", "2", "1001",  //
                            "show", "2", "show", "256", "show", "257",   //
                            "show", "1000", "show", "1001"};
const std::string list_terminal = on(2) + on(256) + off(257) + on(1000) + off(1001);

TEST(long_descriptor_list, every_open_listed_descriptor_is_tracked_and_handed_on) {
  {
    SCOPED_TRACE("10,000 items, handed on through an exec");
    run_options o;
    strings steps = concat({"setlist", "10000"}, list_shows);
    probe_result r = run(concat(steps, {"exec", "execv", "var-hash", "VANTOREL_PRIVATE_FDS"}), o);
    const std::string expected = handed_on_list(10000);
    EXPECT_EQ(r.report,
              "VANTOREL_PRIVATE_FDS len=" + std::to_string(expected.size()) + " fnv=" + fnv1a(expected) + "\n")
        << r;
    EXPECT_EQ(r.terminal, list_terminal) << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
  {
    SCOPED_TRACE("100,000 items");
    probe_result r = run(concat({"setlist", "100000"}, list_shows), {});
    EXPECT_EQ(r.report, "") << r;
    EXPECT_EQ(r.terminal, list_terminal) << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

// The start-up grows about linearly with the list: whole-run instructions
// (callgrind) with 100,000 items against 10,000, below 20 times (linear is
// about 10, n squared about 100). Only the probe has the library preloaded:
// valgrind runs env, which sets LD_PRELOAD and execs the probe; callgrind
// follows the exec and counts the probe alone.
TEST(long_descriptor_list, start_up_cost_grows_about_linearly) {
  VANTOREL_REQUIRE_TOOL("valgrind");
  const std::string valgrind = find_tool("valgrind");
  scratch_dir dir;
  auto instructions = [&](int n) -> long long {
    const std::string out = dir.file("callgrind." + std::to_string(n));
    run_options o;
    o.preload = false;
    o.timeout_seconds = 90;
    o.program = valgrind;
    strings args = {"--tool=callgrind", "--trace-children=yes", "--callgrind-out-file=" + out,
                    "--log-file=" + dir.file("valgrind." + std::to_string(n) + ".log"), "/usr/bin/env",
                    "LD_PRELOAD=" + library_path(), probe(), "setlist", std::to_string(n)};
    probe_result r = run(concat(args, list_shows), o);
    EXPECT_EQ(r.terminal, list_terminal) << "the library was not loaded, or the set is wrong" << r;
    EXPECT_EQ(r.exit_code, 0) << r;
    for (const std::string &line : lines_with(read_file(out), "summary: "))
      return std::stoll(line.substr(9));
    ADD_FAILURE() << "no callgrind summary in " << out << r;
    return -1;
  };
  const long long small = instructions(10000), large = instructions(100000);
  ASSERT_GT(small, 0);
  ASSERT_GT(large, 0);
  const double ratio = static_cast<double>(large) / static_cast<double>(small);
  std::printf("instructions: 10,000 items %lld, 100,000 items %lld, ratio %.2f\n", small, large, ratio);
  RecordProperty("instructions_10000", std::to_string(small));
  RecordProperty("instructions_100000", std::to_string(large));
  EXPECT_LT(ratio, 20.0);
}

// ---------------------------------------------------------------------------
// A program whose resolved path is longer than 600 bytes is ignored when it
// is listed; the same copy not listed, and the short path with the long one
// listed, are marked.
TEST(ignored_programs, long_executable_path_is_ignored_when_listed) {
  scratch_dir dir;
  const fs::path deep = fs::path(dir.path()) / std::string(200, 'a') / std::string(200, 'b') / std::string(200, 'c');
  fs::create_directories(deep);
  const fs::path copy = deep / "probe_descriptor_steps_o0";
  fs::copy_file(probe(), copy);
  const std::string long_path = fs::canonical(copy).string();
  ASSERT_GT(long_path.size(), 600u);
  const std::string short_path = fs::canonical(probe()).string();

  struct row {
    std::string name;
    std::string program;
    std::string ignored;
    std::string terminal;
  };
  const std::vector<row> rows = {
      {"long path listed", long_path, short_path + "," + long_path, off(2)},
      {"long path not listed", long_path, short_path, on(2)},
      {"short path, long one listed", short_path, long_path, on(2)},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    run_options o;
    o.env = {"VANTOREL_FDS=2,", "VANTOREL_IGNORED_BINARIES=" + c.ignored};
    o.program = c.program;
    probe_result r = run({"exe", "show", "2"}, o);
    EXPECT_EQ(r.report, "exe len=" + std::to_string(c.program.size()) + "\n") << r;
    EXPECT_EQ(r.terminal, c.terminal) << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

}  // namespace
