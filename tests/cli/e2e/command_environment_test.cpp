// What the command's environment does for the programs it runs, beyond the
// variables run_test checks: a program built with AddressSanitizer runs and
// is marked, and (with the library's interactive-shell list) `vantorel bash`
// leaves the shell's prompt and typed text alone while marking its programs.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.hpp"
#include "pty_session.hpp"
#include "temp_dir.hpp"

namespace {

const std::string red = std::string(default_pre);

TEST(command_run, address_sanitizer_program_runs_and_is_marked) {
  probe_options opt;
  opt.preload = false;
  opt.fds = {{1, channel::pipe}, {2, channel::pipe}};
  probe_result alone = run_probe(VANTOREL_CLI_FIXTURE_DIR "/fixture_asan", {}, opt);
  if (alone.exit_code != 0) {
    VANTOREL_SKIP_UNAVAILABLE("a program built with AddressSanitizer does not run (" << alone << ")");
  }
  opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
  // The user's own sanitizer options are kept.
  opt.env.push_back("ASAN_OPTIONS=detect_leaks=0");
  probe_result r = run_probe(VANTOREL_COMMAND_PATH, {VANTOREL_CLI_FIXTURE_DIR "/fixture_asan"}, opt);
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.terminal, marked("hello from the fixture\n")) << r;
}

// Needs the library's VANTOREL_SHELLS: `vantorel bash` as a user types it.
TEST(command_run, interactive_shell_leaves_its_prompt_alone) {
  temp_dir home;
  std::string command_dir = std::filesystem::path(VANTOREL_COMMAND_PATH).parent_path();
  pty_session s({VANTOREL_COMMAND_PATH, "bash", "--norc", "-i"},
                {"PATH=" + command_dir + ":/usr/bin:/bin", "HOME=" + home.path(), "TERM=xterm", "LANG=C",
                 "PS1=CMD> "});
  ASSERT_TRUE(s.wait_for("CMD> ")) << escaped(s.output());
  s.send("echo TYPED_\"TEXT\"\n");
  ASSERT_TRUE(s.wait_for("TYPED_TEXT")) << escaped(s.output());
  ASSERT_TRUE(s.wait_for("CMD> ", s.output().find("TYPED_TEXT"))) << escaped(s.output());
  EXPECT_EQ(s.output().find(red), std::string::npos) << escaped(s.output());
  std::size_t at = s.output().size();
  s.send("ls /nonexistent-\"w\"\n");
  EXPECT_TRUE(s.wait_for(red + "ls:", at)) << escaped(s.output().substr(at));
  s.send("exit\n");
  EXPECT_EQ(s.finish(), 2) << escaped(s.output());  // ls's status
}

}  // namespace
