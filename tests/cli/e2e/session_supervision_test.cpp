// Programs the library cannot reach, started inside shell sessions on a pty:
// a static C program, a Go program and a Go program with cgo, each started
// from the prompt, by python3's subprocess and by make, in `vantorel bash`
// and in a bash whose start-up file evaluates the session line. Their
// standard error is coloured, once; their standard output is not; their
// status is kept; Ctrl-C, Ctrl-Z and fg work on them. The same for a static
// program in zsh, fish and dash sessions. A dynamically linked program, and
// every process above a supervised one, runs without a filter; a
// set-user-ID program keeps its privilege when the shell starts it and
// loses it when a supervised program does; --supervise=never, given or in
// the configuration file, leaves such programs uncoloured and whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <tuple>

#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness.hpp"
#include "process_watch.hpp"
#include "pty_session.hpp"
#include "temp_dir.hpp"

namespace {

const std::string command = VANTOREL_COMMAND_PATH;
const std::string pre(default_pre), post(default_post);

std::string fixture(const std::string &name) { return std::string(VANTOREL_CLI_FIXTURE_DIR) + "/fixture_" + name; }

// ---- the sessions ----

// A shell as a person starts it: its start-up file in a scratch HOME sets
// the prompt "P> " and, in the eval form, evaluates the session line.
struct shell_form {
  std::string name;
  std::string shell;          // the shell's program, a name on PATH
  bool under_command;         // started as `vantorel SHELL`; else the session line
  std::string rc_file;        // the start-up file, relative to HOME
  std::string prompt;         // its text setting the prompt
  std::string session_line;   // its text evaluating vantorel's code, %s for extra options
  std::string status_word;    // what expands to the last command's status
  // The shell itself has the library, so what it starts from its prompt is
  // supervised: under vantorel, and in the eval form of the shells whose
  // start-up file the line can tell (bash, zsh), which start again with it.
  bool prompt_supervised = true;
};

void PrintTo(const shell_form &f, std::ostream *out) { *out << f.name; }

const std::string posix_status = "$?";

shell_form bash_form(bool under_command) {
  return {under_command ? "vantorel_bash" : "bash_eval", "bash", under_command, ".bashrc", "PS1='P> '\n",
          "eval \"$(vantorel --shell bash%s)\"\n", posix_status};
}

const shell_form bash_forms[] = {bash_form(true), bash_form(false)};

const shell_form other_shell_forms[] = {
    {"vantorel_zsh", "zsh", true, ".zshrc", "PS1='P> '\n", "", posix_status},
    {"zsh_eval", "zsh", false, ".zshrc", "PS1='P> '\n", "eval \"$(vantorel --shell zsh%s)\"\n", posix_status},
    {"vantorel_fish", "fish", true, ".config/fish/config.fish", "function fish_prompt; printf 'P> '; end\n", "",
     "{$status}"},
    {"fish_eval", "fish", false, ".config/fish/config.fish", "function fish_prompt; printf 'P> '; end\n",
     "vantorel --shell fish%s | source\n", "{$status}", false},
    {"vantorel_dash", "dash", true, ".shrc", "PS1='P> '\n", "", posix_status},
    {"dash_eval", "dash", false, ".shrc", "PS1='P> '\n", "eval \"$(vantorel --shell sh%s)\"\n", posix_status,
     false},
};

// One session on a pty of its own, with what it takes to type into it.
class shell_session {
 public:
  // `options` go on the session line (or after `vantorel`); `env` on top of
  // the base environment.
  shell_session(const shell_form &form, const std::string &options = "", const std::vector<std::string> &env = {})
      : form_(form) {
    const std::string shell = find_tool(form.shell);
    std::filesystem::create_directories(std::filesystem::path(home / form.rc_file).parent_path());
    std::string rc = form.prompt;
    if (!form.under_command) {
      std::string line = form.session_line;
      line.replace(line.find("%s"), 2, options.empty() ? "" : " " + options);
      rc += line;
    }
    home.write(form.rc_file, rc);
    // Bash's bracketed-paste switch would stand between a typed line and
    // its output.
    home.write(".inputrc", "set enable-bracketed-paste off\n");
    home.write("Makefile", "run:\n\t$(RUN)\n");
    const std::string command_dir = std::filesystem::path(command).parent_path();
    std::vector<std::string> environment = {
        "PATH=" + command_dir + ":" VANTOREL_CLI_FIXTURE_DIR ":/usr/bin:/bin", "HOME=" + home.path(),
        "TERM=xterm", "LANG=C", "LC_ALL=C", "XDG_CONFIG_HOME=" + home / ".config",
        "XDG_DATA_HOME=" + home / ".local/share", "XDG_CACHE_HOME=" + home / ".cache",
        "XDG_RUNTIME_DIR=" + home.path(), "TMPDIR=" + home.path(), "ENV=" + home / ".shrc",
        "INPUTRC=" + home / ".inputrc", "fish_greeting=", "SHELL=" + shell, "VANTOREL_CONFIG="};
    for (const std::string &e : env) {
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(environment, [&](const std::string &have) { return have.starts_with(name); });
      environment.push_back(e);
    }
    std::vector<std::string> argv = {shell};
    if (form.under_command) {
      argv = {command, shell};
      if (!options.empty())
        argv.insert(argv.begin() + 1, options);
    }
    pty = std::make_unique<pty_session>(argv, environment);
    started = pty->wait_for("P> ");
  }

  // Types `line`; true once `expect` has come after it.
  bool type(const std::string &line, const std::string &expect) {
    std::size_t from = pty->output().size();
    pty->send(line);
    bool seen = pty->wait_for(expect, from);
    EXPECT_TRUE(seen) << form_.name << ": typed " << escaped(line) << ", waited for " << escaped(expect)
                      << "; got " << escaped(pty->output().substr(from));
    return seen;
  }

  // Runs `line` and then shows the status it leaves, on the same line (so
  // that nothing is typed while it runs); what came out between the echo of
  // the line and the status, and the status.
  std::pair<std::string, std::string> run(const std::string &line) {
    std::size_t from = pty->output().size();
    if (!type(line + "; echo ST_" + form_.status_word + "_EN''D\n", "_END"))
      return {pty->output().substr(from), "?"};
    return split_status(from);
  }

  // The status of the last command, typed at the prompt.
  std::string status() {
    std::size_t from = pty->output().size();
    if (!type("echo ST_" + form_.status_word + "_EN''D\n", "_END"))
      return "?";
    return split_status(from).second;
  }

  // Waits for the next prompt after `from`.
  bool prompt_after(std::size_t from) {
    bool seen = pty->wait_for("P> ", from);
    EXPECT_TRUE(seen) << form_.name << ": no prompt in " << escaped(pty->output().substr(from));
    return seen;
  }

  const std::string &output() const { return pty->output(); }
  pid_t pid() const { return pty->pid(); }

  temp_dir home;
  std::unique_ptr<pty_session> pty;
  bool started = false;

 private:
  std::pair<std::string, std::string> split_status(std::size_t from) {
    const std::string &all = pty->output();
    std::size_t end = all.find("_END", from);
    std::size_t st = all.rfind("ST_", end);
    // The echo of the typed line ends the first line; its output follows.
    std::size_t echo_end = all.find('\n', from);
    std::string out = echo_end < st ? all.substr(echo_end + 1, st - echo_end - 1) : "";
    std::string status = all.substr(st + 3, end - st - 3);
    prompt_after(end);
    return {out, status};
  }

  shell_form form_;
};

// ---- the programs and what starts them ----

struct program_case {
  std::string name;
  std::string fixture;   // fixture_<fixture>
  std::string package;   // what builds it, for the skip
  std::string out, err;  // the lines `say` writes to standard output and error
  std::string c_err;     // the line its C half writes after them, if any
};

void PrintTo(const program_case &p, std::ostream *out) { *out << p.name; }

const program_case programs[] = {
    {"static_c", "session_static", "libc6-dev", "stdout line of static C", "stderr line of static C", ""},
    {"go", "session_go", "golang-go", "stdout line of Go", "stderr line of Go", ""},
    {"go_cgo", "session_cgo", "golang-go", "stdout line of Go with cgo", "stderr line of Go with cgo",
     "stderr line of the C half"},
};

enum class starter { prompt, python, make };

struct starter_case {
  std::string name;
  starter how;
};

void PrintTo(const starter_case &s, std::ostream *out) { *out << s.name; }

const starter_case starters[] = {{"prompt", starter::prompt}, {"python3", starter::python}, {"make", starter::make}};

// The command line that starts `words` (a program on PATH and its
// arguments) the way `how` does: typed, by python3's subprocess.run, or by a
// make recipe that runs it directly (make's posix_spawn).
std::string started_by(starter how, const std::string &words) {
  switch (how) {
    case starter::python:
      return "/usr/bin/python3 -c 'import subprocess, sys; sys.exit(subprocess.run(sys.argv[1:]).returncode)' " +
             words;
    case starter::make:
      return "make -s -f \"$HOME/Makefile\" RUN='" + words + "'";
    case starter::prompt:
      break;
  }
  return words;
}

// What the shell's status shows for a program that exited with `status`:
// make reports it ("Error 3") and exits 2.
std::string status_shown(starter how, int status) {
  return how == starter::make && status != 0 ? "2" : std::to_string(status);
}

// The bytes `say` gives on the terminal: standard output as it is, each
// standard error line in one pair of markers (`coloured`) or none.
std::string said(const program_case &p, bool coloured) {
  auto err = [&](const std::string &line) { return coloured ? marked(line + "\r\n") : line + "\r\n"; };
  return p.out + "\r\n" + err(p.err) + (p.c_err.empty() ? "" : err(p.c_err));
}

void expect_said(const std::string &out, const program_case &p, bool coloured) {
  EXPECT_EQ(occurrences(out, p.out), 1u) << escaped(out);
  EXPECT_EQ(occurrences(out, p.err), 1u) << escaped(out);
  EXPECT_EQ(out.find(pre + p.out), std::string::npos) << "standard output coloured: " << escaped(out);
  EXPECT_NE(out.find(said(p, coloured)), std::string::npos)
      << "expected " << escaped(said(p, coloured)) << "\n  in " << escaped(out);
}

// ---- /proc ----

// The processes below `pid` whose executable is `exe`.
std::vector<pid_t> descendants_running(pid_t pid, const std::string &exe) {
  std::vector<pid_t> found, todo = {pid};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children_of(p)) {
      todo.push_back(c);
      std::error_code gone;
      if (std::filesystem::read_symlink("/proc/" + std::to_string(c) + "/exe", gone) == exe)
        found.push_back(c);
    }
  }
  return found;
}

// `pid`'s Seccomp line, and each of its ancestors' up to `top`.
std::vector<std::string> seccomp_up_to(pid_t pid, pid_t top) {
  std::vector<std::string> modes;
  for (pid_t p = pid; p > 0;) {
    std::error_code gone;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", gone);
    modes.push_back(std::to_string(p) + " " + exe.filename().string() + ": " + status_field(p, "Seccomp"));
    if (p == top)
      break;
    std::string parent = status_field(p, "PPid");
    p = parent.empty() ? 0 : std::stoi(parent);
  }
  return modes;
}

// Waits until every thread of `pid` is stopped by job control; false if
// that has not happened within 15 seconds.
bool all_threads_stop(pid_t pid) {
  for (int tries = 0; tries < 15000; ++tries) {
    bool all = true, any = false;
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream in(task.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::size_t state = stat.rfind(") ");
      any = true;
      all = all && state != std::string::npos && stat.compare(state + 2, 1, "T") == 0;
    }
    if (any && all)
      return true;
    ::usleep(1000);
  }
  return false;
}

// Waits until the process that started `pid` (the shell, python or make)
// is blocked waiting for a child; false if not within 15 seconds. A
// Ctrl-C that reaches python before it waits (still in Popen) ends python
// without the program it started, natively too, and the program then takes
// the next line typed at the prompt before it dies.
bool parent_waits(pid_t pid) {
  const std::string parent = status_field(pid, "PPid");
  for (int tries = 0; tries < 15000 && !parent.empty(); ++tries) {
    std::ifstream in("/proc/" + parent + "/syscall");
    long call = -1;
    if (in >> call && (call == SYS_wait4 || call == SYS_waitid))
      return true;
    ::usleep(1000);
  }
  return false;
}

// ---- bash sessions: every program, every starter ----

using bash_case = std::tuple<shell_form, program_case, starter_case>;

class supervised_in_bash : public ::testing::TestWithParam<bash_case> {
 protected:
  void SetUp() override {
    const auto &[form, program, start] = GetParam();
    if (!std::filesystem::exists(fixture(program.fixture)))
      VANTOREL_SKIP_MISSING(program.package);
    if (start.how == starter::python)
      VANTOREL_REQUIRE_TOOL("python3:/usr/bin/python3");
    if (start.how == starter::make)
      VANTOREL_REQUIRE_TOOL("make");
    session = std::make_unique<shell_session>(form);
    ASSERT_TRUE(session->started) << escaped(session->output());
  }
  void TearDown() override {
    if (!session)
      return;
    if (HasFailure())
      ADD_FAILURE() << "the whole session: " << escaped(session->output());
    else if (session->started) {
      session->pty->send("exit\n");
      session->pty->finish();
    }
  }
  const program_case &program() const { return std::get<1>(GetParam()); }
  starter how() const { return std::get<2>(GetParam()).how; }
  std::string line(const std::string &args) const {
    return started_by(how(), "fixture_" + program().fixture + " " + args);
  }

  // Types `typed` and waits for the line `text` it makes the program write,
  // which must be coloured, and for the post marker that ends it.
  void expect_coloured_line(const std::string &typed, const std::string &text) {
    std::size_t from = session->output().size();
    ASSERT_TRUE(session->type(typed, text + "\r\n"));
    std::size_t at = session->output().find(text + "\r\n", from);
    ASSERT_EQ(session->output().compare(at - pre.size(), pre.size(), pre), 0)
        << "uncoloured: " << escaped(session->output().substr(from));
    ASSERT_TRUE(session->pty->wait_for(text + "\r\n" + post, at)) << escaped(session->output().substr(from));
  }
  // Starts the program waiting for its line: "ready" has come.
  void start_waiting(const std::string &typed) { expect_coloured_line(typed + "\n", "ready"); }

  std::unique_ptr<shell_session> session;
};

TEST_P(supervised_in_bash, standard_error_coloured_once_standard_output_plain_status_kept) {
  auto [out, status] = session->run(line("say 3"));
  expect_said(out, program(), true);
  EXPECT_EQ(status, status_shown(how(), 3)) << escaped(out);
  if (how() == starter::make)
    EXPECT_NE(out.find("Error 3"), std::string::npos) << escaped(out);
}

TEST_P(supervised_in_bash, ctrl_c_ctrl_z_and_fg_work_on_it) {
  // While it waits for its line: it has the filter, and nothing above it
  // up to the session has one.
  ASSERT_NO_FATAL_FAILURE(start_waiting(line("wait 0")));
  std::vector<pid_t> running = descendants_running(session->pid(), fixture(program().fixture));
  ASSERT_EQ(running.size(), 1u);
  std::vector<std::string> modes = seccomp_up_to(running[0], session->pid());
  ASSERT_GE(modes.size(), 2u);
  EXPECT_TRUE(modes[0].ends_with(": 2")) << testing::PrintToString(modes);
  for (std::size_t i = 1; i < modes.size(); ++i)
    EXPECT_TRUE(modes[i].ends_with(": 0")) << testing::PrintToString(modes);

  ASSERT_TRUE(parent_waits(running[0])) << "nothing waits for the program";
  std::size_t from = session->output().size();
  session->pty->send("\x03");
  ASSERT_TRUE(session->prompt_after(from));
  std::string status = session->status();
  // make 4.3 has a race of its own here, natively too: when it has reaped
  // the program before its SIGINT handler runs, the handler's wait finds
  // no child and make stops with 2.
  const bool make_race = how() == starter::make && status == "2" &&
                         session->output().find("wait: No child processes", from) != std::string::npos;
  EXPECT_TRUE(status == "130" || make_race) << status << ": " << escaped(session->output().substr(from));

  ASSERT_NO_FATAL_FAILURE(start_waiting(line("wait 5")));
  running = descendants_running(session->pid(), fixture(program().fixture));
  ASSERT_EQ(running.size(), 1u);
  ASSERT_TRUE(parent_waits(running[0])) << "nothing waits for the program";
  from = session->output().size();
  ASSERT_TRUE(session->type("\x1a", "Stopped"));
  ASSERT_TRUE(session->prompt_after(session->output().find("Stopped", from)));
  // The shell reports the job stopped once its first process is; the
  // program below python or make may still be stopping, and a thread of it
  // woken with input already there would take the line typed next.
  ASSERT_TRUE(all_threads_stop(running[0])) << "the program did not stop";
  EXPECT_EQ(session->status(), "148");
  // fg names the job on a line of its own before it resumes it; then the
  // line typed is the program's.
  from = session->output().size();
  ASSERT_TRUE(session->type("fg\n", "fg\r\n"));
  ASSERT_TRUE(session->pty->wait_for("\r\n", session->output().find("fg\r\n", from) + 4));
  ASSERT_NO_FATAL_FAILURE(expect_coloured_line("hello\n", "got hello"));
  const std::string &all = session->output();
  ASSERT_TRUE(session->prompt_after(all.find("got hello", from)));
  EXPECT_EQ(session->status(), status_shown(how(), 5)) << escaped(all.substr(from));
}

INSTANTIATE_TEST_SUITE_P(all, supervised_in_bash,
                         ::testing::Combine(::testing::ValuesIn(bash_forms), ::testing::ValuesIn(programs),
                                            ::testing::ValuesIn(starters)),
                         [](const auto &info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name + "_" +
                                  std::get<2>(info.param).name;
                         });

// ---- a dynamically linked program: the library's, no filter ----

using dynamic_case = std::tuple<shell_form, starter_case>;

class dynamic_in_session : public ::testing::TestWithParam<dynamic_case> {};

TEST_P(dynamic_in_session, runs_without_a_filter_coloured_by_the_library) {
  const auto &[form, start] = GetParam();
  if (start.how == starter::python)
    VANTOREL_REQUIRE_TOOL("python3:/usr/bin/python3");
  if (start.how == starter::make)
    VANTOREL_REQUIRE_TOOL("make");
  shell_session s(form);
  ASSERT_TRUE(s.started) << escaped(s.output());
  std::size_t from = s.output().size();
  // The dynamically linked build of the static writers: "ready", a line, "got LINE".
  ASSERT_TRUE(s.type(started_by(start.how, "fixture_both wait 4") + "\n", marked("ready\r\n")));
  std::vector<pid_t> running = descendants_running(s.pid(), fixture("both"));
  ASSERT_EQ(running.size(), 1u);
  std::vector<std::string> modes = seccomp_up_to(running[0], s.pid());
  for (const std::string &mode : modes)
    EXPECT_TRUE(mode.ends_with(": 0")) << testing::PrintToString(modes);
  ASSERT_TRUE(s.type("line\n", marked("got line\r\n")));
  EXPECT_EQ(s.status(), status_shown(start.how, 4)) << escaped(s.output().substr(from));
  s.pty->send("exit\n");
  s.pty->finish();
}

INSTANTIATE_TEST_SUITE_P(all, dynamic_in_session,
                         ::testing::Combine(::testing::ValuesIn(bash_forms), ::testing::ValuesIn(starters)),
                         [](const auto &info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

// ---- zsh, fish and dash ----

class supervised_in_other_shells : public ::testing::TestWithParam<shell_form> {};

TEST_P(supervised_in_other_shells, static_program_coloured_once_output_plain_status_kept) {
  const shell_form &form = GetParam();
  VANTOREL_REQUIRE_TOOL(form.shell);
  shell_session s(form);
  ASSERT_TRUE(s.started) << escaped(s.output());
  auto [out, status] = s.run("fixture_session_static say 3");
  // Where the shell has no library its prompt's programs go out whole,
  // uncoloured, and --check says why.
  expect_said(out, programs[0], form.prompt_supervised);
  EXPECT_EQ(status, "3") << escaped(out);
  if (!form.prompt_supervised) {
    auto [check, check_status] = s.run("vantorel --check fixture_session_static");
    EXPECT_NE(check.find("this shell has no library in it"), std::string::npos) << escaped(check);
  }
  s.pty->send("exit\n");
  s.pty->finish();
}

INSTANTIATE_TEST_SUITE_P(all, supervised_in_other_shells, ::testing::ValuesIn(other_shell_forms),
                         [](const auto &info) { return info.param.name; });

// ---- set-user-ID ----

struct setuid_case {
  std::string name;
  std::string fixture;
};

void PrintTo(const setuid_case &c, std::ostream *out) { *out << c.name; }

const setuid_case setuid_programs[] = {{"dynamic", "effective_uid"}, {"static", "effective_uid_static"}};

using setuid_param = std::tuple<shell_form, setuid_case>;

class set_user_id_in_session : public ::testing::TestWithParam<setuid_param> {};

TEST_P(set_user_id_in_session, keeps_its_privilege_from_the_shell_and_loses_it_below_a_supervised_program) {
  const auto &[form, program] = GetParam();
  if (::getuid() != 0)
    VANTOREL_SKIP_UNAVAILABLE("chown to another user (not root)");
  const uid_t owner = 65534;
  shell_session s(form);
  ASSERT_TRUE(s.started) << escaped(s.output());
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(s.home.path().c_str(), &fs), 0);
  if (fs.f_flag & ST_NOSUID)
    VANTOREL_SKIP_UNAVAILABLE("a folder that allows set-user-ID programs (" << s.home.path() << " is nosuid)");
  const std::string euid = s.home.copy(fixture(program.fixture), "euid", 0755);
  ASSERT_EQ(::chown(euid.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(euid.c_str(), 04755), 0);

  auto [from_shell, status] = s.run(euid);
  EXPECT_NE(from_shell.find("euid=" + std::to_string(owner) + "\r\n"), std::string::npos) << escaped(from_shell);
  EXPECT_EQ(status, "0");
  auto [from_static, status2] = s.run("fixture_session_static exec " + euid);
  EXPECT_NE(from_static.find("euid=" + std::to_string(::getuid()) + "\r\n"), std::string::npos)
      << "set-user-ID below a supervised program: " << escaped(from_static);
  EXPECT_EQ(status2, "0");
  s.pty->send("exit\n");
  s.pty->finish();
}

INSTANTIATE_TEST_SUITE_P(all, set_user_id_in_session,
                         ::testing::Combine(::testing::ValuesIn(bash_forms), ::testing::ValuesIn(setuid_programs)),
                         [](const auto &info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

// ---- --supervise=never ----

struct never_case {
  std::string name;
  bool under_command;
  bool in_config;  // the setting in the configuration file, else the option
};

void PrintTo(const never_case &c, std::ostream *out) { *out << c.name; }

const never_case never_cases[] = {
    {"vantorel_bash_option", true, false},
    {"vantorel_bash_config", true, true},
    {"bash_eval_option", false, false},
    {"bash_eval_config", false, true},
};

class session_supervise_never : public ::testing::TestWithParam<never_case> {};

TEST_P(session_supervise_never, leaves_a_static_program_uncoloured_and_whole_and_the_library_marking) {
  const never_case &c = GetParam();
  temp_dir config_dir;
  const std::string config = config_dir.write("config", "--supervise=never\n");
  std::vector<std::string> env;
  if (c.in_config)
    env.push_back("VANTOREL_CONFIG=" + config);
  shell_session s(bash_form(c.under_command), c.in_config ? "" : "--supervise=never", env);
  ASSERT_TRUE(s.started) << escaped(s.output());
  auto [out, status] = s.run("fixture_session_static say 3");
  expect_said(out, programs[0], false);
  EXPECT_EQ(out.find(pre), std::string::npos) << escaped(out);
  EXPECT_EQ(status, "3");
  // The library goes on marking what it reaches.
  auto [dynamic, dynamic_status] = s.run("fixture_both lines 1 0");
  EXPECT_NE(dynamic.find(marked("err 0 write\r\n")), std::string::npos) << escaped(dynamic);
  EXPECT_EQ(dynamic_status, "0");
  s.pty->send("exit\n");
  s.pty->finish();
}

INSTANTIATE_TEST_SUITE_P(all, session_supervise_never, ::testing::ValuesIn(never_cases),
                         [](const auto &info) { return info.param.name; });

}  // namespace
