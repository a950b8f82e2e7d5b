// The exec path in a session with a supervisor: a program the library
// cannot reach (here a static one) is handed to the supervisor before its
// exec, a program it reaches is not, and every case where supervision
// cannot or must not happen leaves the exec as it always was. A stand-in
// supervisor records what the library sent and lets every write through.
#include "fake_supervisor.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vantorel/supervisor_protocol.hpp"

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

std::string static_probe() { return probe_dir() + "/probe_static_writer"; }
std::string exec_probe() { return probe_path("exec", "o0"); }

probe_options session(const fake_supervisor &s, strings more = {}) {
  probe_options opt;
  opt.env = {"VANTOREL_FDS=2,", s.variable(), "PATH=" + probe_dir() + ":/usr/bin:/bin"};
  opt.env.insert(opt.env.end(), more.begin(), more.end());
  return opt;
}

TEST(supervised_exec, a_static_program_is_handed_over_by_every_exec_function) {
  // The searching ones both with a name found along PATH and with a path,
  // which is not searched.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"execve", static_probe()},        {"execv", static_probe()},          {"execl", static_probe()},
      {"execle", static_probe()},        {"execvp", "probe_static_writer"},  {"execlp", "probe_static_writer"},
      {"execvpe", "probe_static_writer"}, {"execvp", static_probe()},        {"execvpe", static_probe()},
      {"fexecve", static_probe()},       {"execveat", static_probe()}};
  for (const auto &[function, target] : calls) {
    SCOPED_TRACE(function + " " + target);
    fake_supervisor s;
    probe_result r = run_probe(exec_probe(), {"write", "2", "<a>", "call", function, target, "<b>"}, session(s));
    EXPECT_EQ(r.report, "seccomp=2\nsupervised=2,\n") << r;
    // The stand-in lets the write through unmarked; the library left it alone.
    EXPECT_EQ(r.terminal, marked("<a>") + "<b>") << r;
    EXPECT_EQ(r.exit_code, 0) << r;
    ASSERT_TRUE(s.wait_for(1));
    auto got = s.registrations();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].fds, std::vector<int>{2});
    EXPECT_EQ(got[0].program, vantorel::program_static);
    if (function != "fexecve")
      EXPECT_EQ(fs::path(got[0].path).filename(), "probe_static_writer") << got[0].path;
    EXPECT_EQ(got[0].pre, default_pre);
    EXPECT_EQ(got[0].post, default_post);
    EXPECT_TRUE(got[0].proof_read);
    EXPECT_TRUE(got[0].listener);
    EXPECT_FALSE(got[0].exec_failed);
    EXPECT_GE(s.notifications(), 1);
  }
}

TEST(supervised_exec, the_new_programs_markers_and_descriptors_are_registered) {
  fake_supervisor s;
  probe_options opt = session(s, {"VANTOREL_FDS=2,300,5,1,", "VANTOREL_PRE=<", "VANTOREL_POST=>"});
  opt.fds = {{1, channel::pipe}, {2, channel::terminal}, {5, channel::terminal}, {300, channel::terminal}};
  probe_result r = run_probe(exec_probe(), {"call", "execv", static_probe(), "<b>"}, opt);
  EXPECT_EQ(r.report, "seccomp=2\nsupervised=2,5,300,\n") << r;
  ASSERT_TRUE(s.wait_for(1));
  auto got = s.registrations();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fds, (std::vector<int>{2, 5, 300}));  // the pipe is not a terminal
  EXPECT_EQ(got[0].pre, "<");
  EXPECT_EQ(got[0].post, ">");
}

// Everything that keeps a program from being supervised leaves its exec as
// it was: no connection, no filter, its bytes whole.
TEST(supervised_exec, nothing_is_handed_over_where_it_must_not_be) {
  struct row {
    const char *what;
    strings env;
    bool stderr_terminal = true;
    bool reached_target = false;
  };
  const row rows[] = {
      {"a program the library reaches", {}, true, true},
      {"NO_COLOR", {"NO_COLOR=1"}},
      {"TERM=dumb", {"TERM=dumb"}},
      {"stderr not a terminal", {}, false},
      {"under a filter already", {"VANTOREL_SUPERVISED_FDS=2,"}},
      {"descriptor 2 not tracked", {"VANTOREL_FDS=1,"}},
      {"a malformed supervisor variable", {"VANTOREL_SUPERVISOR=no-colon"}},
      {"an empty supervisor name", {"VANTOREL_SUPERVISOR=:/bin/false"}},
      {"no supervisor at that name", {"VANTOREL_SUPERVISOR=vantorel-test-nobody-listens:/bin/false"}},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    fake_supervisor s;
    probe_options opt = session(s, c.env);
    opt.fds = {{2, c.stderr_terminal ? channel::terminal : channel::pipe}};
    const std::string target = c.reached_target ? probe_path("env_dump", "o0") : static_probe();
    probe_result r = run_probe(exec_probe(), {"call", "execv", target, c.reached_target ? "var" : "<b>",
                                              c.reached_target ? "VANTOREL_SUPERVISED_FDS" : ""},
                               opt);
    EXPECT_EQ(r.exit_code, 0) << r;
    if (!c.reached_target) {
      const bool under_filter = !c.env.empty() && c.env[0].starts_with("VANTOREL_SUPERVISED_FDS");
      EXPECT_EQ(r.report, under_filter ? "seccomp=0\nsupervised=2,\n" : "seccomp=0\nsupervised=unset\n") << r;
      EXPECT_EQ(c.stderr_terminal ? r.terminal : r.pipes[2], "<b>") << r;
    } else {
      EXPECT_EQ(r.report, "VANTOREL_SUPERVISED_FDS unset\n") << r;
    }
    EXPECT_EQ(s.connections_before_now(), 0);
  }
}

// No new privileges would take a set-user-ID, set-group-ID or capability
// program's privilege away: such a program is never supervised.
TEST(supervised_exec, a_privileged_program_is_never_supervised) {
  const fs::path dir = fs::path(probe_dir()) / "supervised_exec_scratch";
  fs::create_directories(dir);
  struct row {
    const char *what;
    mode_t mode;
    bool capability;
  };
  const row rows[] = {{"set-user-ID", 04755, false}, {"set-group-ID", 02755, false}, {"file capability", 0755, true}};
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    const fs::path copy = dir / (std::string("privileged-") + std::to_string(c.mode) + (c.capability ? "-cap" : ""));
    fs::copy_file(static_probe(), copy, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(copy.c_str(), c.mode), 0);
    if (c.capability) {
      // struct vfs_cap_data, revision 2: CAP_NET_RAW (13) permitted.
      const std::uint32_t caps[5] = {0x02000000u, 1u << 13, 0, 0, 0};
      if (::setxattr(copy.c_str(), "security.capability", caps, sizeof caps, 0) != 0) {
        std::printf("unavailable here: file capabilities (%s)\n", std::strerror(errno));
        continue;
      }
    }
    fake_supervisor s;
    probe_result r = run_probe(exec_probe(), {"call", "execv", copy.string(), "<b>"}, session(s));
    EXPECT_EQ(r.report, "seccomp=0\nsupervised=unset\n") << r;
    EXPECT_EQ(r.terminal, "<b>") << r;
    EXPECT_EQ(s.connections_before_now(), 0);
  }
}

TEST(supervised_exec, a_refusal_is_said_as_the_supervisor_words_it_and_the_program_runs_unsupervised) {
  for (auto how : {fake_supervisor::behaviour::refuse, fake_supervisor::behaviour::refuse_silently}) {
    fake_supervisor s(how);
    probe_result r = run_probe(exec_probe(), {"call", "execv", static_probe(), "<b>"}, session(s));
    const std::string said = how == fake_supervisor::behaviour::refuse ? fake_supervisor::refusal : "";
    EXPECT_EQ(r.terminal, said + "<b>") << r;
    EXPECT_EQ(r.report, "seccomp=0\nsupervised=unset\n") << r;
    EXPECT_EQ(r.exit_code, 0) << r;
    ASSERT_TRUE(s.wait_for(1));
    EXPECT_FALSE(s.registrations()[0].listener);
  }
}

// An exec that fails once the filter is in: the caller gets the exec's own
// result and errno, and the supervisor hears of it (it lets that process's
// writes through from then on, which its library marks).
TEST(supervised_exec, a_failed_exec_keeps_its_errno_and_is_told) {
  const fs::path dir = fs::path(probe_dir()) / "supervised_exec_scratch";
  fs::create_directories(dir);
  const fs::path copy = dir / "not_executable";
  fs::copy_file(static_probe(), copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
  fake_supervisor s;
  probe_result r = run_probe(exec_probe(), {"call", "execv", copy.string()}, session(s));
  EXPECT_TRUE(r.report.starts_with("result=-1 errno=EACCES\n")) << r;
  EXPECT_EQ(r.exit_code, 1) << r;  // the probe's status after a failed call
  ASSERT_TRUE(s.wait_for(1));
  auto got = s.registrations();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].listener);
  EXPECT_TRUE(got[0].exec_failed);
}

// posix_spawn runs its child in the C library: a program the library
// cannot reach is started through the trampoline (the vantorel command),
// with its own argv[0], after the file actions, and handed over there. A
// program the library reaches is spawned as it was.
TEST(supervised_exec, posix_spawn_starts_an_unreachable_program_through_the_trampoline) {
  struct row {
    const char *function;
    std::string target;
    bool supervised;
  };
  const row rows[] = {
      {"posix_spawn", static_probe(), true},
      {"posix_spawnp", "probe_static_writer", true},
      {"posix_spawn", probe_path("env_dump", "o0"), false},
      {"posix_spawnp", "probe_env_dump_o0", false},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(std::string(c.function) + " " + c.target);
    fake_supervisor s;
    probe_options opt = session(s);
    opt.env[1] = s.variable(probe_path("trampoline", "o0"));
    strings args = {c.function, c.target};
    args.push_back(c.supervised ? "<b>" : "var");
    if (!c.supervised)
      args.push_back("VANTOREL_SUPERVISED_FDS");
    probe_result r = run_probe(probe_path("spawn", "o0"), args, opt);
    if (c.supervised) {
      EXPECT_EQ(r.report, "trampoline " + static_probe() + " " + c.target +
                              "\nseccomp=2\nsupervised=2,\nspawn=0\nstatus=0\n")
          << r;
      EXPECT_EQ(r.terminal, "<b>") << r;
      ASSERT_TRUE(s.wait_for(1));
      EXPECT_TRUE(s.registrations()[0].listener);
    } else {
      EXPECT_EQ(r.report, "VANTOREL_SUPERVISED_FDS unset\nspawn=0\nstatus=0\n") << r;
      EXPECT_EQ(s.connections_before_now(), 0);
    }
  }
}

// A vforked child shares its parent's memory until the exec: it is handed
// over, and the parent goes on as it was.
TEST(supervised_exec, a_vforked_child_is_handed_over_and_its_parent_is_not) {
  fake_supervisor s;
  probe_result r =
      run_probe(exec_probe(), {"vfork", "call", "execv", static_probe(), "<b>"}, session(s));
  EXPECT_NE(r.report.find("seccomp=2\nsupervised=2,\n"), std::string::npos) << r;
  EXPECT_NE(r.report.find("parent vfork="), std::string::npos) << r;
  EXPECT_EQ(r.exit_code, 0) << r;
  ASSERT_TRUE(s.wait_for(1));
  EXPECT_TRUE(s.registrations()[0].listener);
}

// Once the filter is in, a supervisor that has gone would leave the program
// writing into nothing (ENOSYS): it is not run, and says why.
TEST(supervised_exec, a_supervisor_gone_after_answering_stops_the_program_with_a_reason) {
  fake_supervisor s(fake_supervisor::behaviour::vanish_after_ready);
  probe_result r = run_probe(exec_probe(), {"call", "execv", static_probe(), "<b>"}, session(s));
  EXPECT_EQ(r.exit_code, 127) << r;
  EXPECT_NE(r.terminal.find("vantorel: the supervisor went away"), std::string::npos) << r;
  EXPECT_EQ(r.report.find("seccomp="), std::string::npos) << r;
}

// Another user's socket at the name is never handed a listener.
TEST(supervised_exec, a_supervisor_of_another_user_is_not_used) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "unavailable here: another user to run a supervisor as (not root)";
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    fake_supervisor other;
    std::string v = other.variable();
    if (::write(from_child[1], v.data(), v.size()) != long(v.size()))
      ::_exit(3);
    ::close(from_child[1]);
    char c;
    if (::read(to_child[0], &c, 1) < 0)
      ::_exit(4);
    ::_exit(other.connections_before_now() == 0 ? 0 : 1);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  std::string variable(256, '\0');
  long n = ::read(from_child[0], variable.data(), variable.size());
  ::close(from_child[0]);
  ASSERT_GT(n, 0);
  variable.resize(std::size_t(n));
  probe_options opt;
  opt.env = {"VANTOREL_FDS=2,", variable};
  probe_result r = run_probe(exec_probe(), {"call", "execv", static_probe(), "<b>"}, opt);
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(r.report, "seccomp=0\nsupervised=unset\n") << r;
  EXPECT_EQ(r.terminal, "<b>") << r;
  // The library connects, sees the owner, and leaves without a word.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

}  // namespace
