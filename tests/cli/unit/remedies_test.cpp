// The command lines --check prints as what to do: words quoted only where a
// shell would read them otherwise, vantorel named so that it is found, the
// compiler drivers whose diagnostics come from a program of their own.
#include <gtest/gtest.h>

#include "remedies.hpp"
#include "temp_dir.hpp"

using namespace vantorel_cli;

namespace {

TEST(shell_word, quotes_only_what_a_shell_would_read_otherwise) {
  const std::pair<std::string, std::string> rows[] = {
      {"ls", "ls"},
      {"/usr/bin/x86_64-linux-gnu-gcc-12", "/usr/bin/x86_64-linux-gnu-gcc-12"},
      {"--color=always", "--color=always"},
      {"-d", "-d"},
      {"1,2", "1,2"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"*.c", "'*.c'"},
      {"=cmd", "'=cmd'"},  // zsh would expand it
      {"%1", "'%1'"},      // fish's job
      {"~", "'~'"},
      {"", "''"},
  };
  for (const auto &[word, quoted] : rows)
    EXPECT_EQ(shell_word(word), quoted) << word;
  // Each as the shell reads it back.
  for (const auto &[word, quoted] : rows) {
    int status = -1;
    std::string out = capture_output({"/bin/sh", "-c", "printf '%s' " + quoted}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, word) << quoted;
  }
}

TEST(vantorel_word, is_the_name_where_path_finds_this_command) {
  EXPECT_EQ(vantorel_word("/usr/bin/vantorel", true, false), "vantorel");
  EXPECT_EQ(vantorel_word("/usr/bin/vantorel", true, true), "vantorel");
  EXPECT_EQ(vantorel_word("/home/u/.local/bin/vantorel", true, false), "vantorel");
  EXPECT_EQ(vantorel_word("/home/u/.local/bin/vantorel", true, true), "/home/u/.local/bin/vantorel");
  EXPECT_EQ(vantorel_word("/work/build/vantorel", false, false), "/work/build/vantorel");
}

TEST(diagnostics_program, names_the_compiler_proper_of_gcc_drivers) {
  const std::pair<const char *, const char *> rows[] = {
      {"/usr/bin/x86_64-linux-gnu-gcc-12", "cc1"},
      {"gcc", "cc1"},
      {"cc", "cc1"},
      {"/opt/gcc/bin/gcc-13.2", "cc1"},
      {"x86_64-linux-gnu-g++-12", "cc1plus"},
      {"c++", "cc1plus"},
      {"gfortran-12", "f951"},
      {"gccgo", "go1"},
      {"clang-14", ""},  // its compiler runs in its own process
      {"gcc-ar", ""},
      {"ls", ""},
  };
  for (const auto &[driver, helper] : rows)
    EXPECT_EQ(diagnostics_program(driver), helper) << driver;
}

}  // namespace
