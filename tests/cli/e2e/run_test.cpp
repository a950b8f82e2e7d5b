// The built command run end to end: the variables COMMAND gets, LD_PRELOAD
// kept and never doubled, exec without a process in between, exit codes,
// --ignore, --print-env pasted into sh, and a real program marked on a pty.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <elf.h>

#include <unistd.h>

#include "harness.hpp"
#include "temp_dir.hpp"

namespace {

// It has to stay defined above command_preload: both are initialized at start-up in the order they
// stand in this file, and command_preload takes its directory from this path.
const std::string command = VANTOREL_COMMAND_PATH;

// The name the command gives the library beside it in the build tree. With
// the i386 build the tree holds both builds at <build>/$LIB/vantorel: a
// literal $LIB, which the dynamic linker expands to the directory of each
// program's own ABI. Without it, the 64-bit build's path in that layout.
const std::string command_preload =
    std::filesystem::path(command).parent_path().string() +
    (std::string_view(VANTOREL_I386_ENV_DUMP).empty() ? "/" VANTOREL_INSTALL_PKGLIBDIR : "/$LIB/vantorel") +
    "/libvantorel.so.0";

// Tests that pass a bare name such as probe_echo_o0 to --ignore count on the echo probe lying in
// this same directory, since options_with puts only this one probe directory on PATH.
std::string probe_dir() { return std::filesystem::path(probe_path("env_dump", "o0")).parent_path(); }

// The command's environment: the harness's base, the probe directory on
// PATH, no library preloaded by the harness itself.
probe_options options_with(std::vector<std::string> env = {}) {
  // The base for nearly every run here. Callers then adjust the returned copy, most often by
  // assigning fds, which replaces the whole map: a test that sets only {2, terminal} no longer has
  // the pipe on 1.
  probe_options opt;
  // With a library preloaded by the harness, LD_PRELOAD would differ from what report_of expects,
  // and the command itself would run with the library in it in tests that mean it not to.
  opt.preload = false;
  // No configuration file of the user running the tests.
  opt.env = {"PATH=" + probe_dir() + ":/usr/bin:/bin", "VANTOREL_CONFIG="};
  // The caller's entries come after the defaults, so a row with its own PATH or VANTOREL_CONFIG
  // puts a second entry of that name in the list. Those rows pass only if the later entry is the
  // one that counts.
  opt.env.insert(opt.env.end(), env.begin(), env.end());
  // Neither output is a terminal by default, so no warning about unmarked programs appears and
  // pipes[2] holds just what was written. Tests about marking swap in a terminal for 2.
  opt.fds = {{1, channel::pipe}, {2, channel::pipe}};
  return opt;
}

// "vantorel ARGS probe_env_dump var NAME..." for every variable of interest.
probe_result run_env_dump(std::vector<std::string> args, const probe_options &opt) {
  // The probe goes behind args, so options in args are read by vantorel, and args may also end in
  // another command: {command} gives "vantorel vantorel probe_env_dump ...".
  args.push_back(probe_path("env_dump", "o0"));
  // The order of these names must match the order of the lines in report_of, because tests compare
  // the two reports as whole strings. A variable added here needs a line and a parameter there.
  for (const char *name : {"LD_PRELOAD", "VANTOREL_FDS", "VANTOREL_PRE", "VANTOREL_POST",
                           "VANTOREL_FORCE_WRITE", "VANTOREL_IGNORED_BINARIES"}) {
    args.push_back("var");
    args.push_back(name);
  }
  return run_probe(command, args, opt);
}

// Builds the text the probe reports for six variables. The word "unset" as a value stands for a
// variable that is absent, so a variable really holding that word cannot be expected here. For
// example, fds "2," gives "VANTOREL_FDS=2," and pre "unset" gives "VANTOREL_PRE unset".
std::string report_of(const std::string &preload, const std::string &fds, const std::string &pre,
                      const std::string &post, const std::string &force, const std::string &ignored) {
  auto line = [](const std::string &name, const std::string &value) {
    return value == "unset" ? name + " unset\n" : name + "=" + value + "\n";
  };
  return line("LD_PRELOAD", preload) + line("VANTOREL_FDS", fds) + line("VANTOREL_PRE", pre) +
         line("VANTOREL_POST", post) + line("VANTOREL_FORCE_WRITE", force) +
         line("VANTOREL_IGNORED_BINARIES", ignored);
}

// Each row compares all six variables, not just the one its options touch, so a setting that leaks
// into another variable fails too. The descriptor lists end in a comma: "-d 1,2" is expected as
// "1,2,".
TEST(run, options_reach_the_variables) {
  const std::string lib = command_preload;
  struct row {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string report;
  };
  // Styles become one escape sequence: bold is 1 and yellow 33, so "bold,yellow" must arrive as
  // ESC[1;33m. The doubled backslashes are C++ spelling; the command receives the characters \e or
  // \x1b and has to turn them into the ESC byte itself.
  const row rows[] = {
      {{}, {}, report_of(lib, "2,", "unset", "unset", "unset", "unset")},
      {{"-d", "1,2", "--color=always", "-s", "bold,yellow", "--post", "\\e[0m!"},
       {},
       report_of(lib, "1,2,", "\033[1;33m", "\033[0m!", "1", "unset")},
      {{"--fds=1", "--pre", "\\x1b[7m<"}, {}, report_of(lib, "1,", "\033[7m<", "unset", "unset", "unset")},
      // What the command decides replaces what it inherits.
      {{}, {"VANTOREL_PRE=x", "VANTOREL_FORCE_WRITE=1", "VANTOREL_FDS=1,"},
       report_of(lib, "2,", "unset", "unset", "unset", "unset")},
      // NO_COLOR and TERM=dumb: COMMAND runs without the library, unless asked.
      {{}, {"NO_COLOR=1"}, report_of("unset", "unset", "unset", "unset", "unset", "unset")},
      {{}, {"TERM=dumb"}, report_of("unset", "unset", "unset", "unset", "unset", "unset")},
      {{"--color=always"}, {"NO_COLOR=1"}, report_of(lib, "2,", "unset", "unset", "1", "unset")},
      // Markers of one's own do not mark under NO_COLOR: the library would not.
      {{"-s", "green"}, {"TERM=dumb"}, report_of("unset", "unset", "unset", "unset", "unset", "unset")},
      {{"-s", "green", "--color=always"}, {"NO_COLOR=1"},
       report_of(lib, "2,", "\033[32m", "unset", "1", "unset")},
      // --color=never also takes an inherited copy of the library out.
      {{"--color=never"}, {"LD_PRELOAD=" + lib + ":/lib/x86_64-linux-gnu/libm.so.6"},
       report_of("/lib/x86_64-linux-gnu/libm.so.6", "unset", "unset", "unset", "unset", "unset")},
  };
  for (const row &r : rows) {
    probe_result out = run_env_dump(r.args, options_with(r.env));
    std::string label;
    for (const auto &a : r.args)
      label += a + " ";
    EXPECT_EQ(out.exit_code, 0) << label << out;
    EXPECT_EQ(out.report, r.report) << label << out;
    // A run that succeeds must add nothing of its own to standard error, even when it decides to
    // leave the library out.
    EXPECT_EQ(out.pipes[2], "") << label << out;
  }
}

TEST(run, existing_preload_is_kept_and_the_library_not_added_twice) {
  // This plain path and command_preload can be spelled differently, as the latter may hold a
  // literal $LIB. The cases use both spellings to check that the library is recognized by the file
  // it names and not by its text.
  const std::string lib = library_path();
  const std::string libm = "/lib/x86_64-linux-gnu/libm.so.6";
  temp_dir t;
  std::string link = t.symlink(lib, "linked.so");
  std::string braced_preload = command_preload;
  // The 4 is the length of "$LIB". When command_preload has no such part, braced_preload stays
  // equal to it and the last case just repeats an earlier one.
  if (std::size_t at = braced_preload.find("$LIB"); at != std::string::npos)
    braced_preload.replace(at, 4, "${LIB}");
  // Each pair is LD_PRELOAD before and after. A missing library goes in front, joined with a
  // colon; a list that has it already must come through unchanged, with its order and its
  // separator, colon or space, kept.
  const std::pair<std::string, std::string> cases[] = {
      {libm, command_preload + ":" + libm},
      {lib, lib},
      {command_preload, command_preload},
      {libm + ":" + lib, libm + ":" + lib},
      {libm + " " + lib, libm + " " + lib},
      {link, link},  // the same file under another name
      // ${LIB}, the other spelling, names the same file.
      {braced_preload, braced_preload},
  };
  for (const auto &[before, after] : cases) {
    probe_result out = run_env_dump({}, options_with({"LD_PRELOAD=" + before}));
    EXPECT_EQ(out.report, report_of(after, "2,", "unset", "unset", "unset", "unset")) << before << out;
  }
  // Twice through the command: still once.
  probe_result twice = run_env_dump({command}, options_with({"LD_PRELOAD=" + libm}));
  // The outer command makes LD_PRELOAD command_preload:libm; the inner one, started as its
  // COMMAND, must find the library there and leave the list alone.
  EXPECT_EQ(twice.report, report_of(command_preload + ":" + libm, "2,", "unset", "unset", "unset", "unset"))
      << twice;
}

TEST(run, settings_win_when_vantorel_itself_runs_preloaded) {
  // In a marked session vantorel has the library too; -v makes it write
  // before the exec, so the library in it has started and tracks 2.
  const std::string lib = library_path();
  // The inherited "2," and the requested 1 differ on purpose: a report of "2," would show that the
  // value vantorel started with had survived into COMMAND.
  probe_result out = run_env_dump({"-v", "-d", "1", "-s", "blue"},
                                  options_with({"LD_PRELOAD=" + lib, "VANTOREL_FDS=2,"}));
  // LD_PRELOAD is expected as lib and not command_preload, because the inherited entry already
  // names the library and is kept as spelled.
  EXPECT_EQ(out.report, report_of(lib, "1,", "\033[34m", "unset", "unset", "unset")) << out;
  probe_result never = run_env_dump({"-v", "--color=never"}, options_with({"LD_PRELOAD=" + lib, "VANTOREL_FDS=2,"}));
  // --color=never takes out only the library: the inherited VANTOREL_FDS passes through as it was.
  // With its sole entry gone, LD_PRELOAD has to be absent altogether and not left as an empty
  // value.
  EXPECT_EQ(never.report, report_of("unset", "2,", "unset", "unset", "unset", "unset")) << never;
}

// Covers the ways --shell picks its dialect: from SHELL, from an explicit argument that wins over
// SHELL, and the two failures, an unknown shell and no SHELL at all, both with status 125.
TEST(run, shell_code_for_the_shell_named_by_SHELL) {
  VANTOREL_REQUIRE_TOOL("zsh:/usr/bin/zsh");
  probe_result zsh = run_probe(command, {"--shell"}, options_with({"SHELL=/usr/bin/zsh"}));
  EXPECT_EQ(zsh.exit_code, 0) << zsh;
  EXPECT_NE(zsh.pipes[1].find("add-zsh-hook precmd __vantorel_precmd\n"), std::string::npos) << zsh;
  EXPECT_NE(zsh.pipes[1].find("'/usr/bin/zsh'"), std::string::npos) << zsh;
  probe_result fish = run_probe(command, {"--shell", "fish"}, options_with({"SHELL=/usr/bin/zsh"}));
  EXPECT_NE(fish.pipes[1].find("--on-event fish_prompt"), std::string::npos) << fish;
  probe_result unknown = run_probe(command, {"--shell"}, options_with({"SHELL=/bin/tcsh"}));
  EXPECT_EQ(unknown.exit_code, 125) << unknown;
  EXPECT_EQ(unknown.pipes[2], "vantorel: --shell: unknown shell '/bin/tcsh' (choose bash, zsh, fish or sh)\n");
  // options_with adds no SHELL, so this case holds only while the harness's base environment has
  // none either.
  probe_result unset = run_probe(command, {"--shell"}, options_with());
  EXPECT_EQ(unset.exit_code, 125) << unset;
}

TEST(run, ignore_resolves_a_bare_name_and_a_symbolic_link) {
  temp_dir t;
  std::string echo_probe = probe_path("echo", "o0");
  std::string link = t.symlink(echo_probe, "link-to-echo");
  // The command writes resolved paths into the list, so the expected ones go through canonical
  // too; a build tree reached through a symbolic link would otherwise fail the comparison.
  std::string real_env_dump = std::filesystem::canonical(probe_path("env_dump", "o0"));
  // Repeated -i options add up, and do so behind the inherited list. The three arguments are a
  // bare name, a link and a second bare name, and the result must keep that order.
  probe_result out = run_env_dump({"-i", "probe_echo_o0", "--ignore", link, "-i", "probe_env_dump_o0"},
                                  options_with({"VANTOREL_IGNORED_BINARIES=/inherited"}));
  std::string real_echo = std::filesystem::canonical(echo_probe);
  EXPECT_EQ(out.report, report_of(command_preload, "2,", "unset", "unset", "unset",
                                  "/inherited," + real_echo + "," + real_env_dump))
      << out;
  // The ignored program is really left alone: its write is not marked.
  probe_options opt = options_with();
  // Marking is automatic on a terminal only, so both the ignored and the marked run need one on 2.
  opt.fds = {{2, channel::terminal}};
  // Without -q the warning that an ignored program will not be marked would reach the same
  // terminal and spoil the exact comparison. The ignore entry names the link while COMMAND is the
  // real file, so the match has to work on the resolved path.
  probe_result ignored = run_probe(command, {"-q", "-i", link, echo_probe, "IGNORED"}, opt);
  EXPECT_EQ(ignored.terminal, "IGNORED") << ignored;
  // The control: the same probe without -i is marked, so the unmarked run above is owed to the
  // ignore list.
  probe_result marked_run = run_probe(command, {echo_probe, "SEEN"}, opt);
  EXPECT_EQ(marked_run.terminal, marked("SEEN")) << marked_run;

  probe_result missing = run_probe(command, {"-i", "no-such-program-anywhere", "true"}, options_with());
  EXPECT_EQ(missing.exit_code, 125) << missing;
  EXPECT_EQ(missing.pipes[2], "vantorel: --ignore: 'no-such-program-anywhere' not found along PATH\n");
}

// The shell prints its parent's name, its own process number and its own name. Had vantorel forked
// and waited, $PPID would lead to vantorel instead of the process that called run_probe.
TEST(run, execs_command_in_place) {
  // COMMAND's parent is the harness's test process: no vantorel in between.
  probe_result out = run_probe(command, {"/bin/sh", "-c", "cat /proc/$PPID/comm; echo $$; cat /proc/$$/comm"},
                               options_with());
  EXPECT_EQ(out.exit_code, 0) << out;
  std::istringstream lines(out.pipes[1]);
  std::string parent, pid, self;
  std::getline(lines, parent);
  // Read only to step over the second line, so that the next getline gets the shell's name; the
  // number itself is not compared.
  std::getline(lines, pid);
  std::getline(lines, self);
  EXPECT_NE(parent, "vantorel") << out;
  // Linux keeps at most 15 characters of a process name in comm, so a longer test program name has
  // to be cut the same way before comparing.
  EXPECT_EQ(parent, std::string(program_invocation_short_name).substr(0, 15)) << out;
  EXPECT_EQ(self, "sh") << out;
}

// Ends the messages about wrong usage only. A COMMAND that cannot run or a library that cannot be
// used gives a single line without this hint.
const std::string try_help = "Try 'vantorel --help' for more information.\n";

TEST(run, exit_status_is_commands_own_or_says_what_failed) {
  temp_dir t;
  std::string data = t.write("not-executable", "#!/bin/sh\n", 0644);
  // Executable but with no #! line, so the kernel refuses it and execvp's rule of handing such a
  // file to sh must apply; exit 4 shows that sh ran it.
  std::string no_hash_bang = t.write("no-hash-bang", "echo from sh; exit 4\n", 0755);
  t.mkdir("a");
  t.mkdir("b");
  t.write("a/tool", "#!/bin/sh\nexit 5\n", 0644);  // found first, not executable
  t.write("b/tool", "#!/bin/sh\nexit 6\n", 0755);
  t.write("a/only-here", "#!/bin/sh\nexit 7\n", 0644);
  // Directory a comes before b, and its tool lacks the execute bit. The search must go on to
  // b/tool and exit 6, while only-here exists in a alone and ends as 126, permission denied, not
  // as 127.
  const std::string search = "PATH=" + t.path() + "/a:" + t.path() + "/b:/usr/bin:/bin";
  // LD_PRELOAD separates its entries with colons, so a library under this directory could not be
  // named in it. The command must refuse with 125 before it runs anything, although the file
  // itself is a good copy.
  std::string lib_copy_dir = t.mkdir("with:colon");
  std::filesystem::copy_file(library_path(), lib_copy_dir + "/libvantorel.so.0");
  struct row {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit_code;
    std::string stderr_text;  // the whole of it; "*" for anything
  };
  // The status shows who failed: 125 is vantorel itself, 126 a COMMAND found but not runnable, 127
  // one not found, and other values are COMMAND's own. The killed shell counts as 128 plus the
  // signal number, 128 + 15 = 143 for SIGTERM.
  const row rows[] = {
      {{"/bin/sh", "-c", "exit 3"}, {}, 3, ""},
      {{"/bin/sh", "-c", "kill -TERM $$"}, {}, 128 + SIGTERM, ""},
      // As execvp: a file without #! goes to sh; the search goes past a file
      // it may not run, and reports that one if nothing else is found.
      {{no_hash_bang}, {}, 4, ""},
      {{"tool"}, {search}, 6, ""},
      {{"only-here"}, {search}, 126, "vantorel: cannot run 'only-here': Permission denied\n"},
      {{"no-such-command-x"}, {}, 127, "vantorel: cannot run 'no-such-command-x': No such file or directory\n"},
      {{"/nonexistent/cmd"}, {}, 127, "vantorel: cannot run '/nonexistent/cmd': No such file or directory\n"},
      {{data}, {}, 126, "vantorel: cannot run '" + data + "': Permission denied\n"},
      {{t.path()}, {}, 126, "vantorel: cannot run '" + t.path() + "': Permission denied\n"},
      // Usage errors: one line, then where to look, as GNU tools have it.
      {{}, {}, 125, "vantorel: no command given\n" + try_help},
      {{"--bogus", "true"}, {}, 125, "vantorel: unknown option '--bogus'\n" + try_help},
      {{"-d", "1,x", "true"}, {}, 125,
       "vantorel: -d: bad descriptor 'x' in list '1,x' (expected numbers like 1,2)\n" + try_help},
      {{"--color=maybe", "true"}, {}, 125,
       "vantorel: --color: 'maybe' is not always (yes, force), never (no, none) or auto (tty, if-tty)\n" +
           try_help},
      {{"-s", "red", "--pre", ">", "true"}, {}, 125,
       "vantorel: --style and --pre both set the text before marked output; give one\n" + try_help},
      {{"true"}, {"VANTOREL_LIBRARY=/nonexistent/libvantorel.so.0"}, 125,
       "vantorel: library not found: VANTOREL_LIBRARY=/nonexistent/libvantorel.so.0\n"},
      {{"true"}, {"VANTOREL_LIBRARY=relative.so"}, 125, "*"},
      {{"true"}, {"VANTOREL_LIBRARY=" + lib_copy_dir + "/libvantorel.so.0"}, 125, "*"},
      {{"--print-env"}, {"VANTOREL_LIBRARY=/nonexistent.so"}, 125, "*"},
  };
  for (const row &r : rows) {
    probe_result out = run_probe(command, r.args, options_with(r.env));
    std::string label;
    for (const auto &a : r.args)
      label += a + " ";
    EXPECT_EQ(out.exit_code, r.exit_code) << label << out;
    // Rows with "*" leave the wording open but not the form: the message must still start with the
    // program's name and be exactly one line long.
    if (r.stderr_text == "*") {
      EXPECT_TRUE(out.pipes[2].starts_with("vantorel: ")) << label << out;
      EXPECT_EQ(std::count(out.pipes[2].begin(), out.pipes[2].end(), '\n'), 1) << label << out;
    } else {
      EXPECT_EQ(out.pipes[2], r.stderr_text) << label << out;
    }
  }
}

TEST(run, real_program_marked_on_a_terminal) {
  probe_options opt = options_with();
  // Only standard error is a terminal here. The listing on the pipe must therefore stay free of
  // markers while the error message gets them.
  opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
  probe_result out = run_probe(command, {"ls", "/nonexistent"}, opt);
  EXPECT_EQ(out.exit_code, 2) << out;  // ls's own status
  EXPECT_TRUE(out.terminal.starts_with("\033[31mls:")) << out;
  EXPECT_NE(out.terminal.find("No such file or directory"), std::string::npos) << out;
  // ls may write its message in several pieces, each with markers of its own, so their number is
  // not checked. The loops erase each marker wherever it is found, shortening the text until find
  // fails, and what is left must be the message ls would print alone.
  std::string plain = out.terminal;
  for (std::string_view m : {default_pre, default_post})
    for (std::size_t at; (at = plain.find(m)) != std::string::npos;)
      plain.erase(at, m.size());
  EXPECT_EQ(plain, "ls: cannot access '/nonexistent': No such file or directory\n") << out;
  EXPECT_EQ(out.pipes[1], "");
  // Standard output of a real program stays as it is.
  probe_result listing = run_probe(command, {"echo", "plain output"}, opt);
  EXPECT_EQ(listing.pipes[1], "plain output\n") << listing;
}

// Descriptor 2 closed when the command starts: dash's open lands on 2 before
// its first call reaches the library, and its dup2 would copy a tracked 2 to
// 1. The command leaves the closed 2 out of VANTOREL_FDS, so the file holds
// only its data, marking forced or not.
TEST(run, file_opened_on_a_closed_listed_descriptor_gets_no_markers) {
  scratch_dir dir("closed_stderr");
  const std::string file = dir.file("f");
  probe_options opt = options_with();
  // Forced marking is the harder case, because then the file not being a terminal no longer
  // protects it; both modes have to give the same clean file.
  for (const char *color : {"--color=always", "--color=auto"}) {
    SCOPED_TRACE(color);
    probe_result r = run_probe("/bin/sh", {"-c", "exec \"$0\" " + std::string(color) +
                                                     " dash -c \"echo data > '$1'\" 2>&-",
                                           command, file},
                               opt);
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(read_file(file), "data\n") << r;
  }
}

TEST(run, print_env_output_runs_the_same_in_sh) {
  // The post string is chosen to strain the quoting: it has a single quote, which would end a
  // quoted shell word early, and two backslash escapes.
  const std::vector<std::string> settings = {"-d", "1,2", "-s", "bold,yellow", "--post", "\\e[0m'\\n",
                                             "-i", "probe_echo_o0"};
  std::vector<std::string> args = settings;
  // It comes after the settings and before COMMAND, so the printed text holds the settings and
  // then the command line. Run by sh, it must start the probe just as the direct run does.
  args.push_back("--print-env");
  args.push_back(probe_path("env_dump", "o0"));
  args.push_back("all");
  probe_options opt = options_with({"LD_PRELOAD=/lib/x86_64-linux-gnu/libm.so.6"});
  probe_result printed = run_probe(command, args, opt);
  ASSERT_EQ(printed.exit_code, 0) << printed;
  for (char c : printed.pipes[1])
    EXPECT_FALSE(c == '\033') << "no raw escape bytes on the terminal: " << escaped(printed.pipes[1]);

  std::vector<std::string> direct_args = settings;
  direct_args.push_back(probe_path("env_dump", "o0"));
  direct_args.push_back("all");
  probe_result direct = run_probe(command, direct_args, opt);
  // Uses the same opt as the direct run, so both start from one environment, including the
  // inherited libm in LD_PRELOAD. Any difference left then comes from the printed code.
  probe_result pasted = run_probe("/bin/sh", {"-c", printed.pipes[1]}, opt);
  ASSERT_EQ(direct.exit_code, 0) << direct;
  ASSERT_EQ(pasted.exit_code, 0) << pasted;
  // The environments, sorted, without what sh adds of its own.
  auto environment = [](const std::string &report) {
    // The order of variables may change on the way through sh, hence the sorting; PWD, OLDPWD,
    // SHLVL and _ are dropped because a shell sets them for itself.
    std::vector<std::string> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);)
      if (!line.starts_with("env PWD=") && !line.starts_with("env OLDPWD=") && !line.starts_with("env SHLVL=") &&
          !line.starts_with("env _="))
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(environment(pasted.report), environment(direct.report)) << printed.pipes[1];
  // Equal environments could both lack the library, so this checks one of them for the expected
  // LD_PRELOAD, with the inherited entry behind it.
  EXPECT_NE(direct.report.find("env LD_PRELOAD=" + command_preload + ":/lib/x86_64-linux-gnu/libm.so.6"),
            std::string::npos)
      << direct;
}

// Verbose output goes to standard error, help and version to standard output, so their text can be
// piped without mixing with messages.
TEST(run, verbose_help_and_version_say_what_they_should) {
  probe_result verbose = run_probe(command, {"-v", "-d", "1", "true"}, options_with());
  EXPECT_EQ(verbose.exit_code, 0);
  // Standard input is no terminal and true no shell: no shells list to build.
  EXPECT_EQ(verbose.pipes[2], "vantorel: configuration file: none\n"
                              "vantorel: preloading " + command_preload + ": LD_PRELOAD=" + command_preload +
                                  " VANTOREL_FDS=1, (command line) VANTOREL_PRE unset (default) "
                                  "VANTOREL_POST unset (default) VANTOREL_FORCE_WRITE unset (default) "
                                  "ASAN_OPTIONS=verify_asan_link_order=0 (for AddressSanitizer programs)\n")
      << verbose;
  // A shell as COMMAND gets it: it holds whatever shells this machine has.
  verbose = run_probe(command, {"-v", "-d", "1", "sh", "-c", "true"}, options_with());
  EXPECT_EQ(verbose.exit_code, 0);
  // The list depends on the machine, so only its fixed surroundings are compared: that it begins
  // with an absolute path right after the variable before it, that it has /bin/sh, and how the
  // line ends.
  EXPECT_NE(verbose.pipes[2].find(" VANTOREL_FORCE_WRITE unset (default) VANTOREL_SHELLS=/"), std::string::npos)
      << verbose;
  EXPECT_NE(verbose.pipes[2].find("/bin/sh,"), std::string::npos) << verbose;
  EXPECT_TRUE(verbose.pipes[2].ends_with(
      " (every shell of this system) ASAN_OPTIONS=verify_asan_link_order=0 (for AddressSanitizer programs)\n"))
      << verbose;
  probe_result help = run_probe(command, {"--help"}, options_with());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.pipes[1].starts_with("Usage: vantorel [OPTIONS] [--] COMMAND [ARG...]\n")) << help;
  EXPECT_EQ(help.pipes[2], "");
  probe_result version = run_probe(command, {"--version"}, options_with());
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.pipes[1], "vantorel " VANTOREL_PROJECT_VERSION "\n");
}

TEST(run, library_found_relative_to_a_moved_installed_tree) {
  temp_dir t;
  // A path relative to the prefix, which lets the test rebuild the installed layout under any
  // directory: <prefix>/bin/vantorel beside <prefix>/<pkglib>/libvantorel.so.0.
  const std::string pkglib = VANTOREL_INSTALL_PKGLIBDIR;
  t.mkdir("prefix/bin");
  t.mkdir("prefix/" + pkglib);
  std::filesystem::copy_file(command, t / "prefix/bin/vantorel");
  std::filesystem::copy_file(library_path(), t / ("prefix/" + pkglib + "/libvantorel.so.0"));
  // The order counts. The first round checks the tree where it was made; the second moves it and
  // looks again, which fails if the command relies on a fixed path and not on its own location.
  for (const std::string &prefix : {std::string("prefix"), std::string("moved/elsewhere")}) {
    if (prefix != "prefix") {
      t.mkdir("moved");
      std::filesystem::rename(t / "prefix", t / prefix);
    }
    probe_result out = run_probe(t / (prefix + "/bin/vantorel"), {"--print-env"}, options_with());
    EXPECT_EQ(out.exit_code, 0) << out;
    EXPECT_NE(out.pipes[1].find("export LD_PRELOAD='" + t.path() + "/" + prefix + "/" + pkglib +
                                "/libvantorel.so.0'\n"),
              std::string::npos)
        << out;
  }
  // The loop has left the tree in moved/elsewhere. With the library gone from there, the command
  // must stop with 125 and not run COMMAND unmarked.
  std::filesystem::remove(t / ("moved/elsewhere/" + pkglib + "/libvantorel.so.0"));
  probe_result missing = run_probe(t / "moved/elsewhere/bin/vantorel", {"true"}, options_with());
  EXPECT_EQ(missing.exit_code, 125) << missing;
  EXPECT_TRUE(missing.pipes[2].starts_with("vantorel: library not found: neither ")) << missing;
}

TEST(run, configuration_file_settings_and_where_they_came_from) {
  temp_dir t;
  t.mkdir("vantorel");
  std::string file = t.write("vantorel/config", "# mine\n--fds=1,2\n--style bold\n--ignore=probe_echo_o0\n");
  const std::string real_echo = std::filesystem::canonical(probe_path("echo", "o0"));
  // Found through XDG_CONFIG_HOME (options_with's VANTOREL_CONFIG taken
  // out); the command line's --fds wins.
  probe_options opt = options_with();
  // Removes the entry by its exact text, so it must match what options_with puts in. If the two
  // drift apart, VANTOREL_CONFIG stays set and the file under XDG_CONFIG_HOME is not what gets
  // tested.
  opt.env.erase(std::remove(opt.env.begin(), opt.env.end(), "VANTOREL_CONFIG="), opt.env.end());
  opt.env.push_back("XDG_CONFIG_HOME=" + t.path());
  // The file asks for 1,2 and the command line for 2. The expected "2," shows that the command
  // line replaces the list and does not add to it, while style and ignore still come from the
  // file.
  probe_result out = run_env_dump({"-d", "2"}, opt);
  EXPECT_EQ(out.report, report_of(command_preload, "2,", "\033[1m", "unset", "unset", real_echo)) << out;

  probe_result verbose = run_probe(command, {"-v", "-d", "2", "true"}, opt);
  EXPECT_EQ(verbose.exit_code, 0) << verbose;
  EXPECT_NE(verbose.pipes[2].find("vantorel: configuration file: " + file + "\n"), std::string::npos) << verbose;
  for (const std::string &part : std::vector<std::string>{"VANTOREL_FDS=2, (command line)", "VANTOREL_PRE=\\e[1m (" + file + ":3)",
                                  "VANTOREL_FORCE_WRITE unset (default)",
                                  "VANTOREL_IGNORED_BINARIES=" + real_echo + " (" + file + ":4)"})
    EXPECT_NE(verbose.pipes[2].find(part), std::string::npos) << part << verbose;

  // No -d this time, so the file's own --fds=1,2 shows through, with its place as a shell comment
  // behind the export.
  probe_result printed = run_probe(command, {"--print-env"}, opt);
  EXPECT_EQ(printed.exit_code, 0) << printed;
  EXPECT_NE(printed.pipes[1].find("export VANTOREL_FDS='1,2,'  # " + file + ":2\n"), std::string::npos) << printed;
  EXPECT_NE(printed.pipes[1].find("unset VANTOREL_FORCE_WRITE  # default\n"), std::string::npos) << printed;

  // VANTOREL_CONFIG names another file; a bad line is an error with its place.
  std::string bad = t.write("bad", "--fds=1\n\n--frobnicate\n");
  probe_result failed = run_probe(command, {"true"}, options_with({"VANTOREL_CONFIG=" + bad}));
  EXPECT_EQ(failed.exit_code, 125) << failed;
  EXPECT_EQ(failed.pipes[2], "vantorel: " + bad + ":3: unknown option '--frobnicate'\n") << failed;
  // A configuration file named outright has to exist; a missing one is an error with 125, not a
  // silent return to the defaults.
  probe_result missing = run_probe(command, {"true"}, options_with({"VANTOREL_CONFIG=" + t / "none"}));
  EXPECT_EQ(missing.exit_code, 125) << missing;
  // --help works whatever the file holds.
  EXPECT_EQ(run_probe(command, {"--help"}, options_with({"VANTOREL_CONFIG=" + bad})).exit_code, 0);
}

TEST(run, one_warning_line_when_command_will_not_be_marked) {
  const std::string fixtures = VANTOREL_CLI_FIXTURE_DIR;
  struct row {
    std::vector<std::string> args;
    channel err;
    std::string warning;  // the start of the one line on the terminal; empty: none
  };
  // The first two rows differ only in --supervise=never: a static program has no dynamic linker to
  // load the library, and supervision is what spares it the warning. The rest cover the reasons to
  // stay silent: no terminal, -q, a program that will be marked, and --color=never.
  const row rows[] = {
      {{"--supervise=never", fixtures + "/fixture_static"}, channel::terminal,
       "vantorel: warning: " + fixtures + "/fixture_static will not be marked: " + fixtures +
           "/fixture_static is statically linked"},
      {{fixtures + "/fixture_static"}, channel::terminal, ""},  // supervised
      {{"-i", fixtures + "/fixture_dynamic", fixtures + "/fixture_dynamic"}, channel::terminal,
       "vantorel: warning: " + fixtures + "/fixture_dynamic will not be marked: " + fixtures +
           "/fixture_dynamic is on the ignore list"},
      {{"--color=always", fixtures + "/fixture_static"}, channel::pipe, ""},  // not a terminal
      {{"-q", "--supervise=never", fixtures + "/fixture_static"}, channel::terminal, ""},  // silenced
      {{fixtures + "/fixture_static"}, channel::pipe, ""},               // not a terminal
      {{fixtures + "/fixture_dynamic"}, channel::terminal, ""},          // marked
      {{"--color=never", fixtures + "/fixture_static"}, channel::terminal, ""},  // asked for
  };
  for (const row &r : rows) {
    probe_options opt = options_with();
    opt.fds = {{1, channel::pipe}, {2, r.err}};
    probe_result out = run_probe(command, r.args, opt);
    // The harness keeps terminal and pipe output apart, so the text is taken from whichever
    // channel this row gave descriptor 2.
    std::string err = r.err == channel::terminal ? out.terminal : out.pipes[2];
    std::string label = ::testing::PrintToString(r.args);
    if (r.warning.empty()) {
      EXPECT_EQ(err.find("warning"), std::string::npos) << label << out;
      continue;
    }
    EXPECT_TRUE(err.starts_with(r.warning)) << label << out;
    // One line, then COMMAND runs as usual.
    std::size_t newline = err.find('\n');
    // Must stop the test here: with newline at npos the search for a second warning would start
    // past the end, find nothing and pass without checking anything.
    ASSERT_NE(newline, std::string::npos) << label << out;
    EXPECT_EQ(err.find("warning", newline), std::string::npos) << label << out;
    EXPECT_NE(err.find("hello from the fixture", newline), std::string::npos) << label << out;
  }
}

TEST(run, library_must_be_a_shared_library_for_this_machine) {
  temp_dir t;
  std::string text = t.write("text.so", "not a library\n");
  // 52 bytes is the size of a 32-bit ELF header, so the file is a header and nothing more, enough
  // for a check that reads the type and machine.
  std::string i386(52, '\0');
  // Bytes 16 and 18 are the low halves of the little-endian 16-bit type and machine fields. Both
  // values fit in one byte, so the zero already in the high half is right.
  i386[0] = 0x7f, i386[1] = 'E', i386[2] = 'L', i386[3] = 'F', i386[EI_CLASS] = ELFCLASS32,
  i386[EI_DATA] = ELFDATA2LSB, i386[16] = ET_DYN, i386[18] = EM_386;
  std::string lib32 = t.write("lib32.so", i386);
  const std::string fixtures = VANTOREL_CLI_FIXTURE_DIR;
  struct row {
    std::string library;
    std::string why;  // the end of the one line
  };
  // Each file fails for a different reason, and the message must name that one. lib32.so claims to
  // be a shared object, so only its class and machine can give it away.
  const row rows[] = {
      {text, "not an ELF file"},
      {lib32, "it is built for 32-bit i386"},
      {fixtures + "/fixture_static", "it is an executable, not a shared library"},
      // A position-independent program is ET_DYN too, but the dynamic
      // linker refuses to preload it.
      {fixtures + "/fixture_dynamic", "it is a program (position-independent), not a shared library"},
  };
  for (const row &r : rows) {
    probe_result out = run_probe(command, {"true"}, options_with({"VANTOREL_LIBRARY=" + r.library}));
    EXPECT_EQ(out.exit_code, 125) << r.library << out;
    EXPECT_EQ(out.pipes[2], "vantorel: VANTOREL_LIBRARY=" + r.library +
                                " is not a shared library for x86-64 that LD_PRELOAD can load: " + r.why + "\n")
        << out;
  }
  // The control: a real library given through the same variable is accepted, so the refusals above
  // are not about the variable itself.
  probe_result good = run_probe(command, {"true"}, options_with({"VANTOREL_LIBRARY=" + library_path()}));
  EXPECT_EQ(good.exit_code, 0) << good;
}

TEST(run, a_750_byte_path_can_be_ignored) {
  temp_dir t;
  std::string relative;
  // Grows the path in 60-character folders, as a single name may not be that long. With a
  // 20-character t.path() the sum runs 80, 141 and so on to 690 and stops at 751; the slash before
  // the folders and "/echo" then make 757.
  while (t.path().size() + relative.size() < 745)
    relative += (relative.empty() ? "" : "/") + std::string(60, 'd');
  std::string program = t.mkdir(relative) + "/echo";
  std::filesystem::copy_file(probe_path("echo", "o0"), program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ASSERT_GE(program.size(), 750u);
  probe_options opt = options_with();
  opt.fds = {{2, channel::terminal}};
  probe_result ignored = run_probe(command, {"-q", "-i", program, program, "LONG"}, opt);
  EXPECT_EQ(ignored.terminal, "LONG") << ignored;
  // The control: unignored, the program at the same long path is marked, so its length alone does
  // not keep it from being marked.
  probe_result marked_run = run_probe(command, {program, "LONG"}, opt);
  EXPECT_EQ(marked_run.terminal, marked("LONG")) << marked_run;
}

}  // namespace
