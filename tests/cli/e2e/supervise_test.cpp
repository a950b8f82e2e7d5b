// Programs the library cannot reach, run supervised on a pty: static glibc,
// static musl, static i386 and Go writers have their standard error marked,
// line by line, with standard output untouched and the byte order of both
// streams as in a native run; many threads under a signal storm lose and
// double nothing; exit status, Ctrl-C, Ctrl-Z/fg, background output under
// tostop and a crash's core dump are as without vantorel; vantorel is the
// program's parent and its supervisor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <poll.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness.hpp"
#include "process_watch.hpp"
#include "pty_session.hpp"
#include "temp_dir.hpp"

namespace {

const std::string command = VANTOREL_COMMAND_PATH;

struct writer {
  std::string name;  // fixture_<name>
  std::string tool;  // the packages that build it, for the skip
  bool go = false;
};

void PrintTo(const writer &w, std::ostream *out) { *out << w.name; }

const writer writers[] = {
    {"static_writer", "gcc"},
    {"musl_writer", "musl-tools"},
    {"i386_writer", "gcc-multilib g++-multilib"},
    {"go_writer", "golang-go", true},
};

std::string fixture(const std::string &name) {
  return std::string(VANTOREL_CLI_FIXTURE_DIR) + "/fixture_" + name;
}

// Both standard streams on the one terminal, as in a person's session.
probe_options on_terminal() {
  probe_options opt;
  opt.preload = false;
  opt.env = {"PATH=/usr/bin:/bin"};
  opt.fds = {{1, channel::terminal}, {2, channel::terminal}};
  opt.timeout_seconds = 60;
  return opt;
}

class supervised : public ::testing::TestWithParam<writer> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(fixture(GetParam().name)))
      VANTOREL_SKIP_MISSING(GetParam().tool);
  }
  std::string program() const { return fixture(GetParam().name); }
};

TEST_P(supervised, marks_standard_error_only_in_native_order) {
  probe_result native = run_probe(program(), {"lines", "40", "3"}, on_terminal());
  probe_result run = run_probe(command, {program(), "lines", "40", "3"}, on_terminal());
  EXPECT_EQ(native.exit_code, 3) << native;
  EXPECT_EQ(run.exit_code, 3) << run;
  // Every standard error line is one write: the marked output is the
  // native output with each of them wrapped.
  std::string expected;
  std::istringstream in(native.terminal);
  int errs = 0;
  for (std::string line; std::getline(in, line);) {
    bool err = line.starts_with("err ");
    errs += err;
    expected += err ? marked(line + "\n") : line + "\n";
  }
  EXPECT_EQ(errs, 40) << native;
  EXPECT_EQ(run.terminal, expected) << run;
}

// The C writers make these calls themselves.
class supervised_c : public supervised {};

TEST_P(supervised_c, failing_and_unmarked_writes_give_the_native_results) {
  probe_result native = run_probe(program(), {"errors"}, on_terminal());
  probe_result run = run_probe(command, {program(), "errors"}, on_terminal());
  EXPECT_EQ(native.exit_code, 0) << native;
  EXPECT_NE(native.report.find("bad buffer=-1/14\n"), std::string::npos) << native.report;
  EXPECT_NE(native.report.find("closed=-1/9\n"), std::string::npos) << native.report;
  EXPECT_EQ(run.exit_code, 0) << run;
  EXPECT_EQ(run.report, native.report);
  EXPECT_EQ(run.terminal, native.terminal) << run;
}

TEST_P(supervised, threads_under_a_signal_storm_lose_and_double_nothing) {
  const int threads = 8, each = GetParam().go ? 2000 : 500;
  probe_options opt = on_terminal();
  probe_result run = run_probe(command, {program(), "storm", std::to_string(threads), std::to_string(each)}, opt);
  ASSERT_EQ(run.exit_code, 0) << run.report;
  // The premise: signals came while the writers wrote, and (the C writers
  // count them) inside their marked writes.
  ASSERT_TRUE(run.report.starts_with("signals=")) << run.report;
  long signals = std::stol(run.report.substr(8));
  RecordProperty("signals", std::to_string(signals));
  ASSERT_GT(signals, 0) << "no signal arrived during the writes";
  if (!GetParam().go) {
    std::size_t at = run.report.find(" inside=");
    ASSERT_NE(at, std::string::npos) << run.report;
    EXPECT_GT(std::stol(run.report.substr(at + 8)), 0) << "no signal came inside a marked write";
  }

  // Each marked piece must be one whole standard error line, each line
  // there once, each writer's in order. Standard output is not marked; a
  // signal can cut its terminal writes short (as it does natively, and the
  // writer writes the rest), so its pieces are only counted.
  const std::string pre(default_pre), post(default_post);
  std::map<std::string, int> seen;
  std::map<int, int> last;
  std::string unmarked;
  for (std::size_t i = 0; i < run.terminal.size();) {
    std::size_t at = run.terminal.find(pre, i);
    unmarked += run.terminal.substr(i, at == std::string::npos ? std::string::npos : at - i);
    if (at == std::string::npos)
      break;
    std::size_t end = run.terminal.find(post, at);
    ASSERT_NE(end, std::string::npos) << "no post marker after " << escaped(run.terminal.substr(at, 40));
    std::string piece = run.terminal.substr(at + pre.size(), end - at - pre.size());
    i = end + post.size();
    std::istringstream words(piece);
    std::string stream;
    int who = -1, n = -1;
    words >> stream >> who >> n;
    ASSERT_TRUE(stream == "err" && who >= 0 && who < threads && n >= 0 && n < each &&
                piece == "err " + std::to_string(who) + " " + std::to_string(n) + "\n")
        << "marked: " << escaped(piece);
    EXPECT_EQ(++seen[piece], 1) << "twice: " << escaped(piece);
    auto it = last.find(who);
    EXPECT_EQ(n, it == last.end() ? 0 : it->second + 1) << "out of order: " << escaped(piece);
    last[who] = n;
  }
  EXPECT_EQ(seen.size(), std::size_t(threads * each));
  std::size_t out_bytes = 0;
  for (int who = 0; who < threads; ++who)
    for (int n = 0; n < each; ++n)
      out_bytes += ("out " + std::to_string(who) + " " + std::to_string(n) + "\n").size();
  EXPECT_EQ(unmarked.size(), out_bytes);
  EXPECT_EQ(unmarked.find("err"), std::string::npos);
  EXPECT_EQ(unmarked.find('\033'), std::string::npos);
  EXPECT_EQ(std::count(unmarked.begin(), unmarked.end(), '\n'), threads * each);
}

INSTANTIATE_TEST_SUITE_P(writers, supervised, ::testing::ValuesIn(writers),
                         [](const auto &info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(writers, supervised_c, ::testing::ValuesIn(writers, writers + 3),
                         [](const auto &info) { return info.param.name; });

TEST(supervised_write, larger_than_a_frame_goes_out_whole_in_one_pair_of_markers) {
  if (!std::filesystem::exists(fixture("static_writer")))
    VANTOREL_SKIP_MISSING("libc6-dev");
  probe_result run = run_probe(command, {fixture("static_writer"), "big"}, on_terminal());
  EXPECT_EQ(run.exit_code, 0) << run.exit_code;
  std::string data(600000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = i % 64 == 63 ? '\n' : char('a' + i % 26);
  EXPECT_EQ(run.terminal.size(), data.size() + default_pre.size() + default_post.size());
  EXPECT_TRUE(run.terminal == marked(data)) << "the 600,000 bytes differ";
}

TEST(supervised_write, verbose_says_which_mode_runs) {
  probe_options opt = on_terminal();
  opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
  probe_result sup = run_probe(command, {"-v", fixture("static_writer"), "lines", "1", "0"}, opt);
  EXPECT_NE(sup.terminal.find("vantorel: supervising " + fixture("static_writer") +
                              ": vantorel marks its writes to descriptor 2"),
            std::string::npos)
      << sup;
  EXPECT_EQ(sup.pipes[1], "out 0\n") << sup;
  probe_result never = run_probe(command, {"-v", "--supervise=never", fixture("static_writer"), "lines", "1", "0"}, opt);
  EXPECT_NE(never.terminal.find("vantorel: preloading "), std::string::npos) << never;
  EXPECT_NE(never.terminal.find("err 0 write\n"), std::string::npos) << never;
  EXPECT_EQ(never.terminal.find(default_pre), std::string::npos) << never;
  // Supervised, the library stays out of the tree: a dynamically linked
  // program started inside is marked once per write, by the supervisor
  // (ls writes its message in pieces).
  probe_result tree = run_probe(command, {"--supervise=always", "/bin/sh", "-c", "ls /nonexistent"}, opt);
  EXPECT_EQ(tree.exit_code, 2) << tree;
  std::string plain = tree.terminal;
  std::size_t pairs = 0;
  for (std::string_view m : {default_pre, default_post})
    for (std::size_t at; (at = plain.find(m)) != std::string::npos; ++pairs)
      plain.erase(at, m.size());
  EXPECT_EQ(plain, "ls: cannot access '/nonexistent': No such file or directory\n") << tree;
  EXPECT_TRUE(tree.terminal.starts_with(default_pre) && tree.terminal.ends_with(default_post)) << tree;
  EXPECT_EQ(tree.terminal.find(std::string(default_pre) + std::string(default_pre)), std::string::npos) << tree;
  EXPECT_GE(pairs, 2u) << tree;
}

TEST(supervised_write, inside_a_supervised_tree_marks_once) {
  if (!std::filesystem::exists(fixture("static_writer")))
    VANTOREL_SKIP_MISSING("libc6-dev");
  // The inner vantorel cannot have a listener of its own (EBUSY): the outer
  // supervisor marks, silently.
  probe_result run =
      run_probe(command, {command, fixture("static_writer"), "lines", "2", "4"}, on_terminal());
  EXPECT_EQ(run.exit_code, 4) << run;
  EXPECT_EQ(run.terminal, "out 0\n" + marked("err 0 write\n") + "out 1\n" + marked("err 1 writev\n")) << run;
  // An inner vantorel that would preload the library for what the outer
  // supervisor marks already leaves it to the supervisor.
  probe_result nested = run_probe(
      command, {"-d", "1,2", "--supervise=always", "/bin/sh", "-c", command + " -d 1 /bin/echo hi"}, on_terminal());
  EXPECT_EQ(nested.exit_code, 0) << nested;
  EXPECT_EQ(nested.terminal, marked("hi\n")) << nested;
}

class supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(fixture("static_writer")))
      VANTOREL_SKIP_MISSING("libc6-dev");
  }
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TERM=xterm", "LANG=C"};
};

TEST_F(supervisor, is_the_programs_parent_and_ends_with_it) {
  pty_session s({command, fixture("static_writer"), "wait", "3"}, env);
  ASSERT_TRUE(s.wait_for("ready")) << escaped(s.output());
  // vantorel's one child is the program, under the filter; vantorel is not,
  // and its own threads serve the notifications.
  std::vector<pid_t> kids = children_of(s.pid());
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(kids[0]) + "/exe"), fixture("static_writer"));
  EXPECT_EQ(status_field(kids[0], "Seccomp"), "2");
  EXPECT_EQ(status_field(s.pid(), "Seccomp"), "0");
  EXPECT_GE(thread_names(s.pid()).count("vantorel-watch"), 2u);
  std::size_t from = s.output().size();
  s.send("hello\n");
  EXPECT_TRUE(s.wait_for(std::string(default_pre) + "got hello", from)) << escaped(s.output());
  EXPECT_EQ(s.finish(), 3);
}

TEST_F(supervisor, killed_it_leaves_marked_writes_failing_with_enosys) {
  // The documented cost: the filter stays, with nobody to answer it.
  // Under a shell that stays, so that the end of vantorel hangs nobody up.
  reaping_orphans here;
  pty_session s({"/bin/sh", "-c", command + " " + fixture("static_writer") + " wait 3; echo ended=$?; exec sleep 1000"}, env);
  ASSERT_TRUE(s.wait_for("ready")) << escaped(s.output());
  std::vector<pid_t> shell_kids = children_of(s.pid());
  ASSERT_EQ(shell_kids.size(), 1u);
  pid_t vantorel = shell_kids[0];
  std::vector<pid_t> kids = children_of(vantorel);
  ASSERT_EQ(kids.size(), 1u);
  ASSERT_EQ(::kill(vantorel, SIGKILL), 0);
  ASSERT_TRUE(s.wait_for("ended=137")) << escaped(s.output());
  s.send("hello\n");
  int status = 0;
  ASSERT_EQ(::waitpid(kids[0], &status, 0), kids[0]) << "the program was not handed to this test";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 100) << status;  // its status for a failed write
  EXPECT_EQ(s.output().find("got hello"), std::string::npos) << escaped(s.output());
}

TEST_F(supervisor, a_daemon_left_behind_keeps_no_marked_file_open_and_is_still_served) {
  // `vantorel --color=always prog 2>&1 | cat`: the reader's end of file
  // comes as vantorel ends, though the daemon lives on. The process that
  // serves it then, and the daemon, are handed to this test as orphans.
  reaping_orphans here;
  temp_dir dir;
  const std::string wake = dir.fifo("wake"), result = dir / "result";
  probe_options opt = on_terminal();
  opt.fds = {{2, channel::pipe}};
  probe_result run =
      run_probe(command, {"--color=always", fixture("static_writer"), "daemon", wake, result}, opt);
  ASSERT_FALSE(run.timed_out) << "the pipe's end waited for the daemon";
  EXPECT_EQ(run.exit_code, 0) << run;
  EXPECT_EQ(run.pipes[2], marked("err parent\n")) << run;
  pid_t daemon = std::stoi(run.report);
  process_end daemon_end(daemon);
  ASSERT_TRUE(daemon_end.open()) << "the daemon is gone: " << std::strerror(errno);
  pid_t server = -1;
  for (pid_t kid : children_of(::getpid()))
    if (thread_names(kid).count("vantorel-watch") > 0)
      server = kid;
  ASSERT_GT(server, 0) << "no process serves the daemon";
  process_end server_end(server);
  // It ignores every signal, and serves the daemon's later write, to
  // /dev/null now, which goes through unmarked; then it ends with it.
  for (int sig = 1; sig <= SIGRTMAX; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP)
      ::kill(server, sig);
  EXPECT_FALSE(server_end.ended());
  int w = ::open(wake.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
  ::close(w);
  ASSERT_TRUE(daemon_end.ended(true));
  EXPECT_EQ(file_text(result), "late=5\n");
  EXPECT_TRUE(server_end.ended(true));
  ::waitpid(daemon, nullptr, 0);
  ::waitpid(server, nullptr, 0);
}

TEST_F(supervisor, ends_as_the_program_ends_while_a_daemon_write_waits_for_its_file) {
  // The daemon's write, in a pipe nobody reads yet, is vantorel's when the
  // program ends: vantorel ends then all the same, and the daemon's bytes
  // all come once the pipe is read.
  temp_dir dir;
  const std::string out = dir.fifo("out");
  int reader = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  pty_session s({"/bin/sh", "-c", command + " -d 1 --color=always " + fixture("static_writer") + " daemon_writer >" +
                                      out + "; echo ended=$?; exec sleep 1000"},
                env);
  ASSERT_TRUE(s.wait_for("ended=0")) << escaped(s.output());
  ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
    got.append(buf, std::size_t(n));
  ::close(reader);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = char('a' + i % 26);
  EXPECT_TRUE(unmarked(got) == data) << got.size() << " bytes";
  EXPECT_TRUE(got.starts_with(default_pre)) << escaped(got.substr(0, 20));
}

TEST_F(supervisor, a_write_blocked_on_one_file_holds_up_no_write_to_another) {
  // -d 1,2: standard output a pipe nobody reads yet, which the program's
  // one big write fills; standard error, the terminal, stays served.
  temp_dir dir;
  const std::string out = dir.fifo("out");
  int reader = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int room = ::fcntl(reader, F_GETPIPE_SZ);
  pty_session s({"/bin/sh", "-c", "exec " + command + " -d 1,2 --color=always " + fixture("static_writer") +
                                      " hol >" + out},
                env);
  int queued = 0;
  for (int i = 0; i < 1500 && queued < room; ++i) {  // until the pipe is full
    ::usleep(10000);
    ::ioctl(reader, FIONREAD, &queued);
  }
  ASSERT_EQ(queued, room) << "the big write did not fill the pipe";
  s.send("go\n");
  EXPECT_TRUE(s.wait_for(std::string(default_pre) + "err after")) << escaped(s.output());
  ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
    got.append(buf, std::size_t(n));
  ::close(reader);
  EXPECT_EQ(s.finish(), 0);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = char('a' + i % 26);
  EXPECT_TRUE(got == marked(data)) << got.size() << " bytes";
}

TEST_F(supervisor, as_pid_1_of_a_pid_namespace_nothing_hangs) {
  // A reaping program as COMMAND: vantorel, PID 1, reaps the orphan handed
  // to it; with --exec the program is PID 1 and reaps everything, and no
  // supervisor of vantorel's may be among what it waits for.
  if (!std::filesystem::exists("/usr/bin/unshare"))
    VANTOREL_SKIP_MISSING("util-linux");
  const std::string say = "runs uncoloured: with --exec no process stays above it to supervise it";
  for (bool exec : {false, true}) {
    SCOPED_TRACE(exec ? "--exec" : "waiting");
    std::vector<std::string> args = {"--pid", "--fork", command};
    if (exec)
      args.push_back("--exec");
    args.insert(args.end(), {fixture("static_writer"), "reap"});
    probe_result run = run_probe("/usr/bin/unshare", args, on_terminal());
    if (run.terminal.find("unshare failed") != std::string::npos)
      VANTOREL_SKIP_UNAVAILABLE("a PID namespace (root)");
    ASSERT_FALSE(run.timed_out) << run;
    EXPECT_EQ(run.exit_code, 0) << run;
    const std::string lines = "err orphan\nerr reaped\n";
    if (exec)
      EXPECT_EQ(run.terminal, "vantorel: " + fixture("static_writer") + " " + say + " (drop --exec to colour it)\n" +
                                  lines)
          << run;
    else
      EXPECT_EQ(run.terminal, marked("err orphan\n") + marked("err reaped\n")) << run;
  }
}

TEST_F(supervisor, a_process_it_may_not_read_writes_unmarked_whole_and_is_said_once) {
  // Without CAP_SYS_PTRACE (dropped from root here), a process that makes
  // itself non-dumpable cannot be read by vantorel.
  if (::getuid() != 0)
    VANTOREL_SKIP_UNAVAILABLE("root, to run vantorel without CAP_SYS_PTRACE");
  if (!std::filesystem::exists("/usr/bin/setpriv"))
    VANTOREL_SKIP_MISSING("util-linux");
  const std::string prog = fixture("static_writer");
  probe_result run = run_probe(
      "/usr/bin/setpriv",
      {"--bounding-set=-sys_ptrace", "--inh-caps=-sys_ptrace", command, "--supervise=always", "/bin/sh", "-c",
       prog + " undumpable; " + prog + " undumpable; " + prog + " lines 1 0"},
      on_terminal());
  EXPECT_EQ(run.exit_code, 0) << run;
  const std::string line = ") does not let vantorel read it (Operation not permitted): its marked writes go out "
                           "unmarked\n";
  EXPECT_EQ(occurrences(run.terminal, line), 1u) << run;
  std::string rest = run.terminal.substr(run.terminal.find(line) + line.size());
  EXPECT_EQ(rest, "err hidden\nerr hidden\nout 0\n" + marked("err 0 write\n")) << run;
  probe_result check = run_probe(command, {"--check", prog}, on_terminal());
  EXPECT_NE(check.terminal.find("a process in it that vantorel may not read (one that makes itself non-dumpable) "
                                "writes unmarked, and vantorel says so once"),
            std::string::npos)
      << check;
}

// An interactive bash with job control on a pty of its own.
class supervised_job_control : public ::testing::TestWithParam<writer> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(fixture(GetParam().name)))
      VANTOREL_SKIP_MISSING(GetParam().tool);
    std::string command_dir = std::filesystem::path(command).parent_path();
    shell = std::make_unique<pty_session>(
        std::vector<std::string>{"/bin/bash", "--norc", "--noprofile", "-i"},
        std::vector<std::string>{"PATH=" + command_dir + ":" + VANTOREL_CLI_FIXTURE_DIR + ":/usr/bin:/bin",
                                 "HOME=" + home.path(), "TMPDIR=" + home.path(), "TERM=xterm", "LANG=C",
                                 "LC_ALL=C", "PS1=$ "});
    type("cd " + home.path() + "; ulimit -c unlimited; echo set-up-done\n", "set-up-done\r\n");
  }
  // Types `line`, waits for `expect` after what was there before.
  void type(const std::string &line, const std::string &expect) {
    std::size_t from = shell->output().size();
    shell->send(line);
    ASSERT_TRUE(shell->wait_for(expect, from)) << "typed " << escaped(line) << ", waited for "
                                               << escaped(expect) << "; got "
                                               << escaped(shell->output().substr(from));
  }
  // The status bash gives the last command.
  std::string status() {
    std::size_t from = shell->output().size();
    shell->send("echo \"status=$?.\"\n");
    EXPECT_TRUE(shell->wait_for(".\r\n", from + 20)) << escaped(shell->output().substr(from));
    std::string out = shell->output().substr(from);
    std::size_t at = out.rfind("status=");
    return at == std::string::npos ? "" : out.substr(at + 7, out.find('.', at) - at - 7);
  }
  std::string program() const { return "fixture_" + GetParam().name; }
  temp_dir home;
  std::unique_ptr<pty_session> shell;
};

TEST_P(supervised_job_control, exit_status_ctrl_c_and_ctrl_z_as_native) {
  for (std::string prefix : {"", "vantorel "}) {
    SCOPED_TRACE(prefix.empty() ? "native" : "supervised");
    const std::string err = prefix.empty() ? "err 0" : std::string(default_pre) + "err 0";
    type(prefix + program() + " lines 1 7\n", err);
    EXPECT_EQ(status(), "7");
    // Ctrl-C while it waits for input: once its whole line is out (a
    // supervised one ends with the post marker), and until the prompt is
    // back, so that nothing typed next is taken by the program or flushed.
    const std::string ready = prefix.empty() ? "ready\r\n" : "ready\r\n" + std::string(default_post);
    type(prefix + program() + " wait 0\n", ready);
    type("\x03", "$ ");
    EXPECT_EQ(status(), "130");
    // Ctrl-Z stops it; fg brings it back to read the line typed then.
    type(prefix + program() + " wait 5\n", ready);
    type("\x1a", "Stopped");
    ASSERT_TRUE(shell->wait_for("$ ", shell->output().rfind("Stopped")));
    EXPECT_EQ(status(), "148");
    type("fg\n", program() + " wait 5");
    type("hello\n", prefix.empty() ? "got hello" : std::string(default_pre) + "got hello");
    EXPECT_EQ(status(), "5");
  }
}

// The C writers' modes: output from the background, and a crash.
class supervised_job_control_c : public supervised_job_control {};

TEST_P(supervised_job_control_c, background_output_under_tostop_stops_the_job) {
  type("stty tostop; echo tostop-on\n", "tostop-on\r\n");
  for (std::string prefix : {"", "vantorel "}) {
    SCOPED_TRACE(prefix.empty() ? "native" : "supervised");
    std::size_t from = shell->output().size();
    // wait returns when the job stops: 128 + SIGTTOU.
    type(prefix + program() + " background & wait $!\n", "Stopped");
    EXPECT_EQ(status(), "150");
    EXPECT_EQ(shell->output().find("from background", from), std::string::npos)
        << escaped(shell->output().substr(from));
    type("fg\n", prefix.empty() ? "from background" : std::string(default_pre) + "from background");
    EXPECT_EQ(status(), "0");
  }
  type("stty -tostop; echo tostop-off\n", "tostop-off\r\n");
}

TEST_P(supervised_job_control_c, a_crash_dumps_its_core_as_native) {
  // Native, supervised in vantorel's place (--exec), and supervised under a
  // waiting vantorel: the core file is the program's own each time; the
  // shell's report is native's where vantorel is replaced (a waiting
  // vantorel re-enacts the end without a core of its own).
  const std::string runs[] = {"", "vantorel --exec ", "vantorel "};
  std::string said[3];
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(runs[k]);
    std::filesystem::remove(home / "core");
    std::size_t from = shell->output().size();
    type(runs[k] + program() + " crash\n", "Segmentation fault");
    EXPECT_EQ(status(), "139");
    std::string out = shell->output().substr(from);
    std::size_t at = out.find("Segmentation fault");
    said[k] = out.substr(at, out.find('\r', at) - at);
    if (said[0].find("(core dumped)") != std::string::npos)
      EXPECT_TRUE(std::filesystem::exists(home / "core"));
  }
  EXPECT_EQ(said[1], said[0]);
  EXPECT_TRUE(said[2].starts_with("Segmentation fault")) << said[2];
  RecordProperty("crash_report", said[0]);
}

INSTANTIATE_TEST_SUITE_P(writers, supervised_job_control, ::testing::ValuesIn(writers),
                         [](const auto &info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(writers, supervised_job_control_c, ::testing::ValuesIn(writers, writers + 3),
                         [](const auto &info) { return info.param.name; });

}  // namespace
