// A session as a user sets it up: the session line in the start-up file of
// bash, zsh, fish and dash (HOME in a scratch folder), the shell started
// interactive on a pseudo-terminal. Scripts and the shells other programs
// start are marked, the user's prompt code sees the status of the command,
// an AddressSanitizer program runs and is marked; with the library's
// interactive-shell list and its NO_COLOR rule, a nested interactive shell's
// prompt and typed text stay unmarked and NO_COLOR=1 marks nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.hpp"
#include "pty_session.hpp"
#include "temp_dir.hpp"

namespace {

const std::string post = "\033[0;39m";  // a post string no shell writes by itself
const std::string red = std::string(default_pre);

struct startup_case {
  std::string name;
  std::string program;             // the shell (a name on PATH or a path), started with "-i"
  std::string startup_file;        // relative to HOME
  std::string startup;             // its text: the user's prompt code, then the session line
  std::string pipeline_status;     // what the prompt code shows after `false | true`; empty: not checked
  std::string nested;              // another interactive shell, started with PS1 set to INNER>
  bool err_trap;                   // the start-up file sets a trap that prints ERR_TRAP on failure
};

void PrintTo(const startup_case &c, std::ostream *out) { *out << c.name; }

// The prompt code prints RC_<status>_<pipe statuses>_ and then the prompt
// "P> "; it is set before the session line, as a user's start-up file has it.
const startup_case cases[] = {
    {"bash", "/bin/bash", ".bashrc",
     "PS1='P> '\n"
     "PROMPT_COMMAND='__rc=$? __ps=\"${PIPESTATUS[*]}\"; printf \"RC_%s_%s_\\n\" \"$__rc\" \"$__ps\"'\n"
     "trap 'printf \"ERR_TRAP\\n\"' ERR\n"
     "eval \"$(vantorel --shell bash --post '\\e[0;39m')\"\n",
     "RC_0_1 0_", "ENV= PS1='INNER> ' dash -i", true},
    // Prompt code added after the session line runs after the hook, which
    // hands it the status (a pipeline's PIPESTATUS then holds one status).
    {"bash_after", "/bin/bash", ".bashrc",
     "PS1='P> '\n"
     "trap 'printf \"ERR_TRAP\\n\"' ERR\n"
     "eval \"$(vantorel --shell bash --post '\\e[0;39m')\"\n"
     "PROMPT_COMMAND+=$'\\n''printf \"RC_%s_\\n\" \"$?\"'\n",
     "", "ENV= PS1='INNER> ' dash -i", true},
    {"zsh", "zsh", ".zshrc",
     "PS1='P> '\n"
     "precmd() { printf 'RC_%s_%s_\\n' $? \"$pipestatus\" }\n"
     "TRAPZERR() { printf 'ERR_TRAP\\n' }\n"
     "eval \"$(vantorel --shell zsh --post '\\e[0;39m')\"\n",
     "RC_0_1 0_", "PS1='INNER> ' bash --norc -i", true},
    {"fish", "fish", ".config/fish/config.fish",
     "function fish_prompt; printf 'RC_%s_%s_\\nP> ' $status \"$pipestatus\"; end\n"
     "vantorel --shell fish --post '\\e[0;39m' | source\n",
     "RC_0_1 0_", "env PS1='INNER> ' bash --norc -i", false},
    {"dash", "/bin/dash", ".shrc",
     "PS1='RC_$?_\nP> '\n"
     "eval \"$(vantorel --shell sh --post '\\e[0;39m')\"\n",
     "RC_0_", "PS1='INNER> ' bash --norc -i", false},
};

class session_startup : public ::testing::TestWithParam<startup_case> {
 protected:
  void SetUp() override {
    const startup_case &c = GetParam();
    VANTOREL_REQUIRE_TOOL(c.program);
    const std::string path = find_tool(c.program);
    std::filesystem::create_directories(std::filesystem::path(home / c.startup_file).parent_path());
    home.write(c.startup_file, c.startup);
    std::string command_dir = std::filesystem::path(VANTOREL_COMMAND_PATH).parent_path();
    std::vector<std::string> env = {"PATH=" + command_dir + ":" VANTOREL_CLI_FIXTURE_DIR ":/usr/bin:/bin",
                                    "HOME=" + home.path(), "TERM=xterm", "LANG=C", "LC_ALL=C",
                                    "XDG_CONFIG_HOME=" + home / ".config", "XDG_DATA_HOME=" + home / ".local/share",
                                    "XDG_CACHE_HOME=" + home / ".cache", "XDG_RUNTIME_DIR=" + home.path(),
                                    "TMPDIR=" + home.path(), "ENV=" + home / ".shrc", "fish_greeting=", "SHELL=" + path};
    session = std::make_unique<pty_session>(std::vector<std::string>{path, "-i"}, env);
    ASSERT_TRUE(session->wait_for("P> ")) << c.name << " did not start: " << escaped(session->output());
  }

  void TearDown() override {
    if (session) {
      session->send("exit\n");
      session->finish();
    }
  }

  // Types `line` and waits for `expect` in what follows, then for the next
  // prompt; the output from the typed line on.
  std::string step(const std::string &line, const std::string &expect) {
    std::size_t at = session->output().size();
    session->send(line + "\n");
    bool seen = session->wait_for(expect, at);
    EXPECT_TRUE(seen) << GetParam().name << ": no " << escaped(expect) << " after typing " << line
                      << "\n  output: " << escaped(session->output().substr(at));
    std::size_t after = seen ? session->output().find(expect, at) + expect.size() : at;
    EXPECT_TRUE(session->wait_for("P> ", after)) << escaped(session->output().substr(at));
    return session->output().substr(at);
  }

  temp_dir home;
  std::unique_ptr<pty_session> session;
};

// The typed lines spell each expected word with quotes inside it, so that
// the echo of a typed line never looks like the output.
TEST_P(session_startup, scripts_and_shells_started_by_programs_are_marked) {
  const startup_case &c = GetParam();
  VANTOREL_REQUIRE_TOOL("python3");
  home.write("err.sh", "#!" + find_tool(c.program) + "\necho SCRIPT_ERR >&2\n", 0755);
  step(home / "err.sh", red + "SCRIPT_ERR");
  std::string out = step("python3 -c 'import subprocess; subprocess.run([\"bash\",\"-c\",\"ls /nonexistent-\" + \"x\"])'",
                         red + "ls:");
  std::size_t message = out.find("/nonexistent-x'", out.find(red + "ls:"));
  ASSERT_NE(message, std::string::npos) << escaped(out);
  EXPECT_NE(out.find(post, message), std::string::npos) << escaped(out);
  // bash started by another shell's -c: the way make and xargs start it.
  step("sh -c 'bash -c \"echo SUB_\"\"ERR >&2\"'", red + "SUB_ERR");
}

TEST_P(session_startup, prompt_code_sees_the_status_of_the_command) {
  const startup_case &c = GetParam();
  std::string out = step("false", "RC_1_");
  if (c.err_trap) {  // the user's trap runs once for the command, never for the hook
    std::size_t first = out.find("ERR_TRAP");
    EXPECT_NE(first, std::string::npos) << escaped(out);
    EXPECT_EQ(out.find("ERR_TRAP", first + 1), std::string::npos) << escaped(out);
  }
  if (!c.pipeline_status.empty())
    step("false | true", c.pipeline_status);
  // The hook still ended the marking before the prompt.
  out = step("printf 'OPEN_%s' END", "OPEN_END");
  EXPECT_NE(out.find(post, out.find("OPEN_END")), std::string::npos) << escaped(out);
}

TEST_P(session_startup, address_sanitizer_program_runs_and_is_marked) {
  probe_options plain;
  plain.preload = false;
  plain.fds = {{1, channel::pipe}, {2, channel::pipe}};
  probe_result alone = run_probe(VANTOREL_CLI_FIXTURE_DIR "/fixture_asan", {}, plain);
  if (alone.exit_code != 0) {
    VANTOREL_SKIP_UNAVAILABLE("a program built with AddressSanitizer does not run (" << alone << ")");
  }
  std::string out = step("fixture_asan && echo EXIT_\"OK\"", "EXIT_OK");
  EXPECT_NE(out.find(red + "hello from the fixture"), std::string::npos) << escaped(out);
  EXPECT_EQ(out.find("ASan runtime"), std::string::npos) << escaped(out);
}

// Needs the library's VANTOREL_SHELLS: an interactive shell marks nothing.
TEST_P(session_startup, nested_interactive_shell_leaves_prompt_and_typed_text_alone) {
  const startup_case &c = GetParam();
  std::size_t at = session->output().size();
  session->send(c.nested + "\n");
  ASSERT_TRUE(session->wait_for("INNER> ", at)) << escaped(session->output().substr(at));
  session->send("echo TYPED_\"TEXT\"\n");
  ASSERT_TRUE(session->wait_for("TYPED_TEXT", at)) << escaped(session->output().substr(at));
  ASSERT_TRUE(session->wait_for("INNER> ", session->output().find("TYPED_TEXT", at)))
      << escaped(session->output().substr(at));
  EXPECT_EQ(session->output().find(red, at), std::string::npos)
      << "marked in the nested shell: " << escaped(session->output().substr(at));
  // Its scripts are still marked: it handed on what it received.
  at = session->output().size();
  session->send("bash -c 'echo INNER_\"ERR\" >&2'\n");
  EXPECT_TRUE(session->wait_for(red + "INNER_ERR", at)) << escaped(session->output().substr(at));
  ASSERT_TRUE(session->wait_for("INNER> ", at)) << escaped(session->output().substr(at));
  session->send("exit\n");
  ASSERT_TRUE(session->wait_for("P> ", at)) << escaped(session->output().substr(at));

  // The control: the same shell with no shells list reddens its prompt, so
  // the check above could fail.
  at = session->output().size();
  session->send("env VANTOREL_SHELLS= " + c.nested + "\n");
  session->send("echo CONTROL_\"DONE\"\n");
  ASSERT_TRUE(session->wait_for("CONTROL_DONE", at)) << escaped(session->output().substr(at));
  EXPECT_NE(session->output().find(red, at), std::string::npos) << escaped(session->output().substr(at));
  session->send("exit\n");
  ASSERT_TRUE(session->wait_for("P> ", at)) << escaped(session->output().substr(at));
}

// Needs the library's NO_COLOR rule.
TEST_P(session_startup, no_color_command_is_not_marked) {
  std::string out = step("NO_COLOR=1 ls /nonexistent-\"y\"", "cannot access '/nonexistent-y'");
  EXPECT_EQ(out.find(red), std::string::npos) << escaped(out);
  out = step("ls /nonexistent-\"z\"", "cannot access '/nonexistent-z'");
  EXPECT_NE(out.find(red + "ls:"), std::string::npos) << escaped(out);
}

INSTANTIATE_TEST_SUITE_P(all, session_startup, ::testing::ValuesIn(cases),
                         [](const auto &info) { return info.param.name; });

}  // namespace
