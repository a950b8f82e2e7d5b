// vantorel --check run end to end: the verdict for each kind of program, on
// a terminal or a pipe, and its exit status (0 marked, 1 not, 2 partly,
// 3 depending on what a script runs, 125 usage); each what-to-do line that
// is a command is run as printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <elf.h>
#include <unistd.h>

#include "harness.hpp"
#include "temp_dir.hpp"

namespace {

const std::string command = VANTOREL_COMMAND_PATH;

// Gives an absolute or relative path just as the build macro holds it, so fixture("static") ends
// in /fixture_static. Most rows name their program this way; a row that gives a bare name such as
// fixture_dynamic leaves the search to PATH.
std::string fixture(const std::string &name) {
  return std::string(VANTOREL_CLI_FIXTURE_DIR) + "/fixture_" + name;
}

// One row of the table. The label is more than a title: it becomes the test name, so it must be
// unique and made of letters, digits and underscores, and says_why compares it with a few fixed
// names to add environment settings. Renaming such a row silently drops its setting.
struct check_case {
  std::string label;
  std::vector<std::string> args;  // after --check
  // Descriptor 1 is a pipe in each row, since the verdict is read from there; this is the one that
  // varies.
  channel stderr_channel;          // what descriptor 2 of vantorel is
  int exit_code;
  std::string says;                // part of the verdict on standard output
  // What the what-to-do line, run as printed by sh in the same place, writes
  // on descriptor `remedy_fd` (empty: that it succeeds); none when the line
  // is words, not a command.
  std::optional<std::string> remedy_gives = std::nullopt;
  // Used just when remedy_gives is set. The stdout_chosen row sets it to 1, because its command
  // asks for marks on descriptor 1 instead of standard error.
  int remedy_fd = 2;
};

// The what-to-do line of a verdict, empty when there is none.
std::string what_to_do(const std::string &verdict) {
  // The search includes the newline before the two spaces, so the words are found at the start of
  // a line and not in the middle of a sentence.
  std::size_t at = verdict.find("\n  what to do: ");
  if (at == std::string::npos)
    return {};
  // 15 is the length of the searched text: the newline, two spaces and the 12 characters of "what
  // to do: ". The two must change together. If no newline follows, the length passed to substr is
  // huge and gets cut at the end of the verdict.
  at += 15;
  return verdict.substr(at, verdict.find('\n', at) - at);
}

// GoogleTest finds this by the type of its argument, so it has to stay in the namespace of
// check_case. Without it, a failing row would be shown as raw bytes.
void PrintTo(const check_case &c, std::ostream *out) { *out << c.label; }

class check_verdict : public ::testing::TestWithParam<check_case> {};

// Works in three steps: placeholders in the row's arguments become files in a temporary directory,
// vantorel --check is run and its status and text compared, then the what-to-do line is run by sh
// under the same options. The last step ties the advice to what really happens.
TEST_P(check_verdict, says_why) {
  const check_case &c = GetParam();
  temp_dir t;
  // Files made for the cases that need one: %NAME% in an argument.
  std::vector<std::string> args = {"--check"};
  // Set while the arguments are replaced, but used after the loop, where the environment is put
  // together.
  bool without_i386 = false;
  // Taken by value, since the placeholder is overwritten with the path of the file made for it
  // while the row itself is const. Arguments that are no placeholder pass through unchanged.
  for (std::string a : c.args) {
    // The first line of this script has env look up fixture_static by name, which works because
    // the PATH set below starts with the fixture directory.
    if (a == "%script%")
      a = t.write("script", "#!/usr/bin/env fixture_static\n", 0755);
    else if (a == "%sh-script%")
      a = t.write("sh-script", "#!/bin/sh\necho hi >&2\n", 0755);
    else if (a == "%aarch64%") {
      // 64 bytes is the size of a 64-bit ELF header, and this file is nothing more: no segments,
      // no code. It is enough for --check to name the architecture, and the row has no remedy that
      // would try to run it.
      std::string h(64, '\0');
      h[0] = 0x7f, h[1] = 'E', h[2] = 'L', h[3] = 'F', h[EI_CLASS] = ELFCLASS64, h[EI_DATA] = ELFDATA2LSB;
      // Bytes 18 and 19 hold the machine number, low byte first as ELFDATA2LSB says. EM_AARCH64 is
      // 183, which fits the low byte, so byte 19 stays zero.
      h[18] = EM_AARCH64;
      a = t.write("aarch64", h, 0755);
    } else if (a == "%i386-dynamic%" || a == "%i386-static%" || a == "%i386-without-build%") {
      // Three placeholders share two programs: %i386-without-build% uses the same dynamic program
      // as %i386-dynamic%, and differs by the environment set for its label.
      std::string name = a == "%i386-static%" ? "static_i386" : "dynamic_i386";
      if (!std::filesystem::exists(fixture(name)))
        VANTOREL_SKIP_MISSING("gcc-multilib g++-multilib (the i386 build is made when they are there)");
      a = fixture(name);
      // The 64-bit build named by its path: no i386 build in the preload.
      if (c.label == "i386_without_its_build")
        without_i386 = true;
    } else if (a == "%env-python3%") {
      if (::access("/usr/bin/python3", X_OK) != 0)
        VANTOREL_SKIP_MISSING("python3");
      a = t.write("tool.py", "#!/usr/bin/env python3\nimport sys\nprint('x', file=sys.stderr)\n", 0755);
    } else if (a == "%shim%") {
      // As pyenv's: the shim execs the manager by its path; the manager picks
      // the program at run time.
      t.write("manager", "#!/bin/bash\ncase \"$1\" in\n-v) exec manager---version ;;\n"
                         "*) command_path=$(command -v \"manager-$1\")\n   exec \"$command_path\" \"$@\" ;;\nesac\n",
              0755);
      a = t.write("python3", "#!/usr/bin/env bash\nset -e\nprogram=\"${0##*/}\"\nexec \"" + t / "manager" +
                                 "\" exec \"$program\" \"$@\"\n", 0755);
    } else if (a == "%not-executable%") {
      // Mode 0644 has no execute bit for anyone, so the answer is the same for root, who may
      // otherwise execute a file as soon as one such bit is set.
      a = t.write("not-executable", "#!/bin/sh\necho hi >&2\n", 0644);
    } else if (a == "%wrapper%" || a == "%go-wrapper%") {
      // Ends by handing over to a program only supervision reaches: static
      // C, or Go.
      std::string target = fixture(a == "%wrapper%" ? "static_writer" : "go_writer");
      // The Go writer may be absent from the fixture directory; its row is then skipped rather
      // than failed.
      if (!std::filesystem::exists(target))
        VANTOREL_SKIP_MISSING("golang-go");
      a = t.write("wrapper", "#!/bin/sh\necho from-wrapper >&2\nexec " + target + " lines 1 0 \"$@\"\n", 0755);
    } else if (a == "%setuid%") {
      // Changing the owner of a file takes root, and a set-user-ID copy still owned by the user
      // running the test would not change identity when started.
      if (::getuid() != 0)
        VANTOREL_SKIP_UNAVAILABLE("root, to give a copy to another user");
      a = t.copy(fixture("dynamic"), "setuid", 0755);
      ASSERT_EQ(::chown(a.c_str(), 65534, 65534), 0);
      // Must come after chown, which clears the set-user-ID bit of an executable on Linux. In the
      // other order the file would be an ordinary program and the row would get another verdict.
      ASSERT_EQ(::chmod(a.c_str(), 04755), 0);
    }
    // Keeps the order of the row, so options such as --exec stay ahead of the command they apply
    // to.
    args.push_back(a);
  }
  probe_options opt;
  opt.preload = false;
  // The same environment serves the check and, further down, the remedy. PATH lets rows name
  // fixtures without a directory, as stdout_chosen does with fixture_both.
  opt.env = {"PATH=" + std::string(VANTOREL_CLI_FIXTURE_DIR) + ":/usr/bin:/bin", "VANTOREL_CONFIG="};
  if (c.label == "no_color")
    opt.env.push_back("NO_COLOR=1");
  if (c.label == "asan_link_order_asked")
    opt.env.push_back("ASAN_OPTIONS=verify_asan_link_order=1");
  // Naming one library file replaces the $LIB form that would let the dynamic linker choose a
  // build by word size, so the 32-bit program is left with a 64-bit library.
  if (without_i386)
    opt.env.push_back("VANTOREL_LIBRARY=" + library_path());
  opt.fds = {{1, channel::pipe}, {2, c.stderr_channel}};
  probe_result r = run_probe(command, args, opt);
  EXPECT_EQ(r.exit_code, c.exit_code) << r;
  EXPECT_NE(r.pipes[1].find(c.says), std::string::npos) << r;
  // A verdict of "not marked" has to come with advice. Status 2 and 3 are not held to this here; a
  // row with a remedy checks for the line below in any case.
  if (c.exit_code == 1)
    EXPECT_NE(r.pipes[1].find("\n  what to do: "), std::string::npos) << r;
  // The lines that follow keep a convention: advice in words ends with a full stop, a command does
  // not. A row without remedy_gives whose advice is a command fails, so a new command line cannot
  // go untested unnoticed.
  std::string line = what_to_do(r.pipes[1]);
  // Each command line given as what to do is run here.
  EXPECT_TRUE(c.remedy_gives || line.empty() || line.ends_with(".")) << "not run: " << line;
  if (!c.remedy_gives)
    return;
  ASSERT_FALSE(line.empty()) << r;
  EXPECT_FALSE(line.ends_with(".")) << "a command line, no sentence: " << line;
  // The options are reused as they are, so the cause of the verdict is still present: NO_COLOR
  // stays set, and a standard error that was a pipe is a pipe again. The command must overcome it
  // by its own arguments.
  probe_result ran = run_probe("/bin/sh", {"-c", line}, opt);
  EXPECT_EQ(ran.exit_code, 0) << line << "\n" << ran;
  // Output to a terminal is collected apart from the pipes. With remedy_fd 2 on a terminal the
  // text is in ran.terminal; in the not_a_terminal row it is in pipes[2], and for stdout_chosen in
  // pipes[1], although its standard error is a terminal.
  const std::string &out = c.remedy_fd == 2 && c.stderr_channel == channel::terminal ? ran.terminal
                                                                                       : ran.pipes[c.remedy_fd];
  EXPECT_NE(out.find(*c.remedy_gives), std::string::npos) << line << "\n" << ran;
}

const channel tty = channel::terminal;
// The underscore keeps the name apart from the function pipe, which unistd.h declares.
const channel pipe_ = channel::pipe;

// To read a row, take static_unsupervised: with --supervise=never the static fixture must give
// status 1 and a verdict containing that option, and its what-to-do line, run by sh, must put the
// marked greeting on the terminal. Rows that stop before the remedy rely on the field defaults, no
// remedy and descriptor 2. The function at the end turns labels into test names, so one row can be
// run by itself.
INSTANTIATE_TEST_SUITE_P(
    kinds, check_verdict,
    ::testing::Values(
        check_case{"dynamic", {fixture("dynamic")}, tty, 0, "would be marked"},
        check_case{"real_program_by_name", {"ls"}, tty, 0, "ls: would be marked: /usr/bin/ls is dynamically linked"},
        check_case{"static", {fixture("static")}, tty, 0, "would be marked, supervised: "},
        check_case{"static_unsupervised", {"--supervise=never", fixture("static")}, tty, 1, "--supervise=never",
                   marked("hello from the fixture\n")},
        check_case{"go_supervised", {fixture("go_like")}, tty, 0, "would be marked, supervised: "},
        check_case{"go_marks_with_c_code", {"--supervise=never", fixture("go_like")}, tty, 2, "partly marked: ",
                   marked("go-like\n")},
        check_case{"no_libc", {fixture("no_libc")}, tty, 1, "not linked against libc.so.6"},
        // vantorel gives AddressSanitizer programs the option they need.
        check_case{"asan", {fixture("asan")}, tty, 0, "would be marked"},
        check_case{"asan_link_order_asked", {fixture("asan")}, tty, 1, "AddressSanitizer",
                   marked("hello from the fixture\n")},
        check_case{"writev_only", {fixture("writev_only")}, tty, 1, "writev, dprintf"},
        check_case{"stdio_and_dprintf", {fixture("mixed_output")}, tty, 2, "not marked: what it writes with dprintf"},
        check_case{"setuid", {"%setuid%"}, tty, 1, "set-user-ID"},
        check_case{"script_via_env", {"%script%"}, tty, 0, "through env"},
        // What a script hands over to, the waiting vantorel's tree supervises;
        // under --exec nothing does.
        check_case{"wrapper_handing_over", {"%wrapper%"}, tty, 0,
                   "the library in the program that starts it hands it to vantorel"},
        check_case{"go_wrapper_handing_over", {"%go-wrapper%"}, tty, 0, "is a Go program"},
        check_case{"wrapper_handing_over_exec", {"--exec", "%wrapper%"}, tty, 2,
                   "with --exec no vantorel stays above it", marked("err 0 write\n")},
        check_case{"go_wrapper_handing_over_exec", {"--exec", "%go-wrapper%"}, tty, 2, "is a Go program",
                   marked("err 0\n")},
        check_case{"not_executable", {"%not-executable%"}, tty, 1, "is not executable", ""},
        check_case{"sh_script", {"%sh-script%"}, tty, 0, "is run by /bin/sh"},
        check_case{"env_python3_script", {"%env-python3%"}, tty, 0, "is run by python3 (/usr/bin/python3, through env)"},
        check_case{"version_manager_shim", {"%shim%"}, tty, 3,
                   "depends on what the script runs: the script "},
        check_case{"foreign", {"%aarch64%"}, tty, 1, "another architecture (AArch64)"},
        // The build tree holds the i386 build: the command names it through $LIB.
        check_case{"i386_dynamic", {"%i386-dynamic%"}, tty, 0, "would be marked"},
        check_case{"i386_without_its_build", {"%i386-without-build%"}, tty, 1, "32-bit program (i386)"},
        check_case{"i386_static", {"%i386-static%"}, tty, 0, "statically linked i386 program"},
        check_case{"ignored", {"-i", "fixture_dynamic", fixture("dynamic")}, tty, 1, "ignore list",
                   marked("hello from the fixture\n")},
        check_case{"color_never", {"--color=never", fixture("dynamic")}, tty, 1, "switched off: --color=never",
                   marked("hello from the fixture\n")},
        check_case{"not_a_terminal", {fixture("dynamic")}, pipe_, 1, "descriptor 2 is not a terminal now",
                   marked("hello from the fixture\n")},
        check_case{"not_a_terminal_forced", {"--color=always", fixture("dynamic")}, pipe_, 0, "would be marked"},
        check_case{"stdout_chosen", {"-d", "1", "fixture_both", "lines", "1", "0"}, tty, 1,
                   "descriptor 1 is not a terminal", marked("out 0\n"), 1},
        check_case{"not_found", {"no-such-program-x"}, tty, 1, "not found along PATH"},
        check_case{"builtin_echo", {"echo"}, tty, 0, "\n  note: typed in a shell, echo is the shell's own builtin"},
        check_case{"no_color", {"-s", "red", fixture("dynamic")}, tty, 1, "NO_COLOR is set",
                   marked("hello from the fixture\n")},
        check_case{"usage", {}, tty, 125, ""},
        check_case{"bad_option", {"--fds", "x", "ls"}, tty, 125, ""}),
    [](const auto &info) { return info.param.label; });

// The configuration file holds options as they would be typed, with # starting a comment line. The
// file's --supervise=never gives status 1 for a program that the static row finds marked; adding
// --supervise=auto to the command brings back status 0 with the same file still in place.
TEST(check_configuration, supervise_never_in_the_file_keeps_a_static_program_unsupervised) {
  temp_dir t;
  probe_options opt;
  opt.preload = false;
  opt.env = {"PATH=/usr/bin:/bin", "VANTOREL_CONFIG=" + t.write("config", "# no supervisor\n--supervise=never\n")};
  opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
  probe_result r = run_probe(command, {"--check", fixture("static")}, opt);
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_NE(r.pipes[1].find("not marked: " + fixture("static") + " is statically linked"), std::string::npos) << r;
  EXPECT_NE(r.pipes[1].find("--supervise=never keeps vantorel from watching its writes"), std::string::npos) << r;
  // The command line wins over the file.
  probe_result over = run_probe(command, {"--check", "--supervise=auto", fixture("static")}, opt);
  EXPECT_EQ(over.exit_code, 0) << over;
  EXPECT_NE(over.pipes[1].find("would be marked, supervised: "), std::string::npos) << over;
}

// A library that cannot be found is an answer about the program, not a usage error: status 1 on
// standard output, with the setting that led to the missing path, instead of 125.
TEST(check_library, missing_library_is_the_verdict) {
  probe_options opt;
  opt.preload = false;
  opt.env = {"VANTOREL_LIBRARY=/nonexistent/libvantorel.so.0"};
  opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
  probe_result r = run_probe(command, {"--check", "ls"}, opt);
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_NE(r.pipes[1].find("library not found: VANTOREL_LIBRARY=/nonexistent/libvantorel.so.0"), std::string::npos)
      << r;
}

TEST(check_usage, an_error_is_one_line_on_stderr) {
  probe_options opt;
  opt.preload = false;
  // Standard error is a pipe here so that the message can be read from pipes[2] and compared
  // whole. Standard output must stay empty, so a caller reading verdicts there never takes an
  // error for one.
  opt.fds = {{1, channel::pipe}, {2, channel::pipe}};
  probe_result r = run_probe(command, {"--check"}, opt);
  EXPECT_EQ(r.exit_code, 125);
  EXPECT_EQ(r.pipes[2], "vantorel: --check needs a command to look at\nTry 'vantorel --help' for more information.\n")
      << r;
  EXPECT_EQ(r.pipes[1], "");
}

// Go programs built here: the verdict, and what really happens on a terminal.
class go_programs : public ::testing::Test {
 protected:
  // Runs once before the tests of the suite, which share the two programs built here. Without Go
  // it returns early, leaving dir null and built false; SetUp makes the same test and skips before
  // a test body could use dir.
  static void SetUpTestSuite() {
    if (::access("/usr/bin/go", X_OK) != 0)
      return;
    dir = new temp_dir;
    std::string main_go = dir->write("main.go",
                                     "package main\nimport (\"fmt\"; \"os\")\n"
                                     "func main() { fmt.Fprintln(os.Stderr, \"from Go\") }\n");
    // The second program writes first from C through stdio, then from Go. The tests compare the
    // terminal text in that order, and the flush in say() leaves nothing of the C line behind for
    // later.
    dir->mkdir("cgo");
    dir->write("cgo/main.go",
               "package main\n\n/*\n#include <stdio.h>\n"
               "static void say(void) { fputs(\"from C\\n\", stderr); fflush(stderr); }\n*/\n"
               "import \"C\"\nimport (\"fmt\"; \"os\")\n\n"
               "func main() { C.say(); fmt.Fprintln(os.Stderr, \"from Go\") }\n");
    auto build = [&](const std::string &cgo, const std::string &out, const std::string &what) {
      // Starts as a failure, so a build that never reports a status does not count as done.
      int status = -1;
      // env -i empties the environment, so Go settings of the user running the tests cannot change
      // the build. GO111MODULE=off lets go build take a single source file with no go.mod beside
      // it. CGO_ENABLED decides the kind of program: 0 for the static one, 1 for the one with C
      // code.
      capture_output({"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + dir->path(),
                      "GOCACHE=" VANTOREL_CLI_GO_CACHE, "GOPATH=" + dir->path() + "/gopath", "GO111MODULE=off",
                      "CGO_ENABLED=" + cgo, "/usr/bin/go", "build", "-o", dir->path() + "/" + out, what},
                     &status);
      return status == 0;
    };
    // The second build is not tried when the first fails, and either failure makes both tests of
    // the suite fail in SetUp.
    built = build("0", "static_go", main_go) && build("1", "cgo_go", dir->path() + "/cgo/main.go");
  }
  static void TearDownTestSuite() {
    // Also runs when Go is absent; deleting a null pointer does nothing.
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    if (::access("/usr/bin/go", X_OK) != 0)
      VANTOREL_SKIP_MISSING("golang-go");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a program
    // that was not built.
    ASSERT_TRUE(built) << "go build failed";
  }
  // `vantorel ARGS` (or `program ARGS`) with standard error `err`.
  static probe_result run(const std::vector<std::string> &args, channel err = channel::terminal,
                          const std::string &program = command) {
    probe_options opt;
    opt.preload = false;
    opt.env = {"PATH=/usr/bin:/bin", "VANTOREL_CONFIG="};
    opt.fds = {{1, channel::pipe}, {2, err}};
    return run_probe(program, args, opt);
  }
  static inline temp_dir *dir = nullptr;
  static inline bool built = false;
};

// Each verdict is paired with a real run. Supervised: status 0, and the terminal shows the marked
// line. With --supervise=never: status 1, and the line arrives bare. The terminal text is compared
// whole, so an extra message or a stray marker fails the test too.
TEST_F(go_programs, static_go_is_marked_supervised_and_else_not_at_all) {
  std::string program = dir->path() + "/static_go";
  probe_result verdict = run({"--check", program});
  EXPECT_EQ(verdict.exit_code, 0) << verdict;
  EXPECT_NE(verdict.pipes[1].find(": would be marked, supervised: " + program + " is a Go program"),
            std::string::npos)
      << verdict;
  probe_result ran = run({"-q", program});
  EXPECT_EQ(ran.terminal, marked("from Go\n")) << ran;

  probe_result unsupervised = run({"--check", "--supervise=never", program});
  EXPECT_EQ(unsupervised.exit_code, 1) << unsupervised;
  // What to do, run as printed: supervised again.
  probe_result remedy = run({"-c", what_to_do(unsupervised.pipes[1])}, channel::terminal, "/bin/sh");
  EXPECT_EQ(remedy.terminal, marked("from Go\n")) << remedy;
  EXPECT_NE(unsupervised.pipes[1].find(": not marked: " + program + " is a Go program"), std::string::npos)
      << unsupervised;
  // Not "use a dynamically linked build": that would not help either.
  EXPECT_EQ(unsupervised.pipes[1].find("dynamically linked build"), std::string::npos) << unsupervised;
  probe_result plain = run({"-q", "--supervise=never", program});
  EXPECT_EQ(plain.terminal, "from Go\n") << plain;
}

// The C half writes through libc, where the preloaded library can step in; the Go half makes its
// system calls directly and passes it by. Supervision catches both. With --supervise=never the
// verdict is therefore status 2, and the run shows a marked "from C" followed by a bare "from Go".
TEST_F(go_programs, cgo_is_marked_supervised_and_else_partly) {
  std::string program = dir->path() + "/cgo_go";
  probe_result verdict = run({"--check", program});
  EXPECT_EQ(verdict.exit_code, 0) << verdict;
  EXPECT_NE(verdict.pipes[1].find(": would be marked, supervised: "), std::string::npos) << verdict;
  probe_result ran = run({program});
  EXPECT_EQ(ran.exit_code, 0) << ran;
  EXPECT_EQ(ran.terminal, marked("from C\n") + marked("from Go\n")) << ran;

  probe_result partly = run({"--check", "--supervise=never", program});
  EXPECT_EQ(partly.exit_code, 2) << partly;
  probe_result remedy = run({"-c", what_to_do(partly.pipes[1])}, channel::terminal, "/bin/sh");
  EXPECT_EQ(remedy.terminal, marked("from C\n") + marked("from Go\n")) << remedy;
  EXPECT_NE(partly.pipes[1].find(": would be partly marked: "), std::string::npos) << partly;
  EXPECT_NE(partly.pipes[1].find("\n  not marked: what its Go code writes"), std::string::npos) << partly;
  probe_result preloaded = run({"--supervise=never", program});
  EXPECT_EQ(preloaded.exit_code, 0) << preloaded;
  EXPECT_EQ(preloaded.terminal, marked("from C\n") + "from Go\n") << preloaded;
}

// Runs the program that the stdio_and_dprintf row only judges. That row expects status 2 and names
// dprintf as the unmarked part; here the terminal must show just that split, with the stdio line
// marked and the dprintf line bare.
TEST(check_partly, what_is_said_to_be_marked_is_and_the_rest_is_not) {
  probe_options opt;
  opt.preload = false;
  opt.env = {"PATH=/usr/bin:/bin", "VANTOREL_CONFIG="};
  opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
  probe_result r = run_probe(command, {fixture("mixed_output")}, opt);
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.terminal, marked("stdio\n") + "dprintf\n") << r;
}

// sudo and su clean the environment of what they run: vantorel run under
// them, as the what-to-do line has it, marks it.
TEST(check_privileged, the_command_under_sudo_and_su_runs_as_printed) {
  if (::getuid() != 0)
    VANTOREL_SKIP_UNAVAILABLE("root, for whom sudo and su ask no password");
  struct row {
    std::string runner;
    std::vector<std::string> args;
    // The complete what-to-do line, compared for equality. It carries the full path of vantorel,
    // so it does not depend on the PATH that the runner sets up.
    std::string remedy_starts;
  };
  // The two runners take a command differently. sudo gets it as separate arguments, so vantorel
  // goes in front of ls; su takes one string after -c, so vantorel has to go inside the quotes,
  // where the shell started by su will run it.
  const row rows[] = {
      {"sudo", {"ls", "/nonexistent-s"}, "sudo " + command + " ls /nonexistent-s"},
      {"su", {"-c", "ls /nonexistent-s"}, "su -c '" + command + " ls /nonexistent-s'"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.runner);
    if (find_tool(r.runner).empty()) {
      if (r.runner == "su")
        VANTOREL_SKIP_MISSING("util-linux");
      VANTOREL_SKIP_MISSING("sudo");
    }
    probe_options opt;
    opt.preload = false;
    opt.env = {"PATH=/usr/bin:/bin", "VANTOREL_CONFIG="};
    opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
    // With -n, sudo fails instead of asking for a password, which on the terminal given to the
    // test would wait for an answer nobody types.
    if (r.runner == "sudo" && run_probe("/usr/bin/sudo", {"-n", "true"}, opt).exit_code != 0)
      VANTOREL_SKIP_UNAVAILABLE("sudo -n true: sudo asks root for a password here");
    std::vector<std::string> args = {"--check", r.runner};
    args.insert(args.end(), r.args.begin(), r.args.end());
    probe_result verdict = run_probe(command, args, opt);
    EXPECT_EQ(verdict.exit_code, 1) << verdict;
    EXPECT_NE(verdict.pipes[1].find("vantorel " + r.runner + " "), std::string::npos) << verdict;
    EXPECT_NE(verdict.pipes[1].find("cleaned environment"), std::string::npos) << verdict;
    std::string line = what_to_do(verdict.pipes[1]);
    EXPECT_EQ(line, r.remedy_starts) << verdict;
    probe_result ran = run_probe("/bin/sh", {"-c", line}, opt);
    // The opening marker must stand directly before the message of ls, which shows that the marks
    // come from the program run under the changed identity. The text is cut before the reason that
    // ls adds.
    EXPECT_NE(ran.terminal.find(std::string(default_pre) + "ls: cannot access '/nonexistent-s'"), std::string::npos)
        << line << "\n" << ran;
  }
}

// -i gcc leaves gcc's diagnostics marked, since cc1 writes them: vantorel
// says so before it runs, and the command --check gives leaves them alone.
TEST(check_ignored_driver, gcc_diagnostics_come_from_cc1_and_the_remedy_leaves_them_alone) {
  VANTOREL_REQUIRE_TOOL("gcc");
  temp_dir t;
  // A source that compiles but has an unused variable: -Wall reports it while gcc still ends with
  // status 0, so the exit checks hold and there is a diagnostic to look for.
  std::string source = t.write("x.c", "int f(void) { int unused; return 0; }\n");
  probe_options opt;
  opt.preload = false;
  opt.env = {"PATH=/usr/bin:/bin", "VANTOREL_CONFIG="};
  opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
  const std::vector<std::string> compile = {"gcc", "-Wall", "-c", source, "-o", t / "x.o"};
  // The name gcc appears twice in the final arguments: first as the value of -i, then as the
  // command to run.
  std::vector<std::string> args = {"-i", "gcc"};
  args.insert(args.end(), compile.begin(), compile.end());
  probe_result ran = run_probe(command, args, opt);
  EXPECT_EQ(ran.exit_code, 0) << ran;
  EXPECT_NE(ran.terminal.find("vantorel: warning: gcc will be partly marked: "), std::string::npos) << ran;
  EXPECT_NE(ran.terminal.find("written by cc1"), std::string::npos) << ran;
  std::size_t warning = ran.terminal.find("warning: unused variable");
  ASSERT_NE(warning, std::string::npos) << ran;
  // Searches backwards from the warning, so it proves that a marker starts somewhere before it on
  // the terminal, not that it touches the text.
  EXPECT_NE(ran.terminal.rfind(std::string(default_pre), warning), std::string::npos) << "cc1 is marked: " << ran;

  // Put in front, because anything after the command name would be an argument of gcc.
  args.insert(args.begin(), "--check");
  probe_result verdict = run_probe(command, args, opt);
  EXPECT_EQ(verdict.exit_code, 2) << verdict;
  std::string line = what_to_do(verdict.pipes[1]);
  // The path of cc1 depends on the installed compiler, so the advice leaves it to a command
  // substitution. It works only when a shell reads the line, as sh does next.
  EXPECT_NE(line.find("-i \"$(gcc -print-prog-name=cc1)\""), std::string::npos) << verdict;
  probe_result alone = run_probe("/bin/sh", {"-c", line}, opt);
  EXPECT_EQ(alone.exit_code, 0) << line << "\n" << alone;
  EXPECT_NE(alone.terminal.find("warning: unused variable"), std::string::npos) << alone;
  // No marker anywhere in the output, while the warning is still there: the advice stops the
  // marking without silencing the compiler.
  EXPECT_EQ(alone.terminal.find(std::string(default_pre)), std::string::npos) << line << "\n" << alone;
}

}  // namespace
