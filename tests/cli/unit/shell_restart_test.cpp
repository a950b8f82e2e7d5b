// The eval line's shell starting again with the library in it: when, and
// with what command line.
#include <gtest/gtest.h>

#include <unistd.h>

#include "shell_restart.hpp"

namespace vantorel_cli {
namespace {

TEST(shell_restart, maps_with_a_copy_of_the_library) {
  const std::string bash = "55d0 r-xp 00000000 08:01 12 /usr/bin/bash\n";
  EXPECT_FALSE(maps_have_library(bash));
  EXPECT_TRUE(maps_have_library(bash + "7f00 r-xp 00000000 08:01 13 /usr/lib/x86_64-linux-gnu/vantorel/libvantorel.so.0.1.0\n"));
  EXPECT_TRUE(maps_have_library("7f00 r-xp 00000000 08:01 13 /b/libvantorel.so.0"));  // no newline at the end
  // A file named like it in a folder of that name is not it.
  EXPECT_FALSE(maps_have_library(bash + "7f00 r--p 00000000 08:01 14 /tmp/libvantorel.so.d/notes.txt\n"));
  EXPECT_FALSE(maps_have_library(bash + "7f00 r--p 00000000 08:01 15 /tmp/mylibvantorel.so\n"));
}

TEST(shell_restart, a_start_up_file_of_bash_or_zsh_starts_it_again_once) {
  shell_process login{4242, "/usr/bin/bash", {"-bash", "--rcfile", "it's here"}, false};
  const std::string bash = restart_code(shell_kind::bash, login, nullptr);
  EXPECT_NE(bash.find("[ -n \"${BASH_SOURCE[0]-}\" ]"), std::string::npos) << bash;
  EXPECT_NE(bash.find("*i*"), std::string::npos) << bash;
  EXPECT_NE(bash.find("export VANTOREL_RESTARTED_SHELL=$$\n"), std::string::npos) << bash;
  // Its own program, argv[0] kept (a login shell stays one), every argument quoted.
  EXPECT_NE(bash.find("exec -a '-bash' '/usr/bin/bash' '--rcfile' 'it'\\''s here'\n"), std::string::npos) << bash;
  const std::string zsh = restart_code(shell_kind::zsh, {7, "/usr/bin/zsh", {"zsh"}, false}, nullptr);
  EXPECT_NE(zsh.find("$ZSH_EVAL_CONTEXT == *file*"), std::string::npos) << zsh;
  EXPECT_NE(zsh.find("exec -a 'zsh' '/usr/bin/zsh'\n"), std::string::npos) << zsh;

  struct row {
    const char *what;
    shell_kind kind;
    shell_process shell;
    const char *restarted;
  };
  const row none[] = {
      {"the library is in it", shell_kind::bash, {4242, "/usr/bin/bash", {"bash"}, true}, nullptr},
      {"started again once already", shell_kind::bash, {4242, "/usr/bin/bash", {"bash"}, false}, "4242"},
      {"its program is gone", shell_kind::bash, {4242, "/usr/bin/bash (deleted)", {"bash"}, false}, nullptr},
      {"fish", shell_kind::fish, {4242, "/usr/bin/fish", {"fish"}, false}, nullptr},
      {"sh", shell_kind::sh, {4242, "/usr/bin/dash", {"sh"}, false}, nullptr},
  };
  for (const row &c : none)
    EXPECT_EQ(restart_code(c.kind, c.shell, c.restarted), "") << c.what;
  // Another process's mark does not hold it back.
  EXPECT_NE(restart_code(shell_kind::bash, {4242, "/usr/bin/bash", {"bash"}, false}, "4241"), "");
}

TEST(shell_restart, reads_this_process) {
  auto self = read_shell_process(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_FALSE(self->argv.empty());
  EXPECT_NE(self->exe.find("vantorel_cli_unit_tests"), std::string::npos) << self->exe;
  EXPECT_FALSE(read_shell_process(-1));
}

}  // namespace
}  // namespace vantorel_cli
