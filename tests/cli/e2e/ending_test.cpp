// When marking goes to a terminal, vantorel waits for COMMAND: it ends as
// COMMAND ended, passes on the signals sent to it, leaves the terminal's own
// signals to COMMAND, follows it through Ctrl-Z and fg, and resets the
// terminal when COMMAND is killed in the middle of a marked write.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "harness.hpp"
#include "pty_session.hpp"
#include "temp_dir.hpp"

namespace {

const std::string command = VANTOREL_COMMAND_PATH;
const std::string flood = std::string(VANTOREL_CLI_FIXTURE_DIR) + "/fixture_flood";

std::vector<std::string> environment(const temp_dir &home) {
  std::string command_dir = std::filesystem::path(command).parent_path();
  return {"PATH=" + command_dir + ":/usr/bin:/bin", "HOME=" + home.path(), "TERM=xterm", "LANG=C",
          "LC_ALL=C", "TMPDIR=" + home.path(), "XDG_CONFIG_HOME=" + home.path(), "PS1=$ "};
}

// The number after "parent=" in `text`, or -1.
pid_t parent_in(const std::string &text) {
  std::size_t at = text.find("parent=");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(text.substr(at + 7)));
}

TEST(ending, a_shell_sees_the_status_and_signal_death_of_command) {
  // Each line runs in sh on a terminal as it is and behind vantorel (waiting,
  // and with --exec replacing itself); sh reports the same status each time.
  const std::string lines[] = {
      "sh -c 'exit 3'",
      "sh -c 'kill -TERM $$'",
      "sh -c 'kill -KILL $$'",
      "sh -c 'kill -SEGV $$'",
      "sh -c 'kill -USR1 $$'",
      "sh -c 'exit 0'",
  };
  probe_options opt;
  opt.preload = false;
  opt.env = {"PATH=/usr/bin:/bin"};
  opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
  for (const std::string &line : lines)
    for (const std::string &prefix : {std::string(""), command + " ", command + " --exec "}) {
      std::string script = "ulimit -c 0; " + prefix + line + "; echo status=$?";
      probe_result plain = run_probe("/bin/sh", {"-c", "ulimit -c 0; " + line + "; echo status=$?"}, opt);
      probe_result out = run_probe("/bin/sh", {"-c", script}, opt);
      EXPECT_TRUE(plain.pipes[1].starts_with("status=")) << plain;
      EXPECT_EQ(out.pipes[1], plain.pipes[1]) << script << out;
    }
  // The same as seen by the parent of vantorel itself: a signal death is a
  // signal death, not an exit status.
  probe_result killed = run_probe(command, {"/bin/sh", "-c", "kill -TERM $$"}, opt);
  EXPECT_EQ(killed.exit_code, 128 + SIGTERM) << killed;
}

TEST(ending, waits_only_when_marking_goes_to_a_terminal) {
  // COMMAND's parent: vantorel when standard error is a terminal, the
  // caller with --exec or with nothing to mark on a terminal.
  struct row {
    std::vector<std::string> args;
    channel err;
    bool waits;
  };
  const row rows[] = {
      {{}, channel::terminal, true},
      {{"--exec"}, channel::terminal, false},
      {{}, channel::pipe, false},
      {{"--color=never"}, channel::terminal, false},
      {{"-d", "1"}, channel::terminal, false},  // descriptor 1 is a pipe
  };
  for (const row &r : rows) {
    probe_options opt;
    opt.preload = false;
    opt.env = {"PATH=/usr/bin:/bin"};
    opt.fds = {{1, channel::pipe}, {2, r.err}};
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"/bin/sh", "-c", "cat /proc/$PPID/comm"});
    probe_result out = run_probe(command, args, opt);
    EXPECT_EQ(out.exit_code, 0) << out;
    EXPECT_EQ(out.pipes[1] == "vantorel\n", r.waits) << ::testing::PrintToString(r.args) << out;
  }
}

TEST(ending, signals_sent_to_vantorel_reach_command) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGUSR1, SIGUSR2, SIGWINCH, SIGCONT}) {
    temp_dir home;
    std::string name = sigabbrev_np(sig);
    // COMMAND reports the signal and ends with a status of its own.
    pty_session s({command, "/bin/sh", "-c",
                   "trap 'echo got-$0; exit 7' " + name + "; echo parent=$PPID; while :; do sleep 0.05; done",
                   name},
                  environment(home));
    ASSERT_TRUE(s.wait_for("parent=")) << escaped(s.output());
    ASSERT_TRUE(s.wait_for("\n", s.output().find("parent="))) << escaped(s.output());
    pid_t vantorel = parent_in(s.output());
    ASSERT_GT(vantorel, 1) << escaped(s.output());
    ASSERT_EQ(::kill(vantorel, sig), 0);
    EXPECT_TRUE(s.wait_for("got-" + name)) << name << ": " << escaped(s.output());
    EXPECT_EQ(s.finish(), 7) << name << ": " << escaped(s.output());
  }
}

TEST(ending, signals_command_sends_to_vantorel_are_not_sent_back) {
  // COMMAND signals its parent (vantorel) with SIGUSR1; once it has, the
  // test sends SIGUSR2, which vantorel takes after the SIGUSR1 and passes
  // on. A SIGUSR1 sent back would be pending in COMMAND before the SIGUSR2.
  temp_dir home;
  pty_session s({command, "/bin/sh", "-c",
                 "trap 'echo bounced' USR1; trap 'echo got-usr2; exit 3' USR2; kill -USR1 $PPID; "
                 "echo parent=$PPID; while :; do sleep 0.05; done"},
                environment(home));
  ASSERT_TRUE(s.wait_for("parent=")) << escaped(s.output());
  ASSERT_TRUE(s.wait_for("\n", s.output().find("parent="))) << escaped(s.output());
  ASSERT_EQ(::kill(parent_in(s.output()), SIGUSR2), 0);
  EXPECT_TRUE(s.wait_for("got-usr2")) << escaped(s.output());
  EXPECT_EQ(s.finish(), 3) << escaped(s.output());
  EXPECT_EQ(s.output().find("bounced"), std::string::npos) << escaped(s.output());
}

TEST(ending, ctrl_c_reaches_command_once_and_leaves_vantorel_running) {
  // COMMAND catches SIGINT and goes on reading; vantorel does not die of the
  // terminal's SIGINT but waits for COMMAND's own end.
  temp_dir home;
  pty_session s({command, "/bin/sh", "-c",
                 "n=0; trap 'n=$((n+1)); echo caught-$n' INT; echo ready; "
                 "until read line; do :; done; echo line=$line count=$n; exit 4"},
                environment(home));
  ASSERT_TRUE(s.wait_for("ready")) << escaped(s.output());
  s.send("\x03");
  ASSERT_TRUE(s.wait_for("caught-1")) << escaped(s.output());
  s.send("abc\n");
  EXPECT_TRUE(s.wait_for("line=abc count=1")) << escaped(s.output());
  EXPECT_EQ(s.finish(), 4) << escaped(s.output());
}

TEST(ending, killed_in_the_middle_of_a_marked_write_the_terminal_is_reset) {
  // The flood is always inside a marked write; whichever way it is killed,
  // the last pre string on the terminal is followed by a post string.
  struct row {
    std::string how;
    int signal;
  };
  for (const row &r : {row{"ctrl-c", SIGINT}, row{"ctrl-backslash", SIGQUIT}, row{"kill", SIGTERM}}) {
    temp_dir home;
    pty_session s({"/bin/sh", "-c", "ulimit -c 0; exec " + command + " " + flood}, environment(home));
    ASSERT_TRUE(s.wait_for("EEEEEEEE")) << r.how << ": " << escaped(s.output().substr(0, 200));
    if (r.how == "ctrl-c")
      s.send("\x03");
    else if (r.how == "ctrl-backslash")
      s.send("\x1c");
    else
      ASSERT_EQ(::kill(parent_in(s.output()), r.signal), 0) << escaped(s.output().substr(0, 200));
    EXPECT_EQ(s.finish(), 128 + r.signal) << r.how;
    const std::string &out = s.output();
    std::size_t last_pre = out.rfind(default_pre);
    ASSERT_NE(last_pre, std::string::npos) << r.how;
    EXPECT_NE(out.find(default_post, last_pre), std::string::npos)
        << r.how << ": " << escaped(out.substr(out.size() > 200 ? out.size() - 200 : 0));
  }
}

struct job_shell {
  std::string name;
  std::vector<std::string> argv;
};

void PrintTo(const job_shell &c, std::ostream *out) { *out << c.name; }

class job_control : public ::testing::TestWithParam<job_shell> {};

TEST_P(job_control, ctrl_z_stops_the_job_and_fg_continues_it) {
  const job_shell &c = GetParam();
  if (!std::filesystem::exists(c.argv.front()))
    VANTOREL_SKIP_MISSING(c.name);
  temp_dir home;
  pty_session s(c.argv, environment(home));
  std::size_t at = 0;
  auto step = [&](const std::string &text, const std::string &expect) {
    at = s.output().size();
    s.send(text);
    bool seen = s.wait_for(expect, at);
    EXPECT_TRUE(seen) << c.name << ": no " << escaped(expect) << " after " << escaped(text)
                      << "\n  output: " << escaped(s.output().substr(at));
    return seen;
  };
  ASSERT_TRUE(step("echo UP_\"NOW\"\n", "UP_NOW"));
  ASSERT_TRUE(step("vantorel /bin/sh -c 'echo RE\"ADY\"; read line; echo got-$line; exit 5'\n", "READY"));
  // The shell sees the job stopped only if vantorel stops with COMMAND.
  ASSERT_TRUE(step("\x1a", "Stopped"));
  ASSERT_TRUE(step("echo AFTER_\"STOP\"\n", "AFTER_STOP"));
  step("fg\n", "vantorel");
  step("abc\n", "got-abc");
  step("echo status=$?\n", "status=5");
  s.send("exit\n");
  s.finish();
}

INSTANTIATE_TEST_SUITE_P(shells, job_control,
                         ::testing::Values(job_shell{"bash", {"/bin/bash", "--norc", "--noprofile", "-i"}},
                                           job_shell{"dash", {"/bin/dash", "-i"}}),
                         [](const auto &info) { return info.param.name; });

}  // namespace
