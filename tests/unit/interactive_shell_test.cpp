// Telling an interactive shell from one that runs a script or a command,
// from real command lines of bash, zsh, fish, dash/sh and ksh.
#include "interactive_shell.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

// Each row stands for one started shell: the executable picks the option rules, argv is turned
// into the bytes of a command line, and the verdict wanted is 1 for interactive or 0 for not.
struct ShellCase {
  const char *shell;  // the executable, whose name picks the family
  // The first word is separate from the executable and may differ from it: a login shell has a
  // leading dash, and "/bin/dash" is also listed as "-sh". The family therefore comes from the
  // path, not from this word.
  std::vector<std::string> argv;
  int interactive;  // with a terminal on standard input
};

void PrintTo(const ShellCase &row, std::ostream *os) {
  *os << row.shell << ':';
  // Brackets show where one argument ends, so a command with a blank in it reads as one word:
  // /bin/bash: [bash] [-c] [ls /nonexistent].
  for (const std::string &a : row.argv)
    *os << " [" << a << ']';
}

// /proc/self/cmdline: every argument followed by a NUL.
std::string command_line(const std::vector<std::string> &argv) {
  std::string line;
  // The NUL is added as a char; the string literal "\0" would be taken as an empty C string and
  // add nothing. {"bash", "-l"} gives 8 bytes, 5 for the first word and 3 for the second.
  for (const std::string &a : argv)
    line += a + '\0';
  return line;
}

// complete is 1 when line holds the whole command line and 0 when it was cut; terminal says
// whether standard input is a terminal. Of row, just the shell path is used, so the cut-short
// tests can pass one with an empty argv.
int judge(const ShellCase &row, const std::string &line, int complete, int terminal) {
  // The size goes along with the pointer because the line has NULs inside it; measured as a C
  // string, it would end after the first word.
  return shell_runs_interactively(line.data(), line.size(), complete, shell_family_of(row.shell), terminal);
}

class interactive_shell : public ::testing::TestWithParam<ShellCase> {};

TEST_P(interactive_shell, is_told_from_its_command_line) {
  const ShellCase &row = GetParam();
  const std::string line = command_line(row.argv);
  // The same bytes are judged twice and just the terminal flag differs. Even a row forced by -i,
  // such as bash -i script.sh, gives 1 here and has to drop to 0 in the second call.
  EXPECT_EQ(judge(row, line, 1, 1), row.interactive);
  // Without a terminal on standard input no shell is interactive here.
  EXPECT_EQ(judge(row, line, 1, 0), 0);
}

// Much depends on which words an option takes with it. In bash -o posix script.sh, posix belongs
// to -o, script.sh is left as the script, and the verdict is 0; bash -o vi has no word left over
// and gives 1. With -s the words left over are parameters, so the shell stays interactive. What +i
// does depends on the family: the bash and mksh rows still give 1, while zsh +i, dash +i and ksh
// +i give 0.
INSTANTIATE_TEST_SUITE_P(
    command_lines, interactive_shell,
    ::testing::Values(
        // bash
        ShellCase{"/bin/bash", {"bash"}, 1},
        ShellCase{"/bin/bash", {"-bash"}, 1},  // login shell started by login(1)
        ShellCase{"/bin/bash", {"bash", "-l"}, 1},
        ShellCase{"/bin/bash", {"bash", "--login"}, 1},
        ShellCase{"/bin/bash", {"bash", "--norc", "--noprofile"}, 1},
        ShellCase{"/bin/bash", {"bash", "--rcfile", "/tmp/rc"}, 1},  // the file is the option's
        ShellCase{"/bin/bash", {"bash", "--rcfile=/tmp/rc", "script.sh"}, 0},
        ShellCase{"/bin/bash", {"bash", "--init-file", "rc", "-i"}, 1},
        ShellCase{"/bin/bash", {"bash", "-c", "ls /nonexistent"}, 0},
        ShellCase{"/bin/bash", {"bash", "-lc", "make"}, 0},
        ShellCase{"/bin/bash", {"bash", "-ec", "make", "name", "arg"}, 0},
        ShellCase{"/bin/bash", {"bash", "-ic", "echo hi"}, 1},
        ShellCase{"/bin/bash", {"bash", "-i", "script.sh"}, 1},
        ShellCase{"/bin/bash", {"bash", "script.sh"}, 0},
        ShellCase{"/bin/bash", {"bash", "./configure", "-i"}, 0},  // -i is the script's
        ShellCase{"/bin/bash", {"bash", "-x", "script.sh", "arg"}, 0},
        ShellCase{"/bin/bash", {"bash", "-s"}, 1},
        ShellCase{"/bin/bash", {"bash", "-s", "arg1", "arg2"}, 1},  // positional parameters
        ShellCase{"/bin/bash", {"bash", "-o", "vi"}, 1},
        ShellCase{"/bin/bash", {"bash", "-o", "posix", "script.sh"}, 0},
        ShellCase{"/bin/bash", {"bash", "+o", "history"}, 1},
        ShellCase{"/bin/bash", {"bash", "-O", "extglob"}, 1},
        ShellCase{"/bin/bash", {"bash", "+c"}, 1},  // +c does not set -c
        ShellCase{"/bin/bash", {"bash", "--", "script.sh"}, 0},
        ShellCase{"/bin/bash", {"bash", "--"}, 1},
        ShellCase{"/bin/bash", {"bash", "-", "script.sh"}, 0},
        ShellCase{"/bin/bash", {"bash", "-p", "script.sh"}, 0},  // a flag in bash, not fish's -p FILE
        ShellCase{"/usr/bin/bash", {"/usr/bin/bash", "--posix", "--verbose"}, 1},
        ShellCase{"/bin/bash", {"bash", "+i"}, 1},  // bash leaves +i alone
        ShellCase{"/bin/bash", {"bash", "-i", "+i"}, 1},
        ShellCase{"/bin/bash", {"bash", "-o", "interactive", "script.sh"}, 0},
        // zsh
        ShellCase{"/usr/bin/zsh", {"zsh"}, 1},
        ShellCase{"/usr/bin/zsh", {"-zsh"}, 1},
        ShellCase{"/usr/bin/zsh", {"zsh", "-l"}, 1},
        ShellCase{"/usr/bin/zsh", {"zsh", "-f", "-c", "print x"}, 0},
        ShellCase{"/usr/bin/zsh", {"zsh", "--emulate", "sh", "-c", "x"}, 0},
        ShellCase{"/usr/bin/zsh", {"zsh", "--emulate", "sh"}, 1},
        ShellCase{"/usr/bin/zsh", {"zsh", "--interactive", "script.zsh"}, 1},
        ShellCase{"/usr/bin/zsh", {"zsh", "--shinstdin", "arg"}, 1},
        ShellCase{"/usr/bin/zsh", {"zsh", "-o", "nomatch", "script.zsh"}, 0},
        ShellCase{"/usr/bin/zsh", {"zsh", "script.zsh"}, 0},
        // zsh sets -i by name too, and +i turns it off: the last word wins
        ShellCase{"/usr/bin/zsh", {"zsh", "-o", "interactive", "-c", "x"}, 1},
        ShellCase{"/usr/bin/zsh", {"zsh", "-o", "INTER_ACTIVE", "-c", "x"}, 1},
        ShellCase{"/usr/bin/zsh", {"zsh", "-fo", "interactive", "-c", "x"}, 1},
        ShellCase{"/usr/bin/zsh", {"zsh", "+o", "nointeractive", "-c", "x"}, 1},
        ShellCase{"/usr/bin/zsh", {"zsh", "--interactive", "-c", "x"}, 1},
        ShellCase{"/usr/bin/zsh", {"zsh", "+o", "interactive"}, 0},
        ShellCase{"/usr/bin/zsh", {"zsh", "-o", "no_interactive"}, 0},
        ShellCase{"/usr/bin/zsh", {"zsh", "--nointeractive"}, 0},
        ShellCase{"/usr/bin/zsh", {"zsh", "+i"}, 0},
        ShellCase{"/usr/bin/zsh", {"zsh", "-i", "+i"}, 0},
        ShellCase{"/usr/bin/zsh", {"zsh", "+i", "-i"}, 1},
        ShellCase{"/usr/bin/zsh", {"zsh", "-o", "vi"}, 1},
        // fish
        ShellCase{"/usr/bin/fish", {"fish"}, 1},
        ShellCase{"/usr/bin/fish", {"-fish"}, 1},
        ShellCase{"/usr/bin/fish", {"fish", "-l"}, 1},
        ShellCase{"/usr/bin/fish", {"fish", "--login", "--no-config"}, 1},
        ShellCase{"/usr/bin/fish", {"fish", "-c", "echo hi"}, 0},
        ShellCase{"/usr/bin/fish", {"fish", "-cecho"}, 0},
        ShellCase{"/usr/bin/fish", {"fish", "--command", "echo hi"}, 0},
        ShellCase{"/usr/bin/fish", {"fish", "--command=echo hi"}, 0},
        ShellCase{"/usr/bin/fish", {"fish", "-C", "set x 1"}, 1},  // init command, then interactive
        ShellCase{"/usr/bin/fish", {"fish", "--init-command", "set x 1", "script.fish"}, 0},
        ShellCase{"/usr/bin/fish", {"fish", "-i", "-c", "echo hi"}, 1},
        ShellCase{"/usr/bin/fish", {"fish", "-d", "proc", "-o", "/tmp/log"}, 1},
        ShellCase{"/usr/bin/fish", {"fish", "-p", "/tmp/profile"}, 1},  // fish's -p takes a file
        ShellCase{"/usr/bin/fish", {"fish", "script.fish"}, 0},
        ShellCase{"/usr/bin/fish", {"fish", "--", "script.fish"}, 0},
        // dash and sh
        ShellCase{"/bin/dash", {"dash"}, 1},
        ShellCase{"/bin/dash", {"-sh"}, 1},
        ShellCase{"/bin/sh", {"sh", "-c", "echo data > f"}, 0},
        ShellCase{"/bin/sh", {"/bin/sh", "./configure"}, 0},
        ShellCase{"/bin/sh", {"sh", "-e", "-x", "script"}, 0},
        ShellCase{"/bin/sh", {"sh", "-f", "script"}, 0},  // noglob, no argument
        ShellCase{"/bin/sh", {"sh", "-C"}, 1},
        ShellCase{"/bin/dash", {"dash", "-i", "-c", "x"}, 1},
        ShellCase{"/bin/dash", {"dash", "-s", "a", "b"}, 1},
        ShellCase{"/bin/dash", {"dash", "-o", "emacs"}, 1},
        ShellCase{"/bin/dash", {"dash", "+i"}, 0},
        ShellCase{"/bin/dash", {"dash", "-i", "+i"}, 0},
        ShellCase{"/bin/dash", {"dash", "-o", "interactive"}, 1},  // no such name: the option's argument
        // ksh and mksh
        ShellCase{"/usr/bin/ksh", {"ksh"}, 1},
        ShellCase{"/usr/bin/ksh93", {"-ksh"}, 1},
        ShellCase{"/usr/bin/ksh", {"ksh", "-o", "vi"}, 1},
        ShellCase{"/usr/bin/ksh", {"ksh", "-c", "print x"}, 0},
        ShellCase{"/usr/bin/mksh", {"mksh", "-l"}, 1},
        ShellCase{"/usr/bin/mksh", {"mksh", "script.ksh"}, 0},
        ShellCase{"/usr/bin/mksh", {"mksh", "+i"}, 1},  // as bash
        ShellCase{"/usr/bin/ksh", {"ksh", "+i"}, 0}),
    // The row's number, then its command line in letters and digits:
    // 12_bash_ic_echo_hi.
    [](const ::testing::TestParamInfo<ShellCase> &info) {
      // The index counts from 0 and keeps names apart once punctuation is dropped: the rows bash
      // and -bash become 0_bash and 1_bash. GoogleTest needs parameter names that are unique and
      // made of letters, digits and underscores.
      std::string name = std::to_string(info.index);
      for (const std::string &a : info.param.argv) {
        name += '_';
        // Plain char may be signed, and isalnum is undefined for negative values other than EOF,
        // hence the cast to unsigned char.
        for (char c : a)
          if (std::isalnum(static_cast<unsigned char>(c)))
            name += c;
      }
      return name;
    });

// A command line cut short (longer than the buffer that holds it) gives no
// verdict unless one was reached before the cut.
TEST(interactive_shell_cut_short, gives_a_verdict_only_from_what_was_read) {
  // Just the path matters in this row: the checks below pass their own lines, and judge reads
  // neither the empty argv nor the 0.
  const ShellCase bash{"/bin/bash", {}, 0};
  const std::string options = command_line({"bash", "-o", "vi", "-o", "emacs"});
  EXPECT_EQ(judge(bash, options, 0, 1), 0) << "a script may follow the cut";
  // The 20 bytes lose their last 3, so the text ends in "ema" with no NUL after it.
  EXPECT_EQ(judge(bash, options.substr(0, options.size() - 3), 0, 1), 0) << "cut inside a word";
  const std::string command = command_line({"bash", "-c", std::string(100, 'x')});
  // The first 8 bytes hold bash and -c, so the command keeps 12 of its 100 x's.
  EXPECT_EQ(judge(bash, command.substr(0, 20), 0, 1), 0);
  const std::string script = command_line({"bash", "-x", "script.sh", "a"});
  // After 8 bytes of whole words, 7 bytes of the script's name are left: "script.".
  EXPECT_EQ(judge(bash, script.substr(0, 15), 0, 1), 0);
  // The last -o has no argument, as if the cut fell right after it. Nothing later can undo -i in
  // bash, so the verdict stands although the line is incomplete.
  const std::string forced = command_line({"bash", "-i", "-o", "vi", "-o"});
  EXPECT_EQ(judge(bash, forced, 0, 1), 1) << "-i decides before the cut";
  const ShellCase zsh{"/usr/bin/zsh", {}, 0};
  // These are the words of the bash line above with the opposite result, because in zsh the last
  // of -i and +i wins.
  EXPECT_EQ(judge(zsh, command_line({"zsh", "-i", "-o", "vi", "-o"}), 0, 1), 0) << "a +i may follow the cut";
  // An empty line that is complete differs from a cut one: no script or command can follow, so a
  // shell on a terminal counts as interactive.
  EXPECT_EQ(judge(bash, std::string(), 1, 1), 1) << "no arguments at all";
}

TEST(shell_family, is_told_from_the_file_name) {
  EXPECT_EQ(shell_family_of("/usr/bin/fish"), shell_family::fish);
  EXPECT_EQ(shell_family_of("/opt/fish-3.7/bin/fish"), shell_family::fish);
  // Here fish is a directory; the name after the last slash decides.
  EXPECT_EQ(shell_family_of("/usr/bin/fish/bash"), shell_family::bash);
  // mksh shares the bash family, in line with its +i row above giving 1, while ksh93 below belongs
  // to posix.
  EXPECT_EQ(shell_family_of("/usr/bin/mksh"), shell_family::bash);
  // A version suffix can change the family: bash5 is not taken for bash and lands in posix, while
  // zsh-5.9 below is still zsh.
  EXPECT_EQ(shell_family_of("/usr/bin/bash5"), shell_family::posix);
  EXPECT_EQ(shell_family_of("/usr/bin/zsh"), shell_family::zsh);
  EXPECT_EQ(shell_family_of("/usr/bin/zsh-5.9"), shell_family::zsh);
  EXPECT_EQ(shell_family_of("/usr/bin/dash"), shell_family::posix);
  EXPECT_EQ(shell_family_of("/usr/bin/ksh93"), shell_family::posix);
  // Without a slash the whole string is the file name.
  EXPECT_EQ(shell_family_of("fish"), shell_family::fish);
}

}  // namespace
