// Exec in a vforked child, which shares its parent's memory until the exec:
// the child's exec hands on the set and leaves nothing behind in the parent,
// neither start-up state nor memory.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;

const strings all_exec_functions = {"execve", "execv",  "execvp",  "execl",   "execlp",
                                    "execle", "execvpe", "fexecve", "execveat"};

std::string probe() { return probe_path("vfork_child", "o0"); }

// The parent has not run the start-up when its child execs. The child's
// program gets the set the start-up would read; the parent, changing its
// environment afterwards, then reads its own set at its first output call,
// as it would had the child never run: the child published nothing.
TEST(vfork_child, exec_before_the_parents_start_up_publishes_nothing) {
  const std::string dump = probe_path("env_dump", "o0");
  for (const std::string &func : all_exec_functions) {
    SCOPED_TRACE(func);
    probe_options opt;
    opt.env = {"VANTOREL_FDS=2,", "PATH=" + std::filesystem::path(dump).parent_path().string() + ":/usr/bin:/bin"};
    opt.fds = {{1, channel::terminal}, {2, channel::terminal}};
    const std::string target = func == "execvp" || func == "execlp" || func == "execvpe" ? "probe_env_dump_o0" : dump;
    probe_result r = run_probe(probe(),
                               {"vfork-exec", func, target, "var", "VANTOREL_PRIVATE_FDS", "var", "VANTOREL_FDS", "--",
                                "setenv", "VANTOREL_FDS", "1,", "show", "1", "show", "2"},
                               opt);
    EXPECT_EQ(r.report, "VANTOREL_PRIVATE_FDS=2,\nVANTOREL_FDS unset\nvfork-exec status=0\n") << r;
    EXPECT_EQ(r.terminal, marked(tag(1)) + tag(2)) << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

// A vforked child that redirects its output before the exec, as Python's
// subprocess does for stderr=DEVNULL or PIPE, changes nothing of its
// parent's set: the parent's descriptors stay marked, before and after its
// start-up.
TEST(vfork_child, redirections_in_the_child_leave_the_parents_set_alone) {
  for (const strings &before : {strings{"show", "2", "dup2", "2", "5"}, strings{}}) {
    SCOPED_TRACE(before.empty() ? "parent not started" : "parent started");
    probe_options opt;
    opt.env = {"VANTOREL_FDS=2,"};
    strings args = before;
    for (const std::string &a : {"vfork-redirect", "execv", "/bin/true", "--", "show", "2"})
      args.push_back(a);
    probe_result r = run_probe(probe(), args, opt);
    EXPECT_EQ(r.report, "vfork-redirect status=0\n") << r;
    EXPECT_EQ(r.terminal, before.empty() ? marked(tag(2)) : marked(tag(2)) + marked(tag(2))) << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
  // A tracked copy of the parent's survives the child's close_range too.
  probe_options opt;
  opt.env = {"VANTOREL_FDS=2,"};
  opt.fds = {{2, channel::terminal}};
  probe_result r = run_probe(probe(), {"dup2", "2", "7", "vfork-redirect", "execv", "/bin/true", "--", "show", "7"}, opt);
  EXPECT_EQ(r.terminal, marked(tag(7))) << r;
  EXPECT_EQ(r.exit_code, 0) << r;
}

// What a vforked child hands on follows its own dup2, close and
// close_range, as a forked child's would, while its parent's set stays as
// it was: the child's changes are its own.
TEST(vfork_child, its_exec_hands_on_the_set_with_its_own_changes) {
  const std::string dump = probe_path("env_dump", "o0");
  struct row {
    std::string name;
    strings steps;
    std::string child, parent;
  };
  const std::vector<row> rows = {
      {"stderr and a copy of it redirected and closed, as Python does",
       {"dup2", "2", "5", "vfork-redirect", "execv", dump, "var", "VANTOREL_PRIVATE_FDS", "--"}, "", "2,5,"},
      {"a copy made in the child", {"vfork-dup2", "2", "6", "execv", dump, "var", "VANTOREL_PRIVATE_FDS", "--"},
       "2,6,", "2,"},
      {"a copy above 255 made in the child",
       {"vfork-dup2", "2", "400", "execv", dump, "var", "VANTOREL_PRIVATE_FDS", "--"}, "2,400,", "2,"},
      {"stderr made a copy of an unmarked descriptor",
       {"vfork-dup2", "1", "2", "execv", dump, "var", "VANTOREL_PRIVATE_FDS", "--"}, "", "2,"},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    probe_options opt;
    opt.env = {"VANTOREL_FDS=2,"};
    opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
    strings args = {"show", "2"};
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    for (const std::string &a : {"vfork-exec", "execv", dump.c_str(), "var", "VANTOREL_PRIVATE_FDS", "--"})
      args.push_back(a);
    probe_result r = run_probe(probe(), args, opt);
    const std::string first = c.steps[0] == "dup2" ? "vfork-redirect" : "vfork-exec";
    EXPECT_EQ(r.report, "VANTOREL_PRIVATE_FDS=" + c.child + "\n" + first + " status=0\nVANTOREL_PRIVATE_FDS=" +
                            c.parent + "\nvfork-exec status=0\n")
        << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

// A vforked child whose first call into the library comes before its
// parent's: the child, which has closed 2, writes to 1. Its view of the
// descriptors is its own: the parent, writing to 2 afterwards, still gets
// it marked.
TEST(vfork_child, a_first_call_in_the_child_leaves_the_parents_start_up_to_it) {
  probe_options opt;
  opt.env = {"VANTOREL_FDS=2,"};
  opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
  probe_result r = run_probe(probe(), {"vfork-close-write", "show", "2"}, opt);
  EXPECT_EQ(r.report, "vfork-close-write status=0\n") << r;
  EXPECT_EQ(r.pipes[1], "<c>") << r;
  EXPECT_EQ(r.terminal, marked(tag(2))) << r;
}

// A child that changes more descriptors than its log holds hands on an
// answer that marks less, never one that marks wrongly: after 40 copies of
// stdout, stderr made a copy of it too is not handed on as tracked; nor is
// a later copy of stderr, whose number the log lost. What came before the
// log filled is still right.
TEST(vfork_child, a_child_with_many_changes_never_hands_on_a_wrong_set) {
  const std::string dump = probe_path("env_dump", "o0");
  struct row {
    std::string name;
    strings steps;
    std::string child;
  };
  const std::vector<row> rows = {
      {"stderr made a copy of stdout", {"vfork-dup2", "1", "2"}, ""},
      {"a copy of stderr after the log is full", {"vfork-dup2", "2", "6"}, "2,"},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    probe_options opt;
    opt.env = {"VANTOREL_FDS=2,"};
    opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
    strings args = {"show", "2", "many-dups", "40"};
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    for (const std::string &a : {"execv", dump.c_str(), "var", "VANTOREL_PRIVATE_FDS", "--"})
      args.push_back(a);
    probe_result r = run_probe(probe(), args, opt);
    EXPECT_EQ(r.report, "VANTOREL_PRIVATE_FDS=" + c.child + "\nvfork-exec status=0\n") << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

// A child of a program that has made its first call looks nothing up
// before it execs: the start-up filled every slot, so no dlsym (which takes
// the dynamic linker's lock) runs in the child. The
// dynamic linker's own trace (LD_DEBUG=symbols, each line led by the pid
// of the process that looks up) shows every lookup; the library's, for the
// definition after its own, start in the C library (a call of the probe's
// that binds its symbol lazily starts in the probe, and finds the library).
TEST(vfork_child, child_of_a_started_program_looks_nothing_up) {
  const std::regex lookup(R"(^\s*([0-9]+):\s*symbol=([A-Za-z_0-9]+);\s*lookup in file=\S*/libc\.so\.6 )");
  for (const std::string spawn : {"vfork-exec", "fork-exec"}) {
    for (const std::string func : {"execv", "execvp", "execl", "execve"}) {
      SCOPED_TRACE(spawn + " " + func);
      probe_options opt;
      opt.env = {"VANTOREL_FDS=2,", "LD_DEBUG=symbols"};
      opt.fds = {{1, channel::pipe}, {2, channel::pipe}};
      // A missing program: the child's exec fails and it ends with _exit, so
      // every lookup under its pid is the child's own.
      const std::string target = func == "execvp" ? "probe-missing-program" : "/nonexistent/program";
      probe_result r = run_probe(probe(), {"pid", "show", "2", spawn, func, target, "--"}, opt);
      std::smatch m;
      ASSERT_TRUE(std::regex_search(r.report, m, std::regex("pid=([0-9]+)\n"))) << r;
      const std::string parent = m[1];
      EXPECT_TRUE(r.report.ends_with(spawn + " status=127\n")) << r;
      std::istringstream trace(r.pipes[2]);
      std::set<std::string> parent_lookups, child_lookups;
      for (std::string line; std::getline(trace, line);)
        if (std::regex_search(line, m, lookup))
          (m[1] == parent ? parent_lookups : child_lookups).insert(m[2]);
      EXPECT_FALSE(parent_lookups.empty()) << "no lookups seen in the trace" << r;
      for (const std::string name : {"execve", "execvpe", "fcntl", "close", "dup2"})
        EXPECT_FALSE(child_lookups.count(name)) << name << " looked up in the child" << r;
    }
  }
}

// After the start-up nothing looks a next definition up: the start-up read
// every slot's from the C library's symbol table, without dlsym (which
// takes the dynamic linker's lock). The dynamic linker's trace shows every
// lookup; one of an interposed function's name in the C library is the
// library's own (the probe's calls find the library first). The probe's
// first call is a write; then copies, closes, output through the stream,
// reporter and exec families, in the process and in children, and functions
// whose slots are read from the same tables at their first call.
TEST(vfork_child, nothing_is_looked_up_after_the_start_up) {
  std::set<std::string> interposed;
  {
    std::istringstream names(read_file(VANTOREL_INTERPOSERS_LIST));
    for (std::string name; std::getline(names, name);)
      if (!name.empty())
        interposed.insert(name);
  }
  ASSERT_GT(interposed.size(), 40u);
  const std::regex lookup(R"(^\s*[0-9]+:\s*symbol=([A-Za-z_0-9]+);\s*lookup in file=\S*/libc\.so\.6 )");
  probe_options opt;
  opt.env = {"VANTOREL_FDS=2,", "LD_DEBUG=symbols"};
  opt.fds = {{1, channel::pipe}, {2, channel::pipe}};
  probe_result r = run_probe(probe_path("vfork_child", "fortify"),
                             {"show", "2", "dup2", "2", "5", "show", "5", "streams", "rare", "vfork-dup2", "2", "6", "execv",
                              "/nonexistent/program", "--", "fork-exec", "execvp", "probe-missing-program", "--",
                              "vfork-exec", "execle", "/nonexistent/program", "--"},
                             opt);
  EXPECT_TRUE(r.report.ends_with("vfork-exec status=127\n")) << r;
  std::istringstream trace(r.pipes[2]);
  std::set<std::string> looked_up;
  std::smatch m;
  for (std::string line; std::getline(trace, line);)
    if (std::regex_search(line, m, lookup) && interposed.count(m[1]))
      looked_up.insert(m[1]);
  EXPECT_EQ(looked_up, std::set<std::string>{}) << r.report;
}

// 100 children of clone(CLONE_VM | CLONE_VFORK) exec with an environment
// too large for the exec's fixed buffer: the parent's memory does not grow
// after the first spawn, with the library as without it.
TEST(vfork_child, large_environments_leave_no_memory_behind) {
  for (const std::string &func : all_exec_functions) {
    for (bool preload : {false, true}) {
      SCOPED_TRACE(func + (preload ? " with the library" : " without the library"));
      probe_options opt;
      opt.env = {"VANTOREL_FDS=2,"};
      opt.preload = preload;
      opt.timeout_seconds = 60;
      probe_result r = run_probe(probe(), {"show", "2", "spawns", func, "100", "400"}, opt);
      EXPECT_EQ(r.report, "spawns " + func + " failed=0 vmsize_growth=0\n") << r;
      EXPECT_EQ(r.exit_code, 0) << r;
    }
  }
}

// 2,000 threads one after the other, each spawning a program through vfork
// with an environment too large for the exec's fixed buffer, and ending:
// what each thread's exec took is given back when the thread ends, so the
// resident memory grows as without the library, within 1 MB.
TEST(vfork_child, threads_that_spawn_and_end_give_their_memory_back) {
  long growth[2] = {0, 0};
  for (bool preload : {false, true}) {
    SCOPED_TRACE(preload ? "with the library" : "without the library");
    probe_options opt;
    opt.env = {"VANTOREL_FDS=2,"};
    opt.preload = preload;
    opt.timeout_seconds = 120;
    probe_result r = run_probe(probe(), {"show", "2", "thread-spawns", "2000", "100"}, opt);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.report, m, std::regex("thread-spawns failed=0 rss_growth=(-?[0-9]+)\n")))
        << r;
    growth[preload] = std::stol(m[1]);
    EXPECT_EQ(r.exit_code, 0) << r;
  }
  EXPECT_LE(growth[1], growth[0] + 1024) << "KiB of resident memory grown: " << growth[0] << " without the library, "
                                         << growth[1] << " with it";
}

}  // namespace
