// What the command sets for COMMAND: LD_PRELOAD kept and not doubled, the
// NO_COLOR and TERM=dumb rules, the ignore list, and --print-env run by sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "environment.hpp"
#include "temp_dir.hpp"

using namespace vantorel_cli;

namespace {

// A fixed environment for the functions under test.
struct fake_env {
  std::map<std::string, std::string> vars;
  // The lambda keeps a pointer to this object, not a copy of `vars`, so the fake_env must outlive
  // the lookup. A temporary such as `fake_env{}.lookup()` works as a call argument because it
  // lives until the full expression ends. Returned strings point into `vars` and last until their
  // entry changes.
  env_lookup lookup() const {
    return [this](const char *name) -> const char * {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  }
};

// The command goes last, so the rows need to list options only. Bad options throw, which fails the
// test at once instead of dereferencing an empty result below.
options parsed(std::vector<std::string> argv) {
  argv.push_back("cmd");
  auto r = parse_options(argv);
  if (!r)
    throw std::runtime_error(r.error);
  return *r.value;
}

TEST(preload, puts_the_library_in_front_once) {
  const std::string lib = "/opt/v/libvantorel.so.0";
  // Both colon and space separate the entries of an old value, and whole entries are compared:
  // `libvantorel.so.0.1` merely starts with the library's path, so the library is still added in
  // front. Where the library is already listed, even last, the old string comes back unchanged
  // rather than reordered.
  const std::pair<const char *, std::string> cases[] = {
      {nullptr, lib},
      {"", lib},
      {"/a.so", lib + ":/a.so"},
      {"/a.so:/b.so", lib + ":/a.so:/b.so"},
      {"/a.so /b.so", lib + ":/a.so /b.so"},
      {"/opt/v/libvantorel.so.0", "/opt/v/libvantorel.so.0"},
      {"/a.so:/opt/v/libvantorel.so.0", "/a.so:/opt/v/libvantorel.so.0"},
      {"/a.so /opt/v/libvantorel.so.0", "/a.so /opt/v/libvantorel.so.0"},
      {"/opt/v/libvantorel.so.0.1", lib + ":/opt/v/libvantorel.so.0.1"},
  };
  for (const auto &[old, expected] : cases)
    EXPECT_EQ(preload_with(old, lib), expected) << (old ? old : "(unset)");
}

TEST(preload, same_file_under_another_name_counts_as_present) {
  temp_dir t;
  std::string lib = t.write("libvantorel.so.0", "x");
  std::string link = t.symlink(lib, "link.so");
  // The entry is spelled `link.so`, so a comparison of strings would miss it; the match has to
  // follow the link to the file. The same rule holds when adding, which leaves the list as it is,
  // and when removing, which drops the entry under its other name.
  EXPECT_TRUE(preload_contains("/a.so:" + link, lib));
  EXPECT_EQ(preload_with(("/a.so:" + link).c_str(), lib), "/a.so:" + link);
  EXPECT_EQ(preload_without("/a.so:" + link + ":/b.so", lib), "/a.so:/b.so");
  EXPECT_FALSE(preload_contains("/a.so:" + t / "other.so", lib));
}

TEST(preload, takes_the_library_out) {
  const std::string lib = "/v/libvantorel.so.0";
  // nullopt, not an empty string, is the answer when nothing remains, so that the caller can
  // remove the variable. The next case shows that each copy of the library goes, not just the
  // first.
  EXPECT_EQ(preload_without(lib, lib), std::nullopt);
  EXPECT_EQ(preload_without(lib + ":" + lib, lib), std::nullopt);
  EXPECT_EQ(preload_without("/a.so:" + lib + ":/b.so", lib), "/a.so:/b.so");
  EXPECT_EQ(preload_without("/a.so " + lib, lib), "/a.so");
  EXPECT_EQ(preload_without("/a.so", lib), "/a.so");
}

TEST(ignore_list, appends_each_entry_once_and_keeps_the_inherited) {
  EXPECT_EQ(ignore_list_with(nullptr, {"/a", "/b", "/a"}), "/a,/b");
  EXPECT_EQ(ignore_list_with("/x", {"/a"}), "/x,/a");
  // An inherited trailing comma already separates, so `/x,` plus `/a` gives `/x,/a` with no empty
  // entry between them.
  EXPECT_EQ(ignore_list_with("/x,", {"/a"}), "/x,/a");
  EXPECT_EQ(ignore_list_with("/x,/a", {"/a"}), "/x,/a");
  EXPECT_EQ(ignore_list_with("/x", {}), "/x");
}

TEST(marking_enabled, no_color_or_a_dumb_terminal_switch_it_off_unless_always) {
  struct row {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    bool enabled;
  };
  const row rows[] = {
      {{}, {}, true},
      {{}, {{"NO_COLOR", "1"}}, false},
      {{}, {{"NO_COLOR", ""}}, true},  // present but empty: no effect
      {{}, {{"TERM", "dumb"}}, false},
      {{}, {{"TERM", "xterm"}}, true},
      {{"--color=always"}, {{"NO_COLOR", "1"}}, true},
      {{"--color=auto"}, {{"NO_COLOR", "1"}}, false},
      // Markers of one's own change nothing: the library marks nothing
      // under NO_COLOR or TERM=dumb without VANTOREL_FORCE_WRITE.
      {{"--style", "red"}, {{"NO_COLOR", "1"}}, false},
      {{"--pre", "<"}, {{"TERM", "dumb"}}, false},
      {{"--post", "\\e[0m"}, {{"TERM", "dumb"}}, false},
      {{"--style", "red", "--color=always"}, {{"TERM", "dumb"}}, true},
      {{"-d", "1"}, {{"NO_COLOR", "x"}}, false},
      {{"--color=never"}, {}, false},
      {{"--color=never", "--style", "red"}, {}, false},
  };
  for (const row &r : rows) {
    fake_env env{r.env};
    std::string label;
    for (const auto &a : r.argv)
      label += a + " ";
    for (const auto &[k, v] : r.env)
      label += k + "=" + v + " ";
    EXPECT_EQ(marking_enabled(parsed(r.argv), env.lookup()), r.enabled) << label;
    // The reason must be empty exactly when marking is on; checking both functions on the same row
    // keeps them from drifting apart.
    EXPECT_EQ(marking_off_reason(parsed(r.argv), env.lookup()).empty(), r.enabled) << label;
  }
}

// Indexes the changes by name. A name mapped to nullopt is a variable to remove, whereas a missing
// name is one left alone; since `m[...]` inserts nullopt for a missing name, tests that care about
// the difference call `contains` first. A repeated name would keep its last value.
std::map<std::string, std::optional<std::string>> as_map(const std::vector<env_change> &changes) {
  std::map<std::string, std::optional<std::string>> m;
  for (const env_change &c : changes)
    m[c.name] = c.value;
  return m;
}

TEST(environment_changes, settings_reach_their_variables) {
  temp_dir t;
  t.mkdir("bin");
  std::string tool = t.write("bin/tool", "#!/bin/sh\n", 0755);
  // PATH holds just the scratch directory, so the bare name `tool` given to -i can resolve to the
  // file written above. The inherited preload and ignore list show that both are extended, not
  // replaced.
  fake_env env{{{"PATH", t / "bin"}, {"LD_PRELOAD", "/a.so"}, {"VANTOREL_IGNORED_BINARIES", "/x"}}};
  auto r = environment_changes(parsed({"-d", "1,2", "--color=always", "-s", "bold", "--post", "]",
                                       "-i", "tool"}),
                               "/v/lib.so", env.lookup());
  ASSERT_TRUE(r) << r.error;
  auto m = as_map(*r.value);
  EXPECT_EQ(m["LD_PRELOAD"], "/v/lib.so:/a.so");
  // The list given as `1,2` gains a closing comma on its way to the variable.
  EXPECT_EQ(m["VANTOREL_FDS"], "1,2,");
  EXPECT_EQ(m["VANTOREL_PRE"], "\033[1m");
  EXPECT_EQ(m["VANTOREL_POST"], "]");
  EXPECT_EQ(m["VANTOREL_FORCE_WRITE"], "1");
  EXPECT_EQ(m["VANTOREL_IGNORED_BINARIES"], "/x," + tool);
  // The shells are not ignored: they go on their own list. Whole entries
  // are compared (the scratch path of `tool` is random).
  std::istringstream entries(*m["VANTOREL_IGNORED_BINARIES"]);
  for (std::string entry; std::getline(entries, entry, ',');) {
    const std::string name = std::filesystem::path(entry).filename();
    for (const char *shell : {"sh", "bash", "dash", "zsh", "fish", "ksh", "mksh"})
      EXPECT_NE(name, shell) << entry;
  }

  // Defaults: standard error, the library's own markers, terminals only.
  r = environment_changes(parsed({}), "/v/lib.so", fake_env{}.lookup());
  ASSERT_TRUE(r) << r.error;
  m = as_map(*r.value);
  EXPECT_EQ(m["LD_PRELOAD"], "/v/lib.so");
  EXPECT_EQ(m["VANTOREL_FDS"], "2,");
  // The order matters: `contains` runs before `m[...]` could insert the name. Together they
  // require an explicit removal, so that a value inherited from outside cannot stay in force over
  // the default.
  EXPECT_TRUE(m.contains("VANTOREL_PRE") && !m["VANTOREL_PRE"]);
  EXPECT_TRUE(m.contains("VANTOREL_FORCE_WRITE") && !m["VANTOREL_FORCE_WRITE"]);
  EXPECT_FALSE(m.contains("VANTOREL_IGNORED_BINARIES"));
  EXPECT_EQ(m["ASAN_OPTIONS"], "verify_asan_link_order=0");

  // One name that cannot be resolved fails the whole call, with the name in the message, instead
  // of being dropped from the list.
  auto bad = environment_changes(parsed({"-i", "no-such-tool"}), "/v/lib.so", env.lookup());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error.find("no-such-tool"), std::string::npos);
}

TEST(environment_changes, every_shell_goes_on_the_shells_list) {
  temp_dir t;
  t.mkdir("bin");
  t.mkdir("opt");
  std::string bash = t.write("bin/bash", "#!/bin/true\n", 0755);
  std::string zsh = t.write("opt/zsh-5.9", "#!/bin/true\n", 0755);
  // The link is on PATH but its target in `opt` is not, so the target can be listed only by
  // following the link. Both spellings are expected below.
  t.symlink(zsh, "bin/zsh");
  t.write("bin/tool", "#!/bin/true\n", 0755);
  fake_env env{{{"PATH", t / "bin"}, {"VANTOREL_SHELLS", "/inherited"}}};
  auto r = environment_changes(parsed({}), "/v/lib.so", env.lookup());
  ASSERT_TRUE(r) << r.error;
  std::string list = *as_map(*r.value)["VANTOREL_SHELLS"];
  EXPECT_TRUE(list.starts_with("/inherited,")) << list;
  // Commas are put around both the list and the path so that only whole entries match: a search
  // for `/bin/sh` alone would also succeed inside a longer path. `/bin/sh` is expected although
  // PATH here does not name `/bin`.
  for (const std::string &p : {bash, t / "bin/zsh", zsh, std::string("/bin/sh")})
    EXPECT_NE(("," + list + ",").find("," + p + ","), std::string::npos) << p << " not in " << list;
  EXPECT_EQ(("," + list + ",").find("," + t / "bin/tool" + ","), std::string::npos) << list;
  EXPECT_EQ(list.find("zsh-5.9,", list.find("zsh-5.9") + 1), std::string::npos) << "twice: " << list;
}

TEST(interactive_shells, etc_shells_adds_shells_outside_the_path) {
  temp_dir t;
  t.mkdir("elsewhere");
  std::string fish = t.write("elsewhere/fish", "#!/bin/true\n", 0755);
  std::string link = t.symlink(fish, "elsewhere/login-fish");
  std::string tmux = t.write("elsewhere/tmux", "#!/bin/true\n", 0755);
  // Despite the variable's name this path is an ordinary shell that should be listed. The entry
  // that must be left out is `with_comma`, in the directory `a,b`: the list is joined with commas,
  // so such a path would split in two.
  std::string comma = t.write("elsewhere/sh", "#!/bin/true\n", 0755);
  t.mkdir("a,b");
  std::string with_comma = t.write("a,b/dash", "#!/bin/true\n", 0755);
  std::string shells = t.write("shells", "# comment\n" + fish + "\n" + tmux + "\n" + t / "gone/zsh" +
                                             "\n" + with_comma + "\n\n" + comma + "\n");
  // The null and the empty string stand for no $SHELL and no PATH, so the scratch shells file is
  // the source under test. Of its lines, the comment, the blank one, the missing file and the
  // program without a shell's name must add nothing.
  std::vector<std::string> list = interactive_shells(nullptr, "", shells);
  // Captures `list` by reference, so after the reassignment below it searches the new list.
  auto has = [&](const std::string &p) { return std::find(list.begin(), list.end(), p) != list.end(); };
  EXPECT_TRUE(has(fish));
  EXPECT_TRUE(has(comma));
  EXPECT_FALSE(has(tmux)) << "a login program that is no shell";
  EXPECT_FALSE(has(t / "gone/zsh"));
  EXPECT_FALSE(has(with_comma));
  EXPECT_FALSE(has(link)) << "not listed anywhere";
  // $SHELL is the user's shell whatever its name, and so is its target.
  std::string login = t.symlink(tmux, "elsewhere/my-login-shell");
  list = interactive_shells(login.c_str(), "", shells);
  EXPECT_TRUE(has(login));
  EXPECT_TRUE(has(tmux));
}

TEST(asan_options, gain_the_link_order_option_unless_set) {
  // The option is joined with a colon, and a trailing colon is not doubled. Any inherited setting
  // of the option wins, even `=1`, and it is recognised after a comma as well as after a colon.
  const std::pair<const char *, std::string> rows[] = {
      {nullptr, "verify_asan_link_order=0"},
      {"", "verify_asan_link_order=0"},
      {"detect_leaks=0", "detect_leaks=0:verify_asan_link_order=0"},
      {"detect_leaks=0:", "detect_leaks=0:verify_asan_link_order=0"},
      {"verify_asan_link_order=1", "verify_asan_link_order=1"},
      {"halt_on_error=1,verify_asan_link_order=0", "halt_on_error=1,verify_asan_link_order=0"},
  };
  for (const auto &[inherited, expected] : rows)
    EXPECT_EQ(asan_options_with(inherited), expected) << (inherited ? inherited : "(unset)");
}

TEST(environment_changes, marking_off_only_takes_the_library_out) {
  fake_env env{{{"LD_PRELOAD", "/a.so:/v/lib.so"}, {"NO_COLOR", "1"}}};
  auto r = environment_changes(parsed({"-d", "1"}), "/v/lib.so", env.lookup());
  ASSERT_TRUE(r) << r.error;
  // Exactly one change: with marking off, even the descriptors asked for with -d set no variable.
  // The size is asserted first because the lines below index the vector.
  ASSERT_EQ(r.value->size(), 1u);
  EXPECT_EQ((*r.value)[0].name, "LD_PRELOAD");
  EXPECT_EQ((*r.value)[0].value, "/a.so");
  // Without the library in the inherited preload there is nothing to take out, so the result is an
  // empty list rather than a change that sets the same value again.
  fake_env untouched{{{"LD_PRELOAD", "/a.so"}}};
  r = environment_changes(parsed({"--color=never"}), "/v/lib.so", untouched.lookup());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r.value->empty());
}

TEST(print_env_script, sh_gets_the_same_environment_and_command) {
  // The values are picked to break careless quoting: a `$LIB` that sh must not expand, a space, an
  // escape byte, a single quote and a trailing newline.
  std::vector<env_change> changes = {
      {"VANTOREL_TEST_LIST", "/v/$LIB/lib.so:/a b.so"},
      {"VANTOREL_FDS", "1,2,"},
      {"VANTOREL_PRE", "\033[1;33m"},
      {"VANTOREL_POST", "it's\n"},
      {"VANTOREL_FORCE_WRITE", std::nullopt},
  };
  // The inner sh prints what it received. `arg 0` follows the -c script and so arrives as `$0`,
  // which shows that an argument with a space stays whole. `${VANTOREL_FORCE_WRITE-unset}` prints
  // `unset` only for a variable that is truly absent; an empty one would print nothing.
  std::string script = print_env_script(
      changes, {"sh", "-c",
                "printf '%s|' \"$0\" \"$VANTOREL_FDS\" \"$VANTOREL_PRE\" \"$VANTOREL_POST\" "
                "\"${VANTOREL_FORCE_WRITE-unset}\" \"$VANTOREL_TEST_LIST\"",
                "arg 0"});
  // Starts at a value that is not success, so a status that was never filled in cannot pass the
  // check below.
  int status = -1;
  // Pasted into a shell that has a variable the output removes.
  std::string out =
      capture_output({"sh", "-c", "VANTOREL_FORCE_WRITE=1; export VANTOREL_FORCE_WRITE\n" + script}, &status);
  EXPECT_EQ(status, 0) << script;
  EXPECT_EQ(out, "arg 0|1,2,|\033[1;33m|it's\n|unset|/v/$LIB/lib.so:/a b.so|") << script;
  EXPECT_EQ(describe_changes(changes),
            "VANTOREL_TEST_LIST=/v/$LIB/lib.so:/a b.so VANTOREL_FDS=1,2, VANTOREL_PRE=\\e[1;33m "
            "VANTOREL_POST=it's\\n VANTOREL_FORCE_WRITE unset");
}

TEST(terminals_to_reset, are_the_marked_descriptors_that_are_terminals) {
  struct row {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::vector<int> terminals;  // of 0 to 2, which are terminals
    std::vector<int> reset;
  };
  const row rows[] = {
      {{"cmd"}, {}, {2}, {2}},
      {{"cmd"}, {}, {0, 1}, {}},  // standard error a pipe: nothing to reset
      {{"-d", "1,2", "cmd"}, {}, {1, 2}, {1, 2}},
      {{"-d", "1,2", "cmd"}, {}, {1}, {1}},
      {{"--color=never", "cmd"}, {}, {2}, {}},  // marking off: nothing marked
      {{"cmd"}, {{"NO_COLOR", "1"}}, {2}, {}},
      {{"--color=always", "cmd"}, {{"NO_COLOR", "1"}}, {2}, {2}},
  };
  for (const row &r : rows) {
    fake_env env{r.env};
    auto o = parse_options(r.argv);
    ASSERT_TRUE(o) << o.error;
    // Stands in for the real terminal test, so the rows do not depend on where the tests run. A
    // descriptor is reset only if it is both marked and in this list: `-d 1,2` with just 1 a
    // terminal gives {1}.
    auto is_terminal = [&](int fd) { return std::find(r.terminals.begin(), r.terminals.end(), fd) != r.terminals.end(); };
    EXPECT_EQ(terminals_to_reset(*o.value, env.lookup(), is_terminal), r.reset) << ::testing::PrintToString(r.argv);
  }
}

}  // namespace

namespace {

// A closed listed descriptor is left out of the list a command gets; the
// others keep their order.
TEST(open_descriptors_only, leaves_closed_descriptors_out) {
  struct row {
    std::string fds;
    std::vector<int> open;
    std::string expected;
  };
  // The closing comma stays while an entry remains, and the result is an empty string once none
  // does. `5,1,300,` coming back unchanged shows that the list is neither sorted nor limited to
  // one-digit numbers.
  const row rows[] = {
      {"2,", {0, 1, 2}, "2,"},
      {"2,", {0, 1}, ""},
      {"1,2,5,", {1, 2}, "1,2,"},
      {"5,1,300,", {1, 5, 300}, "5,1,300,"},
      {"", {0, 1, 2}, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.fds);
    auto is_open = [&](int fd) { return std::find(r.open.begin(), r.open.end(), fd) != r.open.end(); };
    EXPECT_EQ(open_descriptors_only(r.fds, is_open), r.expected);
  }
}

}  // namespace

namespace {

// The shells list is built where an interactive shell may start on a
// terminal of the tree: standard input a terminal, a shell, or a program
// that makes terminals for shells.
TEST(may_start_interactive_shells, when_stdin_is_a_terminal_or_command_is_a_shell_or_makes_terminals) {
  struct row {
    std::vector<std::string> command;
    bool stdin_terminal, expected;
  };
  // A command given by its full path counts like its bare name. `bash -c true` counts as a shell
  // although it would not prompt: the check does not try to work out whether the shell will be
  // interactive.
  const row rows[] = {
      {{"make"}, true, true},
      {{"make"}, false, false},
      {{"/usr/bin/ls", "-l"}, false, false},
      {{"bash", "-c", "true"}, false, true},
      {{"/bin/sh"}, false, true},
      {{"busybox", "sh"}, false, true},
      {{"tmux", "new", "-d"}, false, true},
      {{"/usr/bin/script", "-c", "bash"}, false, true},
      {{"xterm"}, false, true},
      {{}, false, true},  // a session
  };
  for (const row &r : rows)
    EXPECT_EQ(may_start_interactive_shells(r.command, r.stdin_terminal), r.expected)
        << ::testing::PrintToString(r.command) << " stdin terminal: " << r.stdin_terminal;
}

// The process environment with the changes made, as exec hands it on: in a
// child, which leaves this process's own alone.
TEST(apply_changes, sets_replaces_and_removes_in_one_new_environment) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // A failed EXPECT in the child would not reach the parent, so the outcome travels as the exit
  // status. `_exit` skips exit handlers and the flushing of stdio buffers copied from the parent,
  // which could otherwise print output twice.
  if (child == 0) {
    ::clearenv();
    ::setenv("KEEP", "1", 1);
    ::setenv("REPLACE", "old", 1);
    ::setenv("DROP", "x", 1);
    auto applied = apply_changes({{"REPLACE", "new", ""}, {"DROP", std::nullopt, ""},
                                  {"ADD", "a=b", ""}, {"ABSENT", std::nullopt, ""}});
    std::string seen;
    // Reads `environ` itself, since the comparison below also fixes the order: a replaced variable
    // keeps its place, a new one goes at the end, and removing `ABSENT` has no effect. `ADD=a=b`
    // shows that a value may hold an equals sign, while the name `A=B` must be refused.
    for (char **e = environ; *e != nullptr; ++e)
      seen += std::string(*e) + ";";
    bool ok = applied && seen == "KEEP=1;REPLACE=new;ADD=a=b;" && std::string(std::getenv("ADD")) == "a=b" &&
              !apply_changes({{"A=B", "x", ""}});
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // Waits before looking at `status`, which is meaningful only once the child has been reaped.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
