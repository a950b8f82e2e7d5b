// The shell's own "command not found" in a session, on a pseudo-terminal:
// bash, zsh and fish write it themselves (so the library never sees it), and
// the session's hook writes it marked, worded exactly as the shell's own,
// with status 127; a handler the user defined before the session line still
// runs, marked; with vantorel_off the message is plain again.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.hpp"
#include "pty_session.hpp"
#include "temp_dir.hpp"

namespace {

const std::string post = "\033[0;39m";  // a post string no shell writes by itself
const std::string red = std::string(default_pre);

struct not_found_case {
  std::string name;
  std::string program;       // the shell, started with "-i"
  std::string startup_file;  // relative to HOME
  std::string prompt;        // the start-up file's first lines: the prompt "P> "
  std::string session;       // the session line
  std::string handler;       // a handler of the user's that writes "HANDLED: NAME" and returns 127
  std::string status;        // how the shell names the last status
};

void PrintTo(const not_found_case &c, std::ostream *out) { *out << c.name; }

const not_found_case cases[] = {
    {"bash", "/bin/bash", ".bashrc", "PS1='P> '\n", "eval \"$(vantorel --shell bash --post '\\e[0;39m')\"\n",
     "command_not_found_handle() { printf 'HANDLED: %s\\n' \"$1\" >&2; return 127; }\n", "$?"},
    {"zsh", "zsh", ".zshrc", "PS1='P> '\n", "eval \"$(vantorel --shell zsh --post '\\e[0;39m')\"\n",
     "command_not_found_handler() { printf 'HANDLED: %s\\n' \"$1\" >&2; return 127 }\n", "$?"},
    {"fish", "fish", ".config/fish/config.fish", "function fish_prompt; printf 'P> '; end\n",
     "vantorel --shell fish --post '\\e[0;39m' | source\n",
     "function fish_command_not_found; printf 'HANDLED: %s\\n' $argv[1] >&2; end\n", "$status"},
};

class not_found : public ::testing::TestWithParam<not_found_case> {
 protected:
  // Here, not in start(): a skip there would return to a test body that
  // goes on with no session.
  void SetUp() override { VANTOREL_REQUIRE_TOOL(GetParam().program); }
  // Starts the shell with `startup` as its start-up file.
  void start(const std::string &startup) {
    const not_found_case &c = GetParam();
    std::filesystem::create_directories(std::filesystem::path(home / c.startup_file).parent_path());
    home.write(c.startup_file, startup);
    std::string command_dir = std::filesystem::path(VANTOREL_COMMAND_PATH).parent_path();
    std::vector<std::string> env = {"PATH=" + command_dir + ":/usr/bin:/bin", "HOME=" + home.path(), "TERM=xterm",
                                    "LANG=C", "LC_ALL=C", "XDG_CONFIG_HOME=" + home / ".config",
                                    "XDG_DATA_HOME=" + home / ".local/share", "XDG_CACHE_HOME=" + home / ".cache",
                                    "XDG_RUNTIME_DIR=" + home.path(), "TMPDIR=" + home.path(), "fish_greeting=",
                                    "VANTOREL_CONFIG="};
    session = std::make_unique<pty_session>(std::vector<std::string>{find_tool(c.program), "-i"}, env);
    ASSERT_TRUE(session->wait_for("P> ")) << c.name << " did not start: " << escaped(session->output());
  }
  void TearDown() override {
    if (session) {
      session->send("exit\n");
      session->finish();
    }
  }
  // Types a missing command and the status after it; what the shell wrote
  // in between, from the line after the typed one up to "S=".
  std::string missing(const std::string &status_line) {
    std::size_t at = session->output().size();
    session->send("nosuchcommand42; echo S=\"" + GetParam().status + "\"\n");
    EXPECT_TRUE(session->wait_for(status_line, at)) << escaped(session->output().substr(at));
    std::size_t typed = session->output().find("\n", at);
    std::size_t end = session->output().find(status_line, at);
    EXPECT_TRUE(session->wait_for("P> ", end)) << escaped(session->output().substr(at));
    if (typed == std::string::npos || end == std::string::npos || end < typed)
      return {};
    return session->output().substr(typed + 1, end - typed - 1);
  }
  // The text of the output's line that names the missing command (not the
  // typed line, nor a window title, where a ';' follows it), after the
  // shell's own terminal sequences (which end in a carriage return).
  static std::string message_line(const std::string &output) {
    const std::string missing = "nosuchcommand42";
    std::size_t name = output.find(missing);
    while (name != std::string::npos && output.compare(name + missing.size(), 1, ":") != 0 &&
           output.compare(name + missing.size(), 2, "\r\n") != 0)
      name = output.find(missing, name + 1);
    if (name == std::string::npos)
      return {};
    std::size_t start = output.find_last_of("\r\n", name);
    std::size_t end = output.find("\r\n", name);
    return output.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
  }
  temp_dir home;
  std::unique_ptr<pty_session> session;
};

TEST_P(not_found, is_the_shells_own_message_marked_with_status_127) {
  const not_found_case &c = GetParam();
  // The shell's own message, without a session.
  start(c.prompt);
  std::string own = missing("S=127");
  ASSERT_NE(own.find("nosuchcommand42"), std::string::npos) << escaped(own);
  ASSERT_EQ(own.find(red), std::string::npos) << escaped(own);
  session->send("exit\n");
  session->finish();

  start(c.prompt + c.session);
  std::string marked_message = missing("S=127");
  // The same words, between the session's markers, the post string after
  // the line as the library writes it after a program's.
  const std::string words = message_line(own);
  ASSERT_FALSE(words.empty()) << escaped(own);
  EXPECT_NE(marked_message.find(red + words + "\r\n" + post), std::string::npos)
      << "own: " << escaped(own) << "\nin the session: " << escaped(marked_message);

  // Switched off: the shell's words, plain.
  session->send("vantorel_off\n");
  std::string off = missing("S=127");
  EXPECT_EQ(off.find(red), std::string::npos) << escaped(off);
  EXPECT_EQ(message_line(off), words) << escaped(off);
}

TEST_P(not_found, a_handler_defined_before_the_session_line_still_runs_marked) {
  const not_found_case &c = GetParam();
  start(c.prompt + c.handler + c.session);
  std::string message = missing("S=127");
  EXPECT_NE(message.find(red + "HANDLED: nosuchcommand42"), std::string::npos) << escaped(message);
  EXPECT_NE(message.find(post, message.find("HANDLED")), std::string::npos) << escaped(message);
  // Evaluated twice, the hook does not take itself for the user's handler.
  session->send(c.session);
  message = missing("S=127");
  EXPECT_NE(message.find(red + "HANDLED: nosuchcommand42"), std::string::npos) << escaped(message);
  EXPECT_EQ(message.find("HANDLED", message.find("HANDLED") + 1), std::string::npos) << escaped(message);
}

INSTANTIATE_TEST_SUITE_P(shells, not_found, ::testing::ValuesIn(cases),
                         [](const auto &info) { return info.param.name; });

}  // namespace
