// --shell code run by the real shells: evaluated twice it changes nothing,
// a library path holding the dynamic linker's $LIB reaches LD_PRELOAD as it
// is, the hook writes the post string only while marking is on and the
// library would mark, the switches work, ASAN_OPTIONS gains the link-order
// option, and shellcheck finds nothing in the sh and bash forms.
#include <gtest/gtest.h>

#include <map>

#include "../../require_tool.hpp"

#include "paths.hpp"
#include "shell_code.hpp"
#include "temp_dir.hpp"

using namespace vantorel_cli;

namespace {

// Puts --shell in front of argv, so parsed({"sh"}) parses "--shell sh" and parsed({}) a bare
// --shell. The vector is taken by value, so the insert leaves the caller's list alone. Options
// that do not parse throw, which gtest reports as a failure of the calling test.
options parsed(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "--shell");
  auto r = parse_options(argv);
  if (!r)
    throw std::runtime_error(r.error);
  return *r.value;
}

// A kind names the form of the generated code and run the shell that evaluates it. They are
// separate because several shells share the sh form.
struct shell_case {
  shell_kind kind;
  std::vector<std::string> run;  // argv before the script
};

// The library path holds characters that need quoting and the dynamic
// linker's $LIB, which must reach LD_PRELOAD unexpanded; the post string
// holds characters that need care in a printf format.
const std::string library = "/opt/v it's/$LIB/vantorel/libvantorel.so.0";
// The blank inside an entry shows that list items are told apart by commas, not by blanks.
// /usr/bin/zsh in the next list is also preset by some scripts below, which tests that it is not
// added again.
const std::vector<std::string> ignored = {"/opt/tool", "/bin/with space"};
const std::vector<std::string> shells = {"/usr/bin/zsh", "/bin/a shell"};

std::string code(shell_kind kind, std::vector<std::string> argv = {"--post", "\\e[0m%s\\\\"}) {
  return shell_code(kind, library, parsed(argv), ignored, shells, true);
}

TEST(shell_code, posix_shells_evaluate_it_twice_without_change) {
  VANTOREL_REQUIRE_TOOL("bash", "zsh", "dash:sh", "dash", "ksh", "mksh", "busybox");
  // One sh form has to work in dash, sh, ksh, mksh and busybox alike. --norc and -f keep the
  // user's start-up files from changing the variables that are compared.
  const shell_case cases[] = {{shell_kind::bash, {"bash", "--norc", "-c"}},
                              {shell_kind::zsh, {"zsh", "-f", "-c"}},
                              {shell_kind::sh, {"dash", "-c"}},
                              {shell_kind::sh, {"sh", "-c"}},
                              {shell_kind::sh, {"ksh", "-c"}},
                              {shell_kind::sh, {"mksh", "-c"}},
                              {shell_kind::sh, {"busybox", "sh", "-c"}}};
  for (const shell_case &c : cases) {
    std::string once = code(c.kind);
    // The variables are set before the code so that it has to extend them and not replace them.
    // VANTOREL_FDS is left unset, and under set -u an unguarded read of such a variable is an
    // error. The code is pasted in twice, so its second run meets the state left by the first. The
    // hook is called with 2>&1 so that what it writes to stderr is compared too.
    std::string script =
        "set -u\n"
        "LD_PRELOAD=/a.so; export LD_PRELOAD\n"
        "VANTOREL_IGNORED_BINARIES=/x; export VANTOREL_IGNORED_BINARIES\n"
        "VANTOREL_SHELLS=/usr/bin/zsh; export VANTOREL_SHELLS\n"
        "PS1='$ '\n" +
        std::string(c.kind == shell_kind::bash ? "PROMPT_COMMAND='history -a'\n" : "") + once + once +
        "printf '%s|%s|%s|%s|' \"$LD_PRELOAD\" \"$VANTOREL_IGNORED_BINARIES\" \"$VANTOREL_SHELLS\" \"$VANTOREL_FDS\"\n"
        "printf '%s|' \"${PROMPT_COMMAND-none}\" \"$PS1\"\n"
        "printf 'hook:'\n" +
        (c.kind == shell_kind::bash ? "__vantorel_prompt 2>&1\n"
         : c.kind == shell_kind::zsh ? "for f in $precmd_functions; do $f 2>&1; done\n"
                                     : "printf '(none)'\n") +
        "vantorel_off\n"
        "printf '|off:%s|' \"$LD_PRELOAD\"\n" +
        (c.kind == shell_kind::bash ? "__vantorel_prompt 2>&1\n"
         : c.kind == shell_kind::zsh ? "for f in $precmd_functions; do $f 2>&1; done\n"
                                     : "") +
        "vantorel_off; vantorel_on; vantorel_on\n"
        "printf 'on:%s|' \"$LD_PRELOAD\"\n"
        "unset LD_PRELOAD; vantorel_off; printf 'empty:%s|' \"${LD_PRELOAD-unset}\"\n";
    std::vector<std::string> argv = c.run;
    argv.push_back(script);
    int status = -1;
    std::string out = capture_output(argv, &status);
    EXPECT_EQ(status, 0) << argv[0] << "\n" << script;
    // The library goes in front of the inherited /a.so and the ignored programs after /x.
    // /usr/bin/zsh was there already, so only /bin/a shell is added. Each item appears once
    // although the code ran twice.
    std::string expected = library + ":/a.so|/x,/opt/tool,/bin/with space|/usr/bin/zsh,/bin/a shell|2,|";
    // bash keeps the user's history -a and gains the hook on a line of its own, with PS1
    // untouched. zsh runs the hook through precmd_functions, also leaving PS1 alone. The sh form
    // has no hook, so the post string sits at the front of PS1, once.
    if (c.kind == shell_kind::bash)
      expected += "history -a\n__vantorel_prompt && :|$ |hook:\033[0m%s\\";
    else if (c.kind == shell_kind::zsh)
      expected += "none|$ |hook:\033[0m%s\\";
    else
      expected += "none|\033[0m%s\\$ |hook:(none)";
    // Nothing stands between off:/a.so| and on:, so the hook is silent while marking is off.
    // Switching off twice and on twice puts the library back just once. With LD_PRELOAD unset,
    // vantorel_off has to leave it unset and not create an empty variable.
    expected += "|off:/a.so|on:" + library + ":/a.so|empty:unset|";
    EXPECT_EQ(out, expected) << argv[0] << "\n" << visible(out);
  }
}

TEST(shell_code, fish_sources_it_twice_without_change) {
  VANTOREL_REQUIRE_TOOL("fish");
  std::string once = code(shell_kind::fish);
  // The same steps as for the POSIX shells, in fish syntax and without the prompt variables. The
  // command substitution at the end tells an unset LD_PRELOAD from an empty one, which
  // "$LD_PRELOAD" alone could not.
  std::string script =
      "set -gx LD_PRELOAD /a.so\n"
      "set -gx VANTOREL_IGNORED_BINARIES /x\n"
      "set -gx VANTOREL_SHELLS /usr/bin/zsh\n" +
      once + once +
      "printf '%s|%s|%s|%s|' \"$LD_PRELOAD\" \"$VANTOREL_IGNORED_BINARIES\" \"$VANTOREL_SHELLS\" \"$VANTOREL_FDS\"\n"
      "printf 'hook:'; __vantorel_prompt 2>&1\n"
      "vantorel_off\n"
      "printf '|off:%s|' \"$LD_PRELOAD\"; __vantorel_prompt 2>&1\n"
      "vantorel_off; vantorel_on; vantorel_on\n"
      "printf 'on:%s|' \"$LD_PRELOAD\"\n"
      "set -e LD_PRELOAD; vantorel_off; printf 'empty:%s|' (set -q LD_PRELOAD; and echo set; or echo unset)\n";
  temp_dir home;
  int status = -1;
  std::string out = capture_output(in_home(home, {"fish", "--no-config", "-c", script}), &status);
  EXPECT_EQ(status, 0) << script;
  EXPECT_EQ(out, library + ":/a.so|/x,/opt/tool,/bin/with space|/usr/bin/zsh,/bin/a shell|2,|hook:\033[0m%s\\|off:/a.so|on:" +
                     library + ":/a.so|empty:unset|")
      << visible(out);
}

TEST(shell_code, settings_are_exported) {
  VANTOREL_REQUIRE_TOOL("dash:sh", "fish");
  std::string once = shell_code(shell_kind::sh, library,
                                parsed({"-d", "1,2", "--color=always", "-s", "bold,yellow"}), {}, {}, true);
  int status = -1;
  // The inner sh is a child process, so it sees only what was exported. Its script is in single
  // quotes, which leaves the expansion to the child. No --post was given, so the inherited
  // VANTOREL_POST=old has to go. The child's stderr is dropped because the dynamic linker
  // complains there about a library path that does not exist.
  std::string out = capture_output(
      {"sh", "-c", "VANTOREL_POST=old; export VANTOREL_POST\n" + once +
                       "sh -c 'printf \"%s|%s|%s|%s\" \"$VANTOREL_FDS\" \"$VANTOREL_PRE\" "
                       "\"${VANTOREL_POST-unset}\" \"$VANTOREL_FORCE_WRITE\"' 2>/dev/null"},
      &status);
  EXPECT_EQ(out, "1,2,|\033[1;33m|unset|1") << visible(out);
  // Without --color, VANTOREL_FORCE_WRITE stays unset, unlike the 1 that --color=always gave
  // above. The \e in --pre becomes the escape byte here too.
  std::string fish = shell_code(shell_kind::fish, library, parsed({"-d", "1,2", "--pre", "<\\e>"}), {}, {}, true);
  temp_dir home;
  out = capture_output(in_home(home, {"fish", "--no-config", "-c",
                                      fish + "printf '%s|%s|%s' \"$VANTOREL_FDS\" \"$VANTOREL_PRE\" "
                                             "(set -q VANTOREL_FORCE_WRITE; and echo set; or echo unset)"}),
                       &status);
  EXPECT_EQ(out, "1,2,|<\033>|unset") << visible(out);
}

TEST(shell_code, marking_off_leaves_the_library_out_until_switched_on) {
  std::string off = shell_code(shell_kind::bash, library, parsed({}), {}, {}, false);
  int status = -1;
  std::string out = capture_output(
      {"bash", "--norc", "-c", off + "printf '%s|' \"${LD_PRELOAD-unset}\"; vantorel_on; printf '%s' \"$LD_PRELOAD\""},
      &status);
  // With nothing inherited, the value is the library path alone, with no colon left at either end.
  EXPECT_EQ(out, "unset|" + library);
}

// Each row: the variables set before the hook runs, and whether it writes
// the post string: only where the library would mark. In bash and fish it
// also returns the status the command before it left.
TEST(shell_code, hook_stays_quiet_where_the_library_marks_nothing) {
  VANTOREL_REQUIRE_TOOL("bash", "zsh", "fish");
  struct row {
    std::string set;  // "NAME=value" pairs, blank-separated
    bool writes;
  };
  const row rows[] = {
      {"", true},
      {"NO_COLOR=1", false},
      {"NO_COLOR=", true},  // empty: no effect
      {"TERM=dumb", false},
      {"TERM=dumb VANTOREL_FORCE_WRITE=1", true},
      {"NO_COLOR=1 VANTOREL_FORCE_WRITE=1", true},
      {"NO_COLOR=1 VANTOREL_FORCE_WRITE=", false},
  };
  struct hook_case {
    shell_kind kind;
    std::vector<std::string> run;
    std::string call;
    std::string status;  // after the hook: zsh hands each precmd function the status itself
  };
  // The command before the hook is false, so bash and fish have to show 1 afterwards. For zsh 0 is
  // expected, as its hook does not hand the status on.
  const hook_case hooks[] = {{shell_kind::bash, {"bash", "--norc", "-c"}, "__vantorel_prompt 2>&1", "1"},
                             {shell_kind::zsh, {"zsh", "-f", "-c"}, "__vantorel_precmd 2>&1", "0"},
                             {shell_kind::fish, {"fish", "--no-config", "-c"}, "__vantorel_prompt 2>&1", "1"}};
  temp_dir home;
  for (const hook_case &h : hooks) {
    for (const row &r : rows) {
      // env first removes the two variables the test run may have inherited. Assignments are
      // applied in order, so a row's TERM=dumb, added later, wins over TERM=xterm.
      std::vector<std::string> argv = {"env", "-u", "NO_COLOR", "-u", "VANTOREL_FORCE_WRITE", "TERM=xterm"};
      // Splits the row at blanks. For "TERM=dumb VANTOREL_FORCE_WRITE=1" the first piece ends at 9
      // and the next starts at 10; no further blank is found, so min turns npos into the size, 32,
      // and at becomes 33, which ends the loop. An empty row adds nothing.
      for (std::size_t at = 0; at < r.set.size();) {
        std::size_t end = std::min(r.set.find(' ', at), r.set.size());
        argv.push_back(r.set.substr(at, end - at));
        at = end + 1;
      }
      // The shell has to follow the assignments, since env takes the first word without an equals
      // sign as the command to run.
      argv.insert(argv.end(), h.run.begin(), h.run.end());
      // The code's own VANTOREL_FORCE_WRITE is set again after it, as a
      // session's user would.
      std::string force = r.set.find("VANTOREL_FORCE_WRITE=1") != std::string::npos ? "1" : "";
      // The hook leaves the status of the command before it.
      argv.push_back(code(h.kind) +
                     (h.kind == shell_kind::fish ? "set -gx VANTOREL_FORCE_WRITE '" + force + "'\n"
                                                 : "export VANTOREL_FORCE_WRITE='" + force + "'\n") +
                     "printf '<'; false; " + h.call + "; printf '>%s' " +
                     (h.kind == shell_kind::fish ? "$status" : "$?"));
      int status = -1;
      std::string out = capture_output(in_home(home, argv), &status);
      // The angle brackets enclose just what the hook wrote: under TERM=dumb bash gives <>1 and
      // zsh <>0. The code is generated with marking on for each row, so silence comes from what
      // the hook finds in its environment when it runs.
      EXPECT_EQ(out, (r.writes ? "<\033[0m%s\\>" : "<>") + h.status) << h.run[0] << " with '" << r.set << "': " << visible(out);
    }
  }
}

TEST(shell_code, asan_options_gain_the_link_order_option_once) {
  VANTOREL_REQUIRE_TOOL("dash", "bash", "zsh", "fish");
  // A null pointer means unset, an empty string set but empty; both have to give the option
  // without a leading colon. In the last row the option is already there with the value 1, and it
  // must be neither overridden nor repeated.
  const std::pair<const char *, std::string> rows[] = {
      {nullptr, "verify_asan_link_order=0"},
      {"", "verify_asan_link_order=0"},
      {"detect_leaks=0", "detect_leaks=0:verify_asan_link_order=0"},
      {"verify_asan_link_order=1:detect_leaks=0", "verify_asan_link_order=1:detect_leaks=0"},  // the user's choice
  };
  const std::pair<shell_kind, std::vector<std::string>> runs[] = {
      {shell_kind::sh, {"dash", "-c"}}, {shell_kind::bash, {"bash", "--norc", "-c"}},
      {shell_kind::zsh, {"zsh", "-f", "-c"}}, {shell_kind::fish, {"fish", "--no-config", "-c"}}};
  temp_dir home;
  for (const auto &[kind, run] : runs) {
    for (const auto &[inherited, expected] : rows) {
      std::vector<std::string> argv = {"env", "-u", "ASAN_OPTIONS"};
      if (inherited != nullptr)
        argv.push_back(std::string("ASAN_OPTIONS=") + inherited);
      argv.insert(argv.end(), run.begin(), run.end());
      // Evaluated twice; a child sees the exported value. Marking off, so
      // that the child does not try to preload the made-up library.
      std::string off = shell_code(kind, library, parsed({}), ignored, shells, false);
      argv.push_back(off + off + "env | grep '^ASAN_OPTIONS='");
      std::string out = capture_output(in_home(home, argv));
      EXPECT_EQ(out, "ASAN_OPTIONS=" + expected + "\n") << run[0] << " " << (inherited ? inherited : "(unset)");
    }
  }
}

TEST(shell_code, shellcheck_finds_nothing) {
  VANTOREL_REQUIRE_TOOL("shellcheck");
  temp_dir t;
  for (auto [kind, dialect] : {std::pair{shell_kind::sh, "sh"}, std::pair{shell_kind::bash, "bash"}}) {
    // The empty list covers the code without a post string or other settings, the second list the
    // code with them. Both have to pass in each dialect.
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{}, std::vector<std::string>{"-s", "bold", "--post", "\\e[0m", "-d", "1,2", "--color=always"}}) {
      std::string file = t.write(std::string("code.") + dialect,
                                 shell_code(kind, "/usr/lib/x86_64-linux-gnu/vantorel/libvantorel.so.0",
                                            parsed(argv), ignored, shells, true));
      int status = -1;
      // shellcheck exits with 0 only when it has nothing to report, so a mere style remark fails
      // the test as well. Its output goes into the failure message.
      std::string out = capture_output({"shellcheck", "-s", dialect, file}, &status);
      EXPECT_EQ(status, 0) << dialect << ":\n" << out;
    }
  }
}

TEST(session_code, takes_the_shell_from_the_option_or_SHELL_with_the_system_shells) {
  temp_dir t;
  t.mkdir("bin");
  std::string my_shell = t.write("bin/mksh", "#!/bin/true\n", 0755);
  std::string tool = t.write("bin/tool", "#!/bin/true\n", 0755);
  std::map<std::string, std::string> vars = {{"PATH", t / "bin"}, {"SHELL", "/usr/bin/fish"}};
  // Stands in for getenv, with a null pointer for an unset name. It captures vars by reference, so
  // the later changes to NO_COLOR and SHELL reach the following session_code calls.
  env_lookup env = [&](const char *name) -> const char * {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
  auto code = session_code(parsed({"-i", "tool"}), library, env);
  ASSERT_TRUE(code) << code.error;
  EXPECT_NE(code.value->find("function vantorel_on"), std::string::npos) << "fish, from SHELL";
  // No option names mksh; it is found through PATH, the temporary bin folder. The tool given to -i
  // by its bare name has to come out as a full path, and the shell must not end up among the
  // ignored programs.
  EXPECT_NE(code.value->find("VANTOREL_SHELLS " + fish_quote(my_shell)), std::string::npos) << *code.value;
  EXPECT_NE(code.value->find("VANTOREL_IGNORED_BINARIES " + fish_quote(tool)), std::string::npos);
  EXPECT_EQ(code.value->find("VANTOREL_IGNORED_BINARIES " + fish_quote(my_shell)), std::string::npos);
  EXPECT_TRUE(code.value->ends_with("vantorel_on\n"));

  // SHELL still says fish here, so the POSIX function syntax shows that the option wins over it.
  code = session_code(parsed({"sh"}), library, env);  // --shell sh
  ASSERT_TRUE(code) << code.error;
  EXPECT_NE(code.value->find("vantorel_on() {"), std::string::npos);

  vars["NO_COLOR"] = "1";
  code = session_code(parsed({"bash"}), library, env);
  ASSERT_TRUE(code) << code.error;
  EXPECT_FALSE(code.value->ends_with("vantorel_on\n")) << "marking starts off under NO_COLOR";

  const std::pair<std::vector<std::string>, std::string> errors[] = {
      {{"tcsh"}, "tcsh"}, {{"bash", "-i", "no-such-tool"}, "no-such-tool"}};
  // parsed() accepts both command lines, so it is session_code that has to refuse them, with a
  // message naming the word at fault.
  for (const auto &[argv, word] : errors) {
    auto bad = session_code(parsed(argv), library, env);
    ASSERT_FALSE(bad) << word;
    EXPECT_NE(bad.error.find(word), std::string::npos) << bad.error;
  }
  vars.erase("SHELL");
  std::vector<std::string> none = {"--shell"};
  // A bare --shell parses without complaint. The error appears only when session_code looks for a
  // shell and finds neither an option nor SHELL.
  auto unnamed = parse_options(none);
  ASSERT_TRUE(unnamed) << unnamed.error;
  auto bad = session_code(*unnamed.value, library, env);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error.find("SHELL is not set"), std::string::npos) << bad.error;
}

TEST(shell_kind_of, knows_shells_by_name_and_by_path) {
  EXPECT_EQ(*shell_kind_of("bash").value, shell_kind::bash);
  EXPECT_EQ(*shell_kind_of("/usr/bin/zsh").value, shell_kind::zsh);
  EXPECT_EQ(*shell_kind_of("/usr/local/bin/fish").value, shell_kind::fish);
  for (const char *sh : {"sh", "/bin/dash", "ksh", "mksh", "busybox"})
    EXPECT_EQ(*shell_kind_of(sh).value, shell_kind::sh) << sh;
  auto bad = shell_kind_of("/usr/bin/tcsh");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error.find("tcsh"), std::string::npos);
}

TEST(printf_format, prints_exactly_the_bytes) {
  for (const std::string &bytes : {std::string("\033[0m"), std::string("100%"), std::string("a\\b"),
                                   std::string("it's"), std::string("\n\t\x01")}) {
    // The result is appended to printf with no quotes added, so printf_format has to return a
    // complete shell word. It must get past two readers: the shell, for the quote in it's, and
    // printf, for the percent sign in 100% and the backslash in a\b.
    std::string out = capture_output({"sh", "-c", "printf " + printf_format(bytes)});
    EXPECT_EQ(out, bytes) << printf_format(bytes);
  }
}

}  // namespace
