// --check answers for the situation it is asked in, and says which in its
// first line: in a bash session (set up by the session line) for the command
// typed at the prompt, outside one for `vantorel COMMAND`. The what-to-do
// lines are typed at the prompt as printed.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.hpp"
#include "pty_session.hpp"
#include "temp_dir.hpp"

namespace {

const std::string command = VANTOREL_COMMAND_PATH;
const std::string fixtures = VANTOREL_CLI_FIXTURE_DIR;
const std::string red = std::string(default_pre);

std::vector<std::string> environment(const temp_dir &home) {
  std::string command_dir = std::filesystem::path(command).parent_path();
  return {"PATH=" + command_dir + ":" + fixtures + ":/usr/bin:/bin", "HOME=" + home.path(), "TERM=xterm",
          "LANG=C", "LC_ALL=C", "VANTOREL_CONFIG=", "PS1=P> "};
}

class check_situation : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTOREL_REQUIRE_TOOL("bash");
    session = std::make_unique<pty_session>(std::vector<std::string>{"/bin/bash", "--norc", "--noprofile", "-i"},
                                            environment(home));
    ASSERT_TRUE(session->wait_for("P> ")) << escaped(session->output());
  }
  void TearDown() override {
    session->send("exit\n");
    session->finish();
  }
  // Types `line` and returns what follows up to the next prompt.
  std::string type(const std::string &line) {
    std::size_t at = session->output().size();
    session->send(line + "\n");
    std::size_t echo = at;
    EXPECT_TRUE(session->wait_for("\n", at)) << escaped(session->output().substr(at));
    echo = session->output().find('\n', at) + 1;
    EXPECT_TRUE(session->wait_for("P> ", echo)) << line << ": " << escaped(session->output().substr(at));
    std::size_t prompt = session->output().find("P> ", echo);
    return session->output().substr(echo, prompt == std::string::npos ? std::string::npos : prompt - echo);
  }
  static std::string what_to_do(const std::string &verdict) {
    std::size_t at = verdict.find("  what to do: ");
    if (at == std::string::npos)
      return {};
    at += 14;
    std::size_t end = verdict.find_first_of("\r\n", at);
    return verdict.substr(at, end - at);
  }
  temp_dir home;
  std::unique_ptr<pty_session> session;
};

TEST_F(check_situation, a_static_program_in_a_session_and_for_vantorel_command) {
  // Outside a session: for vantorel COMMAND, which supervises it.
  std::string outside = type("vantorel --check fixture_static");
  EXPECT_NE(outside.find("vantorel fixture_static: would be marked, supervised: "), std::string::npos)
      << escaped(outside);

  type("eval \"$(vantorel --shell bash)\"");
  // In a session whose line was evaluated at the prompt, the shell has no
  // library: typed at the prompt, it is not supervised.
  std::string inside = type("vantorel --check fixture_static");
  EXPECT_NE(inside.find("fixture_static, run in this session: not marked: "), std::string::npos) << escaped(inside);
  EXPECT_NE(inside.find("this shell has no library in it"), std::string::npos) << escaped(inside);
  std::string line = what_to_do(inside);
  EXPECT_EQ(line, "vantorel fixture_static") << escaped(inside);
  // Typed as it is, it marks.
  EXPECT_NE(type(line).find(red + "hello from the fixture"), std::string::npos);
  // And typed plain, it does not: the verdict was true.
  std::string plain = type("fixture_static");
  EXPECT_NE(plain.find("hello from the fixture"), std::string::npos) << escaped(plain);
  EXPECT_EQ(plain.find(red), std::string::npos) << escaped(plain);

  // Settings given: the question is about vantorel SETTINGS COMMAND.
  std::string given = type("vantorel --check -d 1,2 fixture_static");
  EXPECT_NE(given.find("vantorel -d 1,2 fixture_static: would be marked, supervised: "), std::string::npos)
      << escaped(given);
}

TEST_F(check_situation, a_session_switched_off_says_so_and_how_to_switch_it_on) {
  type("eval \"$(vantorel --shell bash)\"");
  std::string on = type("vantorel --check ls");
  EXPECT_NE(on.find("ls, run in this session: would be marked: "), std::string::npos) << escaped(on);
  type("vantorel_off");
  std::string off = type("vantorel --check ls");
  EXPECT_NE(off.find("ls, run in this session: not marked: marking is switched off in this session"),
            std::string::npos)
      << escaped(off);
  std::string line = what_to_do(off);
  EXPECT_EQ(line, "vantorel_on") << escaped(off);
  type(line);
  EXPECT_NE(type("ls /nonexistent-\"q\"").find(red + "ls: cannot access"), std::string::npos);
}

}  // namespace
