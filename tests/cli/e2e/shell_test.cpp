// --shell in real interactive shells on a pseudo-terminal: the code is
// evaluated twice, then a program's standard error is marked, and so is a
// script's (the shell's executable running `-c`), the hook ends marking
// before each prompt, and vantorel_off / vantorel_on switch it.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "harness.hpp"
#include "other_users_warning.hpp"
#include "pty_session.hpp"
#include "temp_dir.hpp"

namespace {

const std::string post = "\033[0;39m";  // a post string no shell writes by itself

struct shell_case {
  std::string name;                     // --shell NAME
  std::vector<std::string> interactive;  // starts it interactive, without start-up files
                                        // (the program by path, or by name on PATH)
  std::string eval;                     // evaluates vantorel's output
  std::string nested;                   // runs TEXT in a new shell of this kind: nested + "'TEXT'"
};

void PrintTo(const shell_case &c, std::ostream *out) { *out << c.name; }

const std::string session_options = "--post '\\e[0;39m'";

const shell_case shells[] = {
    {"bash", {"/bin/bash", "--norc", "--noprofile", "-i"},
     "eval \"$(vantorel --shell bash " + session_options + ")\"", "bash --norc -c "},
    {"sh", {"/bin/sh", "-i"}, "eval \"$(vantorel --shell sh " + session_options + ")\"", "sh -c "},
    {"zsh", {"zsh", "-f", "-i"}, "eval \"$(vantorel --shell zsh " + session_options + ")\"", "zsh -f -c "},
    {"fish", {"fish", "--no-config", "-i"}, "vantorel --shell fish " + session_options + " | source",
     "fish --no-config -c "},
};

class shell_session : public ::testing::TestWithParam<shell_case> {
 protected:
  std::vector<std::string> environment() const {
    std::string command_dir = std::filesystem::path(VANTOREL_COMMAND_PATH).parent_path();
    std::string probe_dir = std::filesystem::path(probe_path("env_dump", "o0")).parent_path();
    // Every place a shell keeps state is inside the scratch home: fish
    // makes its runtime directory under TMPDIR without XDG_RUNTIME_DIR.
    return {"PATH=" + command_dir + ":" + probe_dir + ":/usr/bin:/bin", "HOME=" + home.path(),
            "TERM=xterm", "LANG=C", "LC_ALL=C", "XDG_CONFIG_HOME=" + home.path(),
            "XDG_DATA_HOME=" + home.path(), "XDG_CACHE_HOME=" + home.path(),
            "XDG_STATE_HOME=" + home.path(), "XDG_RUNTIME_DIR=" + home.path(),
            "TMPDIR=" + home.path(), "fish_greeting="};
  }
  temp_dir home;
};

// `text` written by the probe between the session's markers.
std::string marked_text(const std::string &text) { return marked(text, default_pre, post); }

TEST_P(shell_session, marks_programs_and_scripts_and_switches_off_and_on) {
  const shell_case &c = GetParam();
  VANTOREL_REQUIRE_TOOL(c.interactive[0]);
  std::vector<std::string> argv = c.interactive;
  argv[0] = find_tool(argv[0]);
  pty_session s(argv, environment());
  std::size_t at = 0;
  // Each step: type a line, wait for the output it must give.
  auto step = [&](const std::string &line, const std::string &expect) {
    at = s.output().size();
    s.send(line + "\n");
    bool seen = s.wait_for(expect, at);
    EXPECT_TRUE(seen) << c.name << ": no " << escaped(expect) << " after typing " << line
                      << "\n  output: " << escaped(s.output().substr(at));
    return seen;
  };
  // The typed lines spell each expected word with quotes inside it, so the
  // echo of a typed line never looks like the output.
  ASSERT_TRUE(step(c.eval, "")) << "start";
  ASSERT_TRUE(step(c.eval + "; echo EVAL_\"TWICE\"", "EVAL_TWICE"));
  // The library is in LD_PRELOAD once.
  ASSERT_TRUE(step("printf 'COPIES_%s_END\\n' \"$(echo \"$LD_PRELOAD\" | tr : '\\n' | grep -c libvantorel)\"",
                   "COPIES_1_END"));
  // Evaluated cleanly: no complaint from the shell, nor from vantorel (but
  // the warning that other users cannot read the library, where they cannot).
  const std::string evaluated = without_other_users_warning(s.output());
  for (const char *complaint : {"not found", "rror", "nknown", "invalid", "usage", "vantorel:"})
    EXPECT_EQ(evaluated.find(complaint), std::string::npos) << c.name << ": " << escaped(s.output());

  // A program's standard error is marked: a probe and a real program.
  step("probe_env_dump_o0 mark 2 MARK_\"A\"", marked_text("MARK_A"));
  step("ls /nonexistent-\"x\"", "\033[31mls:");

  // A script is marked like any program: the shell's executable running -c.
  step(c.nested + "'echo OWN_\"B\" >&2'", "\033[31mOWN_B");

  // The hook writes the post string after the command, before the prompt.
  step("printf 'LEFT_%s' OPEN", "LEFT_OPEN");
  EXPECT_TRUE(s.wait_for(post, s.output().find("LEFT_OPEN", at))) << escaped(s.output().substr(at));

  // Off: nothing marked, no post before the prompt; on again: marked.
  step("vantorel_off; echo OFF_\"DONE\"", "OFF_DONE");
  step("probe_env_dump_o0 mark 2 MARK_\"C\"", "MARK_C");
  EXPECT_EQ(s.output().find("\033[31mMARK_C", at), std::string::npos) << escaped(s.output().substr(at));
  step("printf '%s' \"$LD_PRELOAD\"; echo NO_\"LIB\"", "NO_LIB");
  EXPECT_EQ(s.output().find("libvantorel", at), std::string::npos) << escaped(s.output().substr(at));
  if (c.name != "sh") {  // sh has no hook: its post string is part of PS1
    step("printf 'OFF_%s' OPEN; echo; echo OFF_\"SYNC\"", "OFF_SYNC");
    std::size_t off_open = s.output().find("OFF_OPEN", at);
    ASSERT_NE(off_open, std::string::npos);
    step("echo OFF_\"SYNC2\"", "OFF_SYNC2");  // the prompt in between has been written
    EXPECT_EQ(s.output().find(post, off_open), std::string::npos)
        << "post string while off: " << escaped(s.output().substr(off_open));
  }
  step("vantorel_on; echo ON_\"AGAIN\"", "ON_AGAIN");
  step("probe_env_dump_o0 mark 2 MARK_\"D\"", marked_text("MARK_D"));

  s.send("exit\n");
  EXPECT_EQ(s.finish(), 0) << escaped(s.output());
}

INSTANTIATE_TEST_SUITE_P(all, shell_session, ::testing::ValuesIn(shells),
                         [](const auto &info) { return info.param.name; });

}  // namespace

namespace {

// A library in a directory others may not search: the session's set-up
// says once what that does, and it does it (root runs a command as nobody).
TEST(session_library, not_readable_by_others_is_said_at_set_up) {
  temp_dir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  std::string shut = t.mkdir("shut");
  ASSERT_EQ(::chmod(shut.c_str(), 0700), 0);
  std::string hidden = t.copy(library_path(), "shut/libvantorel.so.0", 0644);
  std::string open_dir = t.mkdir("open");
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  std::string readable = t.copy(library_path(), "open/libvantorel.so.0", 0644);
  probe_options opt;
  opt.preload = false;
  opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
  for (const auto &[library, warned] : {std::pair{hidden, true}, std::pair{readable, false}}) {
    opt.env = {"VANTOREL_LIBRARY=" + library, "VANTOREL_CONFIG=", "SHELL=/bin/bash"};
    probe_result r = run_probe(VANTOREL_COMMAND_PATH, {"--shell", "bash"}, opt);
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_NE(r.pipes[1].find("vantorel_on"), std::string::npos) << r;
    const std::string warning = "vantorel: warning: the library " + library + " cannot be read by other users: " +
                                shut + " (mode 0700) stands in the way";
    if (warned) {
      EXPECT_NE(r.terminal.find(warning), std::string::npos) << r;
      EXPECT_NE(r.terminal.find("cannot be preloaded"), std::string::npos) << r;
      EXPECT_EQ(r.terminal.find("warning", r.terminal.find("warning") + 1), std::string::npos) << "once: " << r;
    } else {
      EXPECT_EQ(r.terminal, "") << r;
    }
  }
  // What it warns of.
  if (::getuid() != 0 || find_tool("su").empty())
    return;
  opt.env = {"LD_PRELOAD=" + hidden};
  probe_result as_nobody = run_probe(find_tool("su"), {"nobody", "-s", "/bin/sh", "-c", "true"}, opt);
  EXPECT_NE(as_nobody.terminal.find("cannot be preloaded"), std::string::npos) << as_nobody;
}

}  // namespace
