// Real programs writing escape sequences and UTF-8 text to a marked
// terminal, many a byte at a time (the shells' printf and echo builtins,
// coreutils printf, tput): without the markers the bytes are those of the
// run without the library, no marker stands inside a sequence or a
// character, and none goes over the program's own colours (ls, grep) or its
// full screen (dialog, whose screen is then exactly as without the library).
#include "../terminal_tokens.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct program_case {
  const char *name;
  const char *tool;  // what the case needs, for its skip: "PACKAGE:PROGRAM"
  std::string shell;  // runs `script` with -c
  std::string script;
  const char *fds;  // VANTOREL_FDS
  bool some_marked;  // plain text the program does not colour: marked
  // The colours all come from the process that writes the text: none is
  // marked over. (The state is each process's own: a colour that tput, a
  // process of its own, sets is not known to the shell that writes next.)
  bool own_colours = true;
};

// Markers that no program here writes itself, so that taking them out
// leaves the program's own resets alone.
const std::string pre = "\033[31;91m", post = "\033[0;0m";

// The scratch directory holds files "a.txt", "b.sh", "bad.c" and a directory
// "dir".
const program_case cases[] = {
    {"bash printf and echo -e", "bash:/bin/bash", "/bin/bash",
     R"(printf '\033[1;31merror:\033[0m %s\n' "disk full" >&2
echo -e "\033[32mG\033[0m and \033[4munderlined\033[0m text" >&2
printf "Fehler: Datei \303\274bergr\303\266\303\237e \342\234\227\n" >&2
printf '\033]0;a title\007after the title\n' >&2)",
     "2,", true},
    {"dash printf and echo", "dash:/bin/dash", "/bin/dash",
     R"(printf '\033[1;31merror:\033[0m %s\n' "disk full" >&2
echo "\033[32mG\033[0m plain" >&2
printf "Fehler: \303\274ber \342\234\227\n" >&2)",
     "2,", true},
    {"zsh printf and echo -e", "zsh:/usr/bin/zsh", "/usr/bin/zsh",
     R"(printf '\033[1;31merror:\033[0m %s\n' "disk full" >&2
echo -e "\033[32mG\033[0m plain \342\234\227" >&2)",
     "2,", true},
    {"coreutils printf and echo", "coreutils:/usr/bin/printf", "/bin/bash",
     R"(/usr/bin/printf '\033[1mbold\033[0m \303\274 %s\n' plain >&2
/bin/echo -e '\033[35mmagenta\033[0m default' >&2)",
     "2,", true},
    {"tput", "ncurses-bin:tput", "/bin/bash",
     R"(tput setaf 2 >&2; echo green >&2; tput sgr0 >&2; tput civis >&2; tput cup 3 4 >&2; echo plain >&2
tput cnorm >&2; tput bold >&2; echo bold >&2; tput sgr0 >&2)",
     "2,", true, false},
    {"ls --color=always", "coreutils:ls", "/bin/bash", "ls --color=always -1 . dir /nonexistent", "1,2,", true},
    {"grep --color=always", "grep", "/bin/bash", "grep --color=always -n -e beta -e '^g' a.txt; grep -r --color=always gamma .",
     "1,2,", true},
    // cc1 writes gcc's diagnostics, its locations, "error:" and the caret
    // line in colours of their own and the message text plain.
    {"gcc's coloured diagnostics", "gcc", "/bin/bash", "gcc -fdiagnostics-color=always -c bad.c -o /dev/null", "2,",
     true},
};

class terminal_programs : public ::testing::TestWithParam<program_case> {};

probe_result run_case(const program_case &c, const scratch_dir &dir, bool preload) {
  probe_options opt;
  opt.preload = preload;
  opt.env = {std::string("VANTOREL_FDS=") + c.fds, "TERM=xterm", "LC_ALL=C.UTF-8", "LANG=C.UTF-8",
             "LS_COLORS=di=01;34:ex=01;32:*.txt=00;33", "VANTOREL_PRE=" + pre, "VANTOREL_POST=" + post};
  opt.fds = {{1, channel::terminal}, {2, channel::terminal}};
  return run_probe(c.shell, {"-c", "cd " + dir.path() + " && " + c.script}, opt);
}

TEST_P(terminal_programs, text_reads_as_without_the_library) {
  const program_case &c = GetParam();
  VANTOREL_REQUIRE_TOOL(c.tool, "bash:/bin/bash");
  scratch_dir dir("terminal_programs");
  probe_options setup;
  setup.preload = false;
  probe_result made = run_probe("/bin/bash", {"-c", "cd " + dir.path() +
                                                        " && printf 'alpha\\nbeta\\ngamma\\n' > a.txt && "
                                                        "printf 'true\\n' > b.sh && chmod +x b.sh && mkdir dir && "
                                                        "printf 'int f(void) { return x; }\\n' > bad.c && "
                                                        "touch dir/inner.txt"},
                                setup);
  ASSERT_EQ(made.exit_code, 0) << made;
  probe_result plain = run_case(c, dir, false);
  ASSERT_NE(plain.terminal.find('\033'), std::string::npos) << "the case writes no sequence" << plain;
  probe_result with = run_case(c, dir, true);
  EXPECT_EQ(with.exit_code, plain.exit_code) << with;
  EXPECT_EQ(unmarked(with.terminal, pre, post), plain.terminal) << with << "without:" << plain;
  EXPECT_EQ(terminal_tokens::marker_fault(with.terminal, pre, post, c.own_colours), "") << with;
  if (c.some_marked)
    EXPECT_GT(occurrences(with.terminal, pre), 0u) << with;
}

INSTANTIATE_TEST_SUITE_P(programs, terminal_programs, ::testing::ValuesIn(cases),
                         [](const auto &info) {
                           std::string name;
                           for (char ch : std::string(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// dialog draws on a copy of stderr (the usual `3>&1 1>&2 2>&3` of scripts)
// in the alternate screen: nothing is marked there, so its screen is byte
// for byte the one without the library.
TEST(terminal_programs_screen, dialog_on_a_copy_of_stderr_is_left_alone) {
  VANTOREL_REQUIRE_TOOL("dialog");
  auto run = [](bool preload) {
    probe_options opt;
    opt.preload = preload;
    opt.env = {"VANTOREL_FDS=2,", "TERM=xterm", "LC_ALL=C.UTF-8"};
    opt.fds = {{0, channel::terminal}, {1, channel::terminal}, {2, channel::terminal}};
    return run_probe("/bin/bash",
                     {"-c", "out=$(dialog --colors --backtitle 'Back \\Z1title' --infobox 'Working on it' 6 30 "
                            "3>&1 1>&2 2>&3); echo done >&2"},
                     opt);
  };
  probe_result plain = run(false);
  ASSERT_NE(plain.terminal.find("\033[?1049h"), std::string::npos) << plain;
  probe_result with = run(true);
  std::size_t done = with.terminal.rfind("done");
  ASSERT_NE(done, std::string::npos) << with;
  // Up to the shell's own line after it, which is marked (before its
  // newline: bash's stderr is line-buffered).
  std::size_t plain_done = plain.terminal.rfind("done");
  ASSERT_NE(plain_done, std::string::npos) << plain;
  EXPECT_EQ(with.terminal.substr(0, done - default_pre.size()), plain.terminal.substr(0, plain_done)) << with;
  EXPECT_EQ(with.terminal.substr(done - default_pre.size()), marked("done") + "\n") << with;
}

}  // namespace
