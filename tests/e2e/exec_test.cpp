// The exec family under the library: what a new program receives in
// VANTOREL_PRIVATE_FDS and VANTOREL_FDS, what is left in the caller's
// environment, argument vectors, vfork, chains of programs and a real shell.
//
// probe_exec (probes/exec.c) runs setup steps and then one exec call;
// probe_env_dump (probes/env_dump.c) is the program it starts, reporting on
// the inherited report descriptor what it got. Both reports arrive one after
// the other in result.report.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using strings = std::vector<std::string>;

const std::string private_var = "VANTOREL_PRIVATE_FDS";

std::string exec_probe(std::string_view variant) { return probe_path("exec", variant); }
std::string dump_probe(std::string_view variant) { return probe_path("env_dump", variant); }

std::string probe_dir() { return std::filesystem::path(dump_probe("o0")).parent_path().string(); }

// The exec probe's executable as /proc/self/exe names it, for the ignored list.
std::string exec_probe_real_path(std::string_view variant) {
  return std::filesystem::canonical(exec_probe(variant)).string();
}

// Report lines that start with `prefix`, without it, in order.
strings lines_with(const std::string &report, const std::string &prefix) {
  strings out;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix))
      out.push_back(line.substr(prefix.size()));
  return out;
}

strings sorted(strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

strings concat(strings a, const strings &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs probe_exec STEPS... call FUNC TARGET CHILD_ARGS... with the library.
probe_result run_exec(std::string_view variant, const strings &env, const strings &steps,
                      const std::string &func, const std::string &target, const strings &child_args,
                      bool preload = true) {
  probe_options opt;
  opt.env = env;
  opt.preload = preload;
  // 300 and 301 open, so that lists naming them track them from the start.
  opt.fds = {{2, channel::terminal}, {300, channel::terminal}, {301, channel::terminal}};
  strings args = steps;
  args.push_back("call");
  args.push_back(func);
  args.push_back(target);
  args.insert(args.end(), child_args.begin(), child_args.end());
  return run_probe(exec_probe(variant), args, opt);
}

bool searches_path(const std::string &func) { return func == "execvp" || func == "execlp" || func == "execvpe"; }

// The env_dump probe as the exec call names it: a bare name found through
// PATH for the functions that search it, else the full path.
std::string target_for(const std::string &func, std::string_view variant) {
  return searches_path(func) ? "probe_env_dump_" + std::string(variant) : dump_probe(variant);
}

// PATH with the probe directory first, for the bare names.
std::string search_path() { return "PATH=" + probe_dir() + ":/usr/local/bin:/usr/bin:/bin"; }

const strings all_exec_functions = {"execve", "execv",  "execvp",  "execl",   "execlp",
                                         "execle", "execvpe", "fexecve", "execveat"};

// ---------------------------------------------------------------------------
// The text each of the seven functions hands on, with environ as the
// environment (execve, execle and execvpe get environ passed explicitly).
// Run with every probe build: the exec functions have no fortified or
// large-file entry points, but the dup2 and write steps and the call sites
// are compiled differently at -O2, and the runs are cheap.

using propagation_param = std::tuple<std::string, std::string_view>;

class exec_propagation : public ::testing::TestWithParam<propagation_param> {};

TEST_P(exec_propagation, private_list_and_user_list_reach_the_new_program) {
  const auto &[func, variant] = GetParam();
  struct row {
    std::string name;
    strings env;
    strings steps;  // each ends with a library call, so the start-up has run
    std::string private_line, fds_line;
    std::string terminal;  // the parent's, then the child's "c" on 2
  };
  const std::string ignored = "VANTOREL_IGNORED_BINARIES=" + exec_probe_real_path(variant);
  const std::vector<row> rows = {
      {"user list of 2", {"VANTOREL_FDS=2,"}, {"write", "1", ""},
       "VANTOREL_PRIVATE_FDS=2,", "VANTOREL_FDS unset", marked("c")},
      {"table then list in list order", {"VANTOREL_FDS=1,300,2,301,"}, {"write", "1", ""},
       "VANTOREL_PRIVATE_FDS=1,2,300,301,", "VANTOREL_FDS unset", marked("c")},
      {"duplicates join table and list", {"VANTOREL_FDS=1,300,2,301,"},
       {"dup2", "2", "400", "dup2", "2", "5"},
       "VANTOREL_PRIVATE_FDS=1,2,5,300,301,400,", "VANTOREL_FDS unset", marked("c")},
      {"empty user list wins over the private one", {"VANTOREL_FDS=", "VANTOREL_PRIVATE_FDS=2,"},
       {"write", "1", ""}, "VANTOREL_PRIVATE_FDS=", "VANTOREL_FDS unset", "c"},
      {"private source leaves VANTOREL_FDS absent", {"VANTOREL_PRIVATE_FDS=2,300,"},
       {"dup2", "2", "7"}, "VANTOREL_PRIVATE_FDS=2,7,300,", "VANTOREL_FDS unset", marked("c")},
      {"ignored program hands on nothing and its VANTOREL_FDS", {"VANTOREL_FDS=2,", ignored},
       {"write", "2", "w"}, "VANTOREL_PRIVATE_FDS=", "VANTOREL_FDS=2,", "w" + marked("c")},
      {"ignored program hands on the private list it received", {"VANTOREL_PRIVATE_FDS=2,5,", ignored},
       {"write", "2", "w"}, "VANTOREL_PRIVATE_FDS=2,5,", "VANTOREL_FDS unset", "w" + marked("c")},
      {"ignored program with both lists hands on both", {"VANTOREL_FDS=1,", "VANTOREL_PRIVATE_FDS=2,", ignored},
       {"write", "2", "w"}, "VANTOREL_PRIVATE_FDS=2,", "VANTOREL_FDS=1,", "wc"},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    strings env = c.env;
    if (searches_path(func))
      env.push_back(search_path());
    probe_result r = run_exec(variant, env, c.steps, func, target_for(func, variant),
                              {"var", private_var, "var", "VANTOREL_FDS", "mark", "2", "c"});
    EXPECT_EQ(r.report, c.private_line + "\n" + c.fds_line + "\n") << r;
    EXPECT_EQ(r.terminal, c.terminal) << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

INSTANTIATE_TEST_SUITE_P(all, exec_propagation,
                         ::testing::Combine(::testing::ValuesIn(all_exec_functions),
                                            ::testing::ValuesIn(probe_variants)),
                         [](const auto &info) {
                           return std::get<0>(info.param) + "_" + std::string(std::get<1>(info.param));
                         });

// The remaining tests use the -O0 build only: what they look at is decided
// inside the library's exec functions, which the probe reaches through the
// same unversioned symbols in every build.

// An exec that is the program's first library call hands on what the
// start-up would have read, as any later exec does: the private entry
// carries the set, and the VANTOREL_FDS it came from is dropped. Nothing
// else in the environment changes.
TEST(exec_before_startup, hands_on_the_set_the_start_up_would_read) {
  struct row {
    strings env;
    std::string handed_on;
    std::string dropped;  // the entry left out, or empty
  };
  const std::vector<row> rows = {
      {{"VANTOREL_FDS=2,"}, "2,", "VANTOREL_FDS=2,"},
      {{"VANTOREL_PRIVATE_FDS=2,"}, "2,", ""},
      {{"VANTOREL_FDS=", "VANTOREL_PRIVATE_FDS=2,"}, "", "VANTOREL_FDS="},
      {{"VANTOREL_PRIVATE_FDS=300,2,302,300,1,"}, "1,2,300,", ""},  // 302 is not open
      {{}, "", ""},
  };
  for (const std::string &func : all_exec_functions) {
    for (const row &c : rows) {
      SCOPED_TRACE(func + " with " + (c.env.empty() ? "nothing" : c.env.back()));
      strings env = c.env;
      if (searches_path(func))
        env.push_back(search_path());
      probe_result r = run_exec("o0", env, {"dumpenv", "before"}, func, target_for(func, "o0"), {"all"});
      strings before = lines_with(r.report, "before ");
      ASSERT_FALSE(before.empty()) << r;
      strings expected;
      bool replaced = false;
      for (const std::string &e : before) {
        if (e == c.dropped)
          continue;
        if (e.starts_with(private_var + "=")) {
          expected.push_back(private_var + "=" + c.handed_on);
          replaced = true;
        } else {
          expected.push_back(e);
        }
      }
      if (!replaced)
        expected.push_back(private_var + "=" + c.handed_on);
      EXPECT_EQ(lines_with(r.report, "env "), expected) << r;
      EXPECT_EQ(r.exit_code, 0) << r;
    }
  }
}

// A case of the functions that take an environment vector: the process
// environment `env`, the probe's setup `steps` (building the given vector
// with "envp" steps), and the vector the new program must receive.
struct vector_case {
  std::string name;
  strings env;
  strings steps;
  strings child_env;
};

// Runs every case through `func`, the env_dump probe being the new program.
void expect_child_vectors(const std::string &func, const std::vector<vector_case> &rows) {
  for (const vector_case &c : rows) {
    SCOPED_TRACE(func + ": " + c.name);
    probe_result r = run_exec("o0", c.env, c.steps, func, dump_probe("o0"), {"all"});
    EXPECT_EQ(lines_with(r.report, "env "), c.child_env) << r;
    EXPECT_EQ(lines_with(r.report, "result="), strings{}) << r;  // the exec did not fail
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

// ---------------------------------------------------------------------------
// execve and execle build a new vector from the one they are given. The
// process has VANTOREL_FDS (or VANTOREL_PRIVATE_FDS) but the given vector is
// separate, and no library call comes first: execve runs the start-up itself
// from the process environment. The child gets no LD_PRELOAD here, so it
// reports exactly the vector it received.
TEST(execve_vector, entries_replaced_appended_dropped_or_kept) {
  const std::vector<vector_case> rows = {
      {"only the terminating null", {"VANTOREL_FDS=2,"}, {"envp-empty"}, {"VANTOREL_PRIVATE_FDS=2,"}},
      {"null vector read as empty", {"VANTOREL_FDS=2,"}, {"envp-null"}, {"VANTOREL_PRIVATE_FDS=2,"}},
      {"two private entries replaced in place",
       {"VANTOREL_FDS=2,"},
       {"envp", "A=1", "envp", "VANTOREL_PRIVATE_FDS=7,", "envp", "B=2", "envp", "VANTOREL_PRIVATE_FDS=",
        "envp", "C=3"},
       {"A=1", "VANTOREL_PRIVATE_FDS=2,", "B=2", "VANTOREL_PRIVATE_FDS=2,", "C=3"}},
      {"no private entry: appended last",
       {"VANTOREL_FDS=2,"},
       {"envp", "A=1", "envp", "B=2"},
       {"A=1", "B=2", "VANTOREL_PRIVATE_FDS=2,"}},
      {"user source: only the VANTOREL_FDS entries of the list read are dropped",
       {"VANTOREL_FDS=2,"},
       {"envp", "VANTOREL_FDS=9,", "envp", "VANTOREL_FDS", "envp", "VANTOREL_FDSX=1", "envp",
        "VANTOREL_PRIVATE_FDS", "envp", "VANTOREL_FDS=2,", "envp", "VANTOREL_FDS="},
       {"VANTOREL_FDS=9,", "VANTOREL_FDS", "VANTOREL_FDSX=1", "VANTOREL_PRIVATE_FDS", "VANTOREL_FDS=",
        "VANTOREL_PRIVATE_FDS=2,"}},
      {"private source: VANTOREL_FDS entry kept, a descriptor not open left out",
       {"VANTOREL_PRIVATE_FDS=2,302,300,"},
       {"envp", "VANTOREL_FDS=9,", "envp", "A=1"},
       {"VANTOREL_FDS=9,", "A=1", "VANTOREL_PRIVATE_FDS=2,300,"}},
      {"empty set", {"VANTOREL_FDS="}, {"envp", "A=1"}, {"A=1", "VANTOREL_PRIVATE_FDS="}},
  };
  for (const std::string func : {"execve", "execle"})
    expect_child_vectors(func, rows);
}

// ---------------------------------------------------------------------------
// A failed call returns -1 with the exec's errno and leaves the process
// environment exactly as it was, the environ pointer included, whether the
// start-up has run or not and whatever the source of the set.
TEST(exec_failure, result_errno_and_environment_untouched) {
  struct row {
    std::string name;
    strings env;
    strings steps;
  };
  const std::vector<row> rows = {
      {"user source after the start-up", {"VANTOREL_FDS=2,"}, {"dup2", "2", "5"}},
      {"private source after the start-up", {"VANTOREL_PRIVATE_FDS=2,"}, {"dup2", "2", "5"}},
      {"before the start-up", {"VANTOREL_FDS=2,"}, {}},
  };
  const std::string missing = "/nonexistent/probe_missing";
  for (const std::string func : all_exec_functions) {
    for (const row &c : rows) {
      SCOPED_TRACE(func + ": " + c.name);
      probe_result r = run_exec("o0", c.env, concat(c.steps, {"dumpenv", "before"}), func, missing, {});
      strings before = lines_with(r.report, "before ");
      ASSERT_FALSE(before.empty()) << r;
      EXPECT_EQ(lines_with(r.report, "result="), strings{"-1 errno=ENOENT"}) << r;
      EXPECT_EQ(lines_with(r.report, "environ_same="), strings{"1"}) << r;

      std::string fds_get = "VANTOREL_FDS unset", private_get = "VANTOREL_PRIVATE_FDS unset";
      for (const std::string &e : c.env) {
        if (e.starts_with("VANTOREL_FDS="))
          fds_get = e;
        if (e.starts_with("VANTOREL_PRIVATE_FDS="))
          private_get = e;
      }
      EXPECT_EQ(lines_with(r.report, "get "), (strings{fds_get, private_get})) << r;
      EXPECT_EQ(lines_with(r.report, "after "), before) << r;  // not even reordered
      EXPECT_EQ(r.exit_code, 1) << r;
    }
  }
}

// ---------------------------------------------------------------------------
// execvpe: the new program gets the given vector, with the private entry
// once the start-up has run and without VANTOREL_FDS when it was the source.
TEST(execvpe_vector, given_vector_with_private_entry) {
  const std::vector<vector_case> rows = {
      {"user source: private entry replaced, the VANTOREL_FDS read dropped, another kept",
       {"VANTOREL_FDS=2,"},
       {"write", "1", "", "envp", "A=1", "envp", "VANTOREL_FDS=7,", "envp", "VANTOREL_PRIVATE_FDS=9,", "envp",
        "VANTOREL_FDS=2,", "envp", "B=2"},
       {"A=1", "VANTOREL_FDS=7,", "VANTOREL_PRIVATE_FDS=2,", "B=2"}},
      {"private source: VANTOREL_FDS kept, private entry appended",
       {"VANTOREL_PRIVATE_FDS=2,"},
       {"dup2", "2", "5", "envp", "A=1", "envp", "VANTOREL_FDS=7,"},
       {"A=1", "VANTOREL_FDS=7,", "VANTOREL_PRIVATE_FDS=2,5,"}},
      {"before the start-up: the set it would read",
       {"VANTOREL_FDS=2,"},
       {"envp", "A=1", "envp", "VANTOREL_FDS=7,", "envp", "VANTOREL_PRIVATE_FDS=9,"},
       {"A=1", "VANTOREL_FDS=7,", "VANTOREL_PRIVATE_FDS=2,"}},
  };
  expect_child_vectors("execvpe", rows);
}

// The program is looked for along the caller's PATH, as without the
// library, not along a PATH in (or missing from) the given vector: the
// child's report is the same but for the private entry.
TEST(execvpe_vector, searches_the_callers_path) {
  const std::string name = "probe_env_dump_o0";
  for (const strings &vector : {strings{"envp", "A=1"}, strings{"envp", "A=1", "envp", "PATH=/nonexistent"}}) {
    SCOPED_TRACE(vector.back());
    probe_result plain = run_exec("o0", {search_path()}, vector, "execvpe", name, {"all"}, /*preload=*/false);
    ASSERT_EQ(lines_with(plain.report, "env A="), strings{"1"}) << plain;
    probe_result r = run_exec("o0", {search_path(), "VANTOREL_FDS=2,"}, vector, "execvpe", name, {"all"});
    EXPECT_EQ(r.report, plain.report + "env VANTOREL_PRIVATE_FDS=2,\n") << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

// A failed execvpe after the program's own setenv (so the C library owns a
// reallocated environment vector) leaves environ, every environment entry
// and the caller's vector exactly as they were.
TEST(execvpe_vector, failure_leaves_environment_and_vector_intact) {
  const std::vector<std::pair<std::string, strings>> rows = {
      {"after the start-up, entry to append", {"write", "1", "", "envp", "A=1"}},
      {"after the start-up, entries to replace and drop",
       {"write", "1", "", "envp", "A=1", "envp", "VANTOREL_PRIVATE_FDS=9,", "envp", "VANTOREL_FDS=7,"}},
      {"before the start-up", {"envp", "A=1", "envp", "VANTOREL_FDS=7,"}},
  };
  for (const auto &[name, steps] : rows) {
    SCOPED_TRACE(name);
    strings all_steps = concat({"setenv", "NEW_VAR", "1"}, concat(steps, {"dumpenv", "before"}));
    probe_result r = run_exec("o0", {"VANTOREL_FDS=2,"}, all_steps, "execvpe", "/nonexistent/probe_missing", {});
    strings before = lines_with(r.report, "before ");
    ASSERT_NE(std::find(before.begin(), before.end(), "NEW_VAR=1"), before.end()) << r;
    EXPECT_EQ(lines_with(r.report, "result="), strings{"-1 errno=ENOENT"}) << r;
    EXPECT_EQ(lines_with(r.report, "environ_same="), strings{"1"}) << r;
    EXPECT_EQ(lines_with(r.report, "envp_unchanged="), strings{"1"}) << r;
    EXPECT_EQ(lines_with(r.report, "get "), (strings{"VANTOREL_FDS=2,", "VANTOREL_PRIVATE_FDS unset"})) << r;
    EXPECT_EQ(lines_with(r.report, "after "), before) << r;
    EXPECT_EQ(r.exit_code, 1) << r;
  }
}

// ---------------------------------------------------------------------------
// The list forms gather their arguments; execle takes its environment from
// the argument after the null pointer.
TEST(exec_list_forms, gather_their_arguments_into_the_vector) {
  const std::string target = dump_probe("o0");
  for (const std::string func : {"execl", "execlp", "execle"}) {
    SCOPED_TRACE(func);
    probe_result only = run_exec("o0", {"VANTOREL_FDS=2,"}, {}, func, target, {});
    EXPECT_EQ(lines_with(only.report, "arg"), (strings{"c=1", "v[0]=" + target})) << only;

    probe_result several = run_exec("o0", {"VANTOREL_FDS=2,"}, {}, func, target, {"args", "x y", "", "z"});
    EXPECT_EQ(lines_with(several.report, "arg"),
              (strings{"c=5", "v[0]=" + target, "v[1]=args", "v[2]=x y", "v[3]=", "v[4]=z"}))
        << several;
    EXPECT_EQ(several.exit_code, 0) << several;
  }
  probe_result with_env = run_exec("o0", {"VANTOREL_FDS=2,"}, {"envp", "A=1", "envp", "VANTOREL_PRIVATE_FDS=7,"},
                                   "execle", target, {"all"});
  EXPECT_EQ(lines_with(with_env.report, "env "), (strings{"A=1", "VANTOREL_PRIVATE_FDS=2,"})) << with_env;
}

// A null `arg` gives an empty argument vector. What the new program then
// sees is the kernel's business (recent kernels supply one empty argument),
// so the run without the library tells what to expect.
TEST(exec_list_forms, null_arg_gives_an_empty_vector) {
  const std::string target = dump_probe("o0");
  probe_result plain = run_exec("o0", {}, {}, "execl-nullarg", target, {}, /*preload=*/false);
  const strings expected_args = lines_with(plain.report, "arg");
  ASSERT_TRUE(expected_args == strings{"c=0"} || expected_args == (strings{"c=1", "v[0]="})) << plain;

  for (const std::string func : {"execl-nullarg", "execlp-nullarg"}) {
    SCOPED_TRACE(func);
    probe_result r = run_exec("o0", {"VANTOREL_FDS=2,"}, {"write", "1", ""}, func, target, {});
    EXPECT_EQ(lines_with(r.report, "arg"), expected_args) << r;
    EXPECT_EQ(lines_with(r.report, "env " + private_var + "="), strings{"2,"}) << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
  // execle(path, NULL, envp): the null `arg` ends the list, the environment follows it.
  probe_result r = run_exec("o0", {"VANTOREL_FDS=2,"}, {"envp", "A=1"}, "execle-nullarg", target, {});
  EXPECT_EQ(lines_with(r.report, "arg"), expected_args) << r;
  EXPECT_EQ(lines_with(r.report, "env "), (strings{"A=1", "VANTOREL_PRIVATE_FDS=2,"})) << r;
  EXPECT_EQ(r.exit_code, 0) << r;
}

// ---------------------------------------------------------------------------
// vfork is the C library's own: the child shares its parent's memory until
// it execs or exits (its store to a global is the parent's), its exec hands
// on the set, and nothing of that exec shows in the parent.
TEST(exec_vfork, child_shares_memory_and_its_exec_inherits_the_set) {
  const std::regex child_re("child vfork=0 pid=([0-9]+)\n");
  {
    probe_result r = run_exec("o0", {"VANTOREL_FDS=2,"}, {"vfork", "exit", "7"}, "execv", "unused", {});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.report, m, child_re)) << r;
    const std::string pid = m[1];
    EXPECT_EQ(r.report, "child vfork=0 pid=" + pid + "\nparent vfork=" + pid + " waitpid=" + pid +
                            " status=7 marker=1 fds=2,\n")
        << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
  {
    probe_result r = run_exec("o0", {"VANTOREL_FDS=2,"}, {"dup2", "2", "5", "vfork"}, "execv", dump_probe("o0"),
                              {"var", private_var, "var", "VANTOREL_FDS", "mark", "5", "x", "mark", "2", "y"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.report, m, child_re)) << r;
    const std::string pid = m[1];
    EXPECT_EQ(r.report, "child vfork=0 pid=" + pid + "\nVANTOREL_PRIVATE_FDS=2,5,\nVANTOREL_FDS unset\nparent vfork=" +
                            pid + " waitpid=" + pid + " status=0 marker=1 fds=2,\n")
        << r;
    EXPECT_EQ(r.terminal, marked("x") + marked("y")) << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

// ---------------------------------------------------------------------------
// A -> B -> C: A duplicates 2 onto 5 and execs B; B marks on both and execs
// C (execv), which gets the same set and marks too. A uses each function
// that takes a vector (B's long command line does not fit the probe's list
// calls, which end in these same functions anyway).
TEST(exec_chain, duplicate_stays_tracked_through_two_execs) {
  for (const std::string func : {"execve", "execv", "execvp", "execvpe"}) {
    SCOPED_TRACE(func);
    strings env = {"VANTOREL_FDS=2,"};
    if (searches_path(func))
      env.push_back(search_path());
    probe_result r = run_exec("o0", env, {"dup2", "2", "5"}, func, target_for(func, "o0"),
                              {"mark", "2", "b2", "mark", "5", "b5", "var", private_var, "var", "VANTOREL_FDS",
                               "exec", dump_probe("o0"), "var", private_var, "var", "VANTOREL_FDS", "mark", "5",
                               "c5", "mark", "2", "c2"});
    EXPECT_EQ(r.report, "VANTOREL_PRIVATE_FDS=2,5,\nVANTOREL_FDS unset\n"
                        "VANTOREL_PRIVATE_FDS=2,5,\nVANTOREL_FDS unset\n")
        << r;
    EXPECT_EQ(r.terminal, marked("b2") + marked("b5") + marked("c5") + marked("c2")) << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

// ---------------------------------------------------------------------------
// A shell that forks and execs, then execs itself away: both programs'
// messages are marked, and apart from the markers everything is as without
// the library. The programs write a message in several output calls, each
// marked on its own, so the check is that every byte sits inside a marked
// piece and that each program's message begins one.
TEST(exec_real_programs, shell_and_its_commands) {
  probe_options opt;
  opt.env = {"VANTOREL_FDS=2,"};
  probe_options plain_opt = opt;
  plain_opt.preload = false;
  const strings args = {"-c", "ls /nonexistent; exec cat /nonexistent"};
  probe_result plain = run_probe("/bin/bash", args, plain_opt);
  probe_result r = run_probe("/bin/bash", args, opt);

  const std::size_t newline = plain.terminal.find('\n');
  ASSERT_NE(newline, std::string::npos) << plain;
  ASSERT_TRUE(plain.terminal.starts_with("ls: ")) << plain;
  ASSERT_TRUE(plain.terminal.substr(newline + 1).starts_with("cat: ")) << plain;
  ASSERT_TRUE(plain.terminal.ends_with("\n")) << plain;
  ASSERT_EQ(std::count(plain.terminal.begin(), plain.terminal.end(), '\n'), 2) << plain;

  // Split into pre + piece + post; nothing may fall outside.
  strings pieces;
  std::string_view rest = r.terminal;
  while (!rest.empty()) {
    ASSERT_TRUE(rest.starts_with(default_pre)) << "unmarked bytes: " << escaped(rest) << r;
    rest.remove_prefix(default_pre.size());
    std::size_t end = rest.find(default_post);
    ASSERT_NE(end, std::string_view::npos) << r;
    ASSERT_NE(end, 0u) << "empty marked piece" << r;
    pieces.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + default_post.size());
  }
  std::string joined;
  std::size_t offset = 0;
  bool ls_starts_piece = false, cat_starts_piece = false;
  for (const std::string &p : pieces) {
    ls_starts_piece = ls_starts_piece || (offset == 0 && p.starts_with("ls"));
    cat_starts_piece = cat_starts_piece || (offset == newline + 1 && p.starts_with("cat"));
    joined += p;
    offset += p.size();
  }
  EXPECT_EQ(joined, plain.terminal) << r;
  EXPECT_TRUE(ls_starts_piece) << r;
  EXPECT_TRUE(cat_starts_piece) << r;
  EXPECT_EQ(r.exit_code, plain.exit_code) << r;
  EXPECT_NE(plain.exit_code, 0) << plain;
}

// A list given on a command's own line in a marked shell is the command's:
// bash read VANTOREL_FDS=2, and hands that on in the private entry, while a
// VANTOREL_FDS of another value that it puts in a command's environment
// goes on and wins there. The rows with "cd" run bash's start-up before the
// exec (the redirection is a dup2); in the others the exec is its first
// call.
TEST(exec_real_programs, list_typed_for_a_command_wins) {
  probe_options opt;
  opt.env = {"VANTOREL_FDS=2,", search_path()};
  opt.fds = {{1, channel::terminal}, {2, channel::terminal}};
  const std::string show = " probe_env_dump_o0 mark 1 one mark 2 two";
  const std::string started = "cd /nonexistent-dir 2>/dev/null; ";
  struct row {
    std::string command;
    std::string terminal;
  };
  const std::vector<row> rows = {
      {show, "one" + marked("two")},
      {"VANTOREL_FDS=1," + show, marked("one") + "two"},
      {"VANTOREL_FDS=2," + show, "one" + marked("two")},
      {"VANTOREL_FDS=" + show, "onetwo"},
      {started + show, "one" + marked("two")},
      {started + "VANTOREL_FDS=1," + show, marked("one") + "two"},
      {started + "VANTOREL_FDS=1,2," + show, marked("one") + marked("two")},
      {started + "VANTOREL_FDS=" + show, "onetwo"},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.command);
    probe_result r = run_probe("/bin/bash", {"-c", c.command}, opt);
    EXPECT_EQ(r.terminal, c.terminal) << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

// A marked program starts an ignored shell: the shell's own error is not
// marked, and the program the shell starts is, with the set the marked
// program handed on.
TEST(exec_real_programs, ignored_shell_hands_on_the_set_it_received) {
  const std::string bash = std::filesystem::canonical("/bin/bash").string();
  const strings command = {"-c", "cd /nonexistent-dir; probe_env_dump_o0 mark 2 x var " + private_var};
  probe_result plain = run_exec("o0", {search_path()}, {}, "execv", "/bin/bash", command, /*preload=*/false);
  ASSERT_TRUE(plain.terminal.ends_with("No such file or directory\nx")) << plain;

  probe_result r = run_exec("o0", {"VANTOREL_FDS=2,", "VANTOREL_IGNORED_BINARIES=" + bash, search_path()},
                            {"dup2", "2", "5"}, "execv", "/bin/bash", command);
  EXPECT_EQ(r.terminal, plain.terminal.substr(0, plain.terminal.size() - 1) + marked("x")) << r;
  EXPECT_EQ(r.report, private_var + "=2,5,\n") << r;
  EXPECT_EQ(r.exit_code, 0) << r;
}

}  // namespace
