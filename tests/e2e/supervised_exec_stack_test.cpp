// The exec path's hand-over to a supervisor on a small stack. The
// sanitizer presets leave this out: an instrumented build's frames are
// larger by design.
#include "fake_supervisor.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string static_probe() { return probe_dir() + "/probe_static_writer"; }

// The handing over, with its filter and messages, within the stack budget
// of every exec path: at most 1 KiB more than the call needs without the
// library (the probe measures on a painted alternate stack).
TEST(supervised_exec, handing_over_adds_at_most_1_kib_of_stack) {
  const fs::path copy = fs::path(probe_dir()) / "supervised_exec_scratch" / "not_executable_for_stack";
  fs::create_directories(copy.parent_path());
  fs::copy_file(static_probe(), copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
  auto depth = [](const probe_result &r) {
    auto at = r.report.find("depth=");
    return at == std::string::npos ? -1L : std::stol(r.report.substr(at + 6));
  };
  fake_supervisor s;
  probe_options with;
  with.env = {"VANTOREL_FDS=2,", s.variable(), "PROBE_UNEXECUTABLE=" + copy.string()};
  probe_options without = with;
  without.preload = false;
  const std::string probe = probe_path("small_stack", "o0");
  probe_result plain = run_probe(probe, {"65536", "execv-unexecutable"}, without);
  probe_result r = run_probe(probe, {"65536", "execv-unexecutable"}, with);
  ASSERT_GT(depth(plain), 0) << plain;
  ASSERT_GT(depth(r), 0) << r;
  EXPECT_NE(r.report.find("calls=1"), std::string::npos) << r;
  EXPECT_LE(depth(r) - depth(plain), 1024) << r;
  std::printf("supervised execv: without %ld, with %ld bytes: %+ld\n", depth(plain), depth(r), depth(r) - depth(plain));
  ASSERT_TRUE(s.wait_for(1));
  EXPECT_TRUE(s.registrations()[0].listener);  // the deepest path was taken
  EXPECT_TRUE(s.registrations()[0].exec_failed);
}

}  // namespace
