// The supervisor of a whole tree: `vantorel sh -c '...'` names itself in
// VANTOREL_SUPERVISOR where it serves, and marks a static program a
// process of the tree registers (here a client that takes the exec path's
// steps by hand) as supervised mode does, serving it on once the command
// has ended; `--shell` starts a session supervisor that lives detached
// until its shell and its programs have ended, and keeps one that answers;
// `--exec-supervised` execs in the library's place.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.hpp"
#include "process_watch.hpp"
#include "pty_session.hpp"
#include "temp_dir.hpp"

namespace {

const std::string command = VANTOREL_COMMAND_PATH;

std::string fixture(const std::string &name) { return std::string(VANTOREL_CLI_FIXTURE_DIR) + "/fixture_" + name; }

const std::string client = fixture("supervised_exec_client");

// "vantorel-UID-<32 hex>:<this command>", as the tree is given it.
const std::regex supervisor_value("vantorel-" + std::to_string(::geteuid()) + "-[0-9a-f]{32}:" +
                                  std::filesystem::canonical(command).string());

// The tests take this as a base and change their own copy. Assigning `opt.fds` later replaces the
// whole map, so a test that names one descriptor drops the terminal for the other as well.
probe_options on_terminal() {
  probe_options opt;
  opt.preload = false;
  opt.env = {"PATH=/usr/bin:/bin", "VANTOREL_CONFIG="};
  opt.fds = {{1, channel::terminal}, {2, channel::terminal}};
  opt.timeout_seconds = 60;
  return opt;
}

// Skips each test when the static writer has not been built. The exec_supervised and session_code
// tests stand outside this fixture because they never run that program.
class tree_supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(fixture("static_writer")))
      VANTOREL_SKIP_MISSING("libc6-dev");
  }
};

// The native run supplies the text, so the test fixes only where markers go. The final "status=3"
// is the shell's own echo on standard output: it shows that the writer's status came through the
// client, while vantorel's exit code 0 is that of the echo.
TEST_F(tree_supervisor, marks_the_standard_error_of_a_static_program_a_shell_of_the_tree_starts) {
  probe_result native = run_probe(fixture("static_writer"), {"lines", "40", "3"}, on_terminal());
  probe_result run = run_probe(
      command, {"sh", "-c", client + " " + fixture("static_writer") + " lines 40 3; echo status=$?"}, on_terminal());
  std::string expected;
  // getline strips the newline, so it is put back before wrapping and falls inside the markers:
  // "err 0 write" is expected as marked("err 0 write\n"), not as a marked text followed by a bare
  // newline.
  std::istringstream in(native.terminal);
  for (std::string line; std::getline(in, line);)
    expected += line.starts_with("err ") ? marked(line + "\n") : line + "\n";
  EXPECT_EQ(run.terminal, expected + "status=3\n") << run;
  EXPECT_EQ(run.exit_code, 0) << run;
}

// No shell stands between here: the client is vantorel's direct child and becomes the writer, so
// the writer's status 3 must be vantorel's own exit code. The four labels in the error lines
// differ, and each line must come in one pair of markers.
TEST_F(tree_supervisor, serves_a_command_that_registers_as_it_starts) {
  probe_result run = run_probe(command, {client, fixture("static_writer"), "lines", "4", "3"}, on_terminal());
  EXPECT_EQ(run.exit_code, 3) << run;
  EXPECT_EQ(run.terminal, "out 0\n" + marked("err 0 write\n") + "out 1\n" + marked("err 1 writev\n") + "out 2\n" +
                              marked("err 2 pwritev2\n") + "out 3\n" + marked("err 3 stdio\n"))
      << run;
}

TEST_F(tree_supervisor, names_itself_to_the_tree_only_where_it_serves_it) {
  struct row {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // What descriptor 2 is in the run. Descriptor 1 is a pipe in each row, so standard error alone
    // can give vantorel a terminal to mark.
    channel stderr_is;
    const char *expected;  // "ours", "unset", or the value kept
  };
  const row rows[] = {
      {"a terminal to mark", {}, {}, channel::terminal, "ours"},
      {"a pipe with --color=always", {"--color=always"}, {}, channel::pipe, "ours"},
      {"a pipe", {}, {}, channel::pipe, "unset"},
      {"--supervise=never", {"--supervise=never"}, {}, channel::terminal, "unset"},
      {"--supervise=never, a session's supervisor above", {"--supervise=never"},
       {"VANTOREL_SUPERVISOR=outer:/x"}, channel::terminal, "unset"},
      {"a session's supervisor above", {}, {"VANTOREL_SUPERVISOR=outer:/x"}, channel::terminal, "ours"},
      {"--exec under a session's supervisor", {"--exec"}, {"VANTOREL_SUPERVISOR=outer:/x"}, channel::terminal,
       "outer:/x"},
      {"--exec", {"--exec"}, {}, channel::terminal, "unset"},
      {"--color=never", {"--color=never"}, {}, channel::terminal, "unset"},
      {"inside a supervised tree", {}, {"VANTOREL_SUPERVISED_FDS=2,"}, channel::terminal, "unset"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    probe_options opt = on_terminal();
    opt.env.insert(opt.env.end(), r.env.begin(), r.env.end());
    opt.fds = {{1, channel::pipe}, {2, r.stderr_is}};
    std::vector<std::string> args = r.args;
    // Only the first word is swapped for the built probe's path. The comparison goes through
    // std::string because comparing two const char pointers would compare addresses, not text.
    for (const char *word : {"probe_env_dump_o0", "var", "VANTOREL_SUPERVISOR"})
      args.push_back(word == std::string("probe_env_dump_o0") ? probe_path("env_dump", "o0") : word);
    probe_result out = run_probe(command, args, opt);
    EXPECT_EQ(out.exit_code, 0) << out;
    const std::string prefix = "VANTOREL_SUPERVISOR=";
    // The report is the prefix, the value and a newline. The length passed to substr leaves the
    // newline off, since regex_match must cover the whole text. starts_with is tested first, so a
    // shorter report fails the check and substr cannot throw.
    if (std::string(r.expected) == "ours")
      EXPECT_TRUE(out.report.starts_with(prefix) &&
                  std::regex_match(out.report.substr(prefix.size(), out.report.size() - prefix.size() - 1),
                                   supervisor_value))
          << out.report;
    else if (std::string(r.expected) == "unset")
      EXPECT_EQ(out.report, "VANTOREL_SUPERVISOR unset\n");
    else
      EXPECT_EQ(out.report, prefix + r.expected + "\n");
  }
}

// The client's message is written after its exec has failed, when it has already taken the steps
// before exec. Comparing the whole terminal text catches both a message left unmarked and one
// marked twice, by the library and by the supervisor.
TEST_F(tree_supervisor, a_failed_exec_leaves_the_processs_own_library_to_mark_once) {
  probe_result run = run_probe(command, {"sh", "-c", client + " /nonexistent"}, on_terminal());
  EXPECT_EQ(run.exit_code, 127) << run;
  EXPECT_EQ(run.terminal, marked("client: /nonexistent: No such file or directory\n")) << run;
}

TEST_F(tree_supervisor, serves_a_program_left_behind_once_the_command_has_ended) {
  // The program's daemon writes after vantorel has ended: a process that
  // holds nothing but its listener serves it, else its write would fail
  // (ENOSYS). Both are handed to this test as orphans.
  reaping_orphans here;
  temp_dir dir;
  const std::string wake = dir.fifo("wake"), result = dir / "result";
  probe_options opt = on_terminal();
  // Standard error is a pipe here so that a leftover process holding its write end would keep the
  // reader from seeing end of file; the timeout check below depends on that.
  opt.fds = {{2, channel::pipe}};
  probe_result run = run_probe(
      command, {"--color=always", "sh", "-c", client + " " + fixture("static_writer") + " daemon " + wake + " " + result},
      opt);
  ASSERT_FALSE(run.timed_out) << "the pipe's end waited for the daemon";
  EXPECT_EQ(run.exit_code, 0) << run;
  EXPECT_EQ(run.pipes[2], marked("err parent\n")) << run;
  pid_t daemon = std::stoi(run.report);
  // Opened before the FIFO lets the daemon go on, so that its end can be waited for later without
  // missing it.
  process_end daemon_end(daemon);
  ASSERT_TRUE(daemon_end.open()) << "the daemon is gone: " << std::strerror(errno);
  pid_t server = -1;
  // Orphans are handed to this process while `here` exists, so the serving process is one of its
  // children. It is told from the daemon by the name of its threads.
  for (pid_t kid : children_of(::getpid()))
    if (thread_names(kid).count("vantorel-watch") > 0)
      server = kid;
  ASSERT_GT(server, 0) << "no process serves the daemon";
  process_end server_end(server);
  // Opening a FIFO for writing waits until a reader has it open; closing it without writing a byte
  // then gives that reader end of file. This is what releases the daemon, after vantorel has
  // already ended.
  int w = ::open(wake.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
  ::close(w);
  ASSERT_TRUE(daemon_end.ended(true));
  // Read only once the daemon has ended, so the file can no longer be half written.
  EXPECT_EQ(file_text(result), "late=5\n");
  EXPECT_TRUE(server_end.ended(true));
  ::waitpid(daemon, nullptr, 0);
  ::waitpid(server, nullptr, 0);
}

TEST(exec_supervised, execs_the_file_with_the_given_arguments_or_fails_as_a_shell_does) {
  temp_dir dir;
  // Two ways for a file that exists to fail, both status 126: `plain` has no execute bit (0644),
  // `garbage` has one but no format the kernel knows. Each temporary ofstream closes its file at
  // the end of its statement; a file still open for writing would fail with "Text file busy"
  // instead.
  const std::string plain = dir / "plain", garbage = dir / "garbage";
  std::ofstream(plain) << "not a program\n";
  std::ofstream(garbage) << "\x01\x02\x03\x04";
  ::chmod(plain.c_str(), 0644);
  ::chmod(garbage.c_str(), 0755);
  struct row {
    // The first word is the file to execute and the second becomes its argv[0]. In the first row
    // env_dump therefore sees argc=4, with NAME as argv[0] and not its own path.
    std::vector<std::string> args;
    int status;
    std::string out, err, report = "";
  };
  const row rows[] = {
      {{probe_path("env_dump", "o0"), "NAME", "var", "FOO", "args"}, 0, "", "",
       "FOO=bar\nargc=4\nargv[0]=NAME\nargv[1]=var\nargv[2]=FOO\nargv[3]=args\n"},
      {{"/nonexistent", "x"}, 127, "", "vantorel: /nonexistent: No such file or directory\n"},
      {{plain, "x"}, 126, "", "vantorel: " + plain + ": Permission denied\n"},
      {{garbage, "x"}, 126, "", "vantorel: " + garbage + ": Exec format error\n"},
      // Not an option of vantorel's: the words after it are the program's.
      {{"/bin/echo", "echo", "--help", "-v"}, 0, "--help -v\n", ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.args[0]);
    probe_options opt = on_terminal();
    // The first row prints this variable back, which shows that the environment reaches the
    // executed program.
    opt.env.push_back("FOO=bar");
    opt.fds = {{1, channel::pipe}, {2, channel::pipe}};
    std::vector<std::string> args = {"--exec-supervised"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    probe_result out = run_probe(command, args, opt);
    EXPECT_EQ(out.exit_code, r.status) << out;
    EXPECT_EQ(out.pipes[1], r.out) << out;
    EXPECT_EQ(out.pipes[2], r.err) << out;
    EXPECT_EQ(out.report, r.report) << out;
  }
  probe_options opt = on_terminal();
  opt.fds = {{1, channel::pipe}};
  probe_result help = run_probe(command, {"--help"}, opt);
  EXPECT_EQ(help.pipes[1].find("exec-supervised"), std::string::npos) << "an internal option, not for --help";
}

// The session supervisor named by `value` ("NAME:PATH"): its pid, from
// the socket, or -1 when none answers.
pid_t supervisor_pid(const std::string &value) {
  std::string name = value.substr(0, value.find(':'));
  int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The leading zero byte left by the initialisation puts the name in Linux's abstract namespace,
  // so no file is involved. A name of the form vantorel-UID-<32 hex> takes at most 9 + 10 + 1 + 32
  // = 52 bytes, well within sun_path.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  ucred peer{};
  socklen_t size = sizeof peer;
  // An abstract name is as long as the address length says, trailing zeros included, so passing
  // the full size of the structure would look for a different name. SO_PEERCRED then gives the pid
  // of the process that listened on the socket.
  bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&address),
                      socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0 &&
            ::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
  ::close(s);
  return ok ? peer.pid : -1;
}

// What VANTOREL_SUPERVISOR is exported as in `code`, or "".
std::string exported_supervisor(const std::string &code) {
  std::smatch m;
  return std::regex_search(code, m, std::regex("export VANTOREL_SUPERVISOR='([^']*)'")) ? m[1].str() : "";
}

// The command's directory comes first in PATH because the session scripts call `vantorel` by its
// bare name.
std::vector<std::string> session_env() {
  std::string command_dir = std::filesystem::path(command).parent_path();
  return {"PATH=" + command_dir + ":/usr/bin:/bin", "TERM=xterm", "LANG=C", "VANTOREL_CONFIG="};
}

TEST_F(tree_supervisor, of_a_session_lives_detached_until_its_shell_has_ended) {
  reaping_orphans here;  // it is found among this test's children, unconnected
  // The code is printed and not evaluated, so the exported value can be read off the terminal.
  // `read x` keeps the shell alive until the test sends a newline, which gives time to inspect the
  // supervisor.
  pty_session s({"/bin/sh", "-c", "vantorel --shell sh; echo done; read x"}, session_env());
  ASSERT_TRUE(s.wait_for("done")) << escaped(s.output());
  std::string value = exported_supervisor(s.output());
  ASSERT_TRUE(std::regex_match(value, supervisor_value)) << escaped(s.output());
  pid_t pid = -1;
  for (pid_t kid : children_of(::getpid()))
    if (thread_names(kid).count("vantorel-shell") > 0)
      pid = kid;
  ASSERT_GT(pid, 0);
  process_end end(pid);
  const std::string proc = "/proc/" + std::to_string(pid);
  // Nothing of the terminal or of the shell open: /dev/null, its socket and
  // the pidfd of the shell it waits for.
  std::multiset<std::string> open;
  // A socket's link text carries its inode number, so it is shortened to "socket" to be
  // comparable. The multiset keeps duplicates: exactly three /dev/null entries are expected, and
  // one descriptor more or less fails.
  for (const auto &fd : std::filesystem::directory_iterator(proc + "/fd")) {
    std::string target = std::filesystem::read_symlink(fd.path());
    open.insert(target.starts_with("socket:") ? "socket" : target);
  }
  EXPECT_EQ(open, (std::multiset<std::string>{"/dev/null", "/dev/null", "/dev/null", "socket", "anon_inode:[pidfd]"}));
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/");
  // Splitting on blanks works only while the command name in the second field has none. Counting
  // from 0, field 5 is then the session and field 6 the controlling terminal, 0 for none.
  std::istringstream stat(file_text(proc + "/stat"));
  std::string field;
  std::vector<std::string> fields;
  while (stat >> field)
    fields.push_back(field);
  ASSERT_GT(fields.size(), 7u);
  EXPECT_NE(fields[5], std::to_string(pid)) << "a session leader can get a terminal";
  EXPECT_EQ(fields[6], "0") << "a controlling terminal";
  // Every signal a process may ignore is ignored, but the one that wakes
  // its threads.
  const unsigned long long all = ~0ull & ~(1ull << (SIGKILL - 1)) & ~(1ull << (SIGSTOP - 1));
  // Signal n is bit n - 1, so with SIGKILL 9 and SIGSTOP 19 the expected mask is fffffffffffbfeff.
  // It includes signals 32 and 33, which glibc's sigaction refuses to change. SIGSYS is set on the
  // observed side, so the check passes whether or not it is ignored.
  EXPECT_EQ(std::stoull(status_field(pid, "SigIgn"), nullptr, 16) | (1ull << (SIGSYS - 1)), all);
  EXPECT_FALSE(end.ended());
  // Ends `read x` and with it the shell, which is what the supervisor has been waiting for.
  s.send("\n");
  EXPECT_TRUE(end.ended(true));
  ::waitpid(pid, nullptr, 0);
}

TEST_F(tree_supervisor, of_a_session_serves_its_programs_after_the_shell_has_ended) {
  temp_dir dir;
  const std::string input = dir.fifo("input");
  // Opened for both directions, a FIFO on Linux opens at once with no peer. Holding it also keeps
  // a writer present, so the program's input does not end before the line is sent.
  int feed = ::open(input.c_str(), O_RDWR | O_CLOEXEC);  // the program's open for reading does not wait
  ASSERT_GE(feed, 0);
  // The program outlives the shell as a job a person keeps (nohup) does.
  pty_session s({"/bin/sh", "-c",
                 "trap '' HUP; eval \"$(vantorel --shell sh)\"; echo \"V=$VANTOREL_SUPERVISOR;end\"; " + client + " " +
                     fixture("static_writer") + " wait 0 <" + input + " & read x"},
                session_env());
  ASSERT_TRUE(s.wait_for(";end")) << escaped(s.output());
  std::smatch m;
  // A named copy, because the match object holds iterators into the string it searched.
  std::string out = s.output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("V=([^;]*);end")));
  // Here the supervisor is found through its socket, not among this test's children, so a pid
  // above 0 also shows that it answers.
  pid_t pid = supervisor_pid(m[1].str());
  ASSERT_GT(pid, 0) << escaped(out);
  process_end supervisor_end(pid), shell_end(s.pid());
  // The program must be running and served before the shell is ended; otherwise the test could not
  // tell a late start from a lost supervisor.
  ASSERT_TRUE(s.wait_for(std::string(default_pre) + "ready")) << escaped(s.output());
  s.send("\n");  // the shell ends
  // The shell's end is confirmed before the line is written, so the marked reply can only have
  // been served afterwards.
  ASSERT_TRUE(shell_end.ended(true));
  ASSERT_EQ(::write(feed, "hello\n", 6), 6);
  // Marked: served after the shell ended.
  EXPECT_TRUE(s.wait_for(std::string(default_pre) + "got hello")) << escaped(s.output());
  ::close(feed);
  EXPECT_TRUE(supervisor_end.ended(true));
}

struct session_shell {
  const char *name;      // --shell NAME, and the program
  std::string program;   // the shell to run
  std::string eval;      // evaluates vantorel's code, with OPTIONS in it
  std::string if_unset;  // prints "C=unset" when VANTOREL_SUPERVISOR is
};

void PrintTo(const session_shell &c, std::ostream *out) { *out << c.name; }

class session_code : public ::testing::TestWithParam<session_shell> {};

TEST_P(session_code, exports_its_supervisor_keeps_one_that_answers_and_honours_never) {
  const session_shell &c = GetParam();
  VANTOREL_REQUIRE_TOOL(c.program);
  // Works on a copy of the row's text and puts `options` in place of the 7 letters of OPTIONS.
  // Each row's text must contain that word, or replace throws.
  auto eval = [&](const std::string &options) {
    std::string e = c.eval;
    return e.replace(e.find("OPTIONS"), 7, options);
  };
  // Right in form, but its path /gone cannot match supervisor_value, so the first check below
  // fails if the shell keeps it.
  const std::string stale = "vantorel-" + std::to_string(::geteuid()) + "-" + std::string(32, '0') + ":/gone";
  probe_options opt;
  opt.preload = false;
  opt.env = session_env();
  opt.env.push_back("VANTOREL_SUPERVISOR=" + stale);
  opt.fds = {{1, channel::pipe}, {2, channel::pipe}};
  // A stale one is replaced; evaluated again, the one started is kept.
  probe_result run = run_probe(find_tool(c.program),
                               {"-c", eval("") + "; echo \"A=$VANTOREL_SUPERVISOR\"; " + eval("") +
                                          "; echo \"B=$VANTOREL_SUPERVISOR\""},
                               opt);
  std::smatch m;
  // A dot does not match a newline in this grammar, so each group takes just the rest of its own
  // line.
  ASSERT_TRUE(std::regex_search(run.pipes[1], m, std::regex("A=(.*)\nB=(.*)\n"))) << run;
  EXPECT_TRUE(std::regex_match(m[1].str(), supervisor_value)) << run;
  EXPECT_EQ(m[2].str(), m[1].str()) << "a second supervisor started";
  EXPECT_EQ(run.pipes[2], "") << run;
  // This shell also starts with the stale value exported, so "C=unset" shows that the code removes
  // the variable and does not merely refrain from setting it.
  probe_result never = run_probe(find_tool(c.program), {"-c", eval("--supervise=never") + "; " + c.if_unset}, opt);
  EXPECT_EQ(never.pipes[1], "C=unset\n") << never;
}

// The expansion has no colon before the dash: it prints "unset" only for a variable that does not
// exist, while an empty one would give "C=" and fail. The sh row runs dash, and fish, which has
// its own syntax, pipes the code into source.
INSTANTIATE_TEST_SUITE_P(
    shells, session_code,
    ::testing::Values(
        session_shell{"bash", "bash", "eval \"$(vantorel --shell bash OPTIONS)\"",
                      "echo \"C=${VANTOREL_SUPERVISOR-unset}\""},
        session_shell{"sh", "dash", "eval \"$(vantorel --shell sh OPTIONS)\"", "echo \"C=${VANTOREL_SUPERVISOR-unset}\""},
        session_shell{"zsh", "zsh", "eval \"$(vantorel --shell zsh OPTIONS)\"", "echo \"C=${VANTOREL_SUPERVISOR-unset}\""},
        session_shell{"fish", "fish", "vantorel --shell fish OPTIONS | source",
                      "set -q VANTOREL_SUPERVISOR; or echo C=unset"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
