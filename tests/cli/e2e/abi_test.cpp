// 32-bit programs beside 64-bit ones: the command and a shell session name
// the library through $LIB, so a 32-bit dynamically linked program loads the
// i386 build, says nothing about the preload, and has its standard error
// marked, on the terminal, into a file and inside $(...).
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.hpp"
#include "other_users_warning.hpp"
#include "pty_session.hpp"
#include "temp_dir.hpp"

#ifndef VANTOREL_I386_ENV_DUMP
#error "VANTOREL_I386_ENV_DUMP must name the -m32 env_dump probe, or be empty without the i386 build"
#endif

namespace {

const std::string command = VANTOREL_COMMAND_PATH;
const std::string probe32 = VANTOREL_I386_ENV_DUMP;

TEST(abi, command_runs_a_32_bit_program_with_its_own_build) {
  if (probe32.empty())
    VANTOREL_SKIP_MISSING("gcc-multilib g++-multilib (the i386 build is made when they are there)");
  probe_options opt;
  opt.preload = false;
  opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
  probe_result r = run_probe(command, {probe32, "mark", "2", "THIRTY_TWO", "var", "LD_PRELOAD"}, opt);
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.terminal, marked("THIRTY_TWO")) << r;
  EXPECT_NE(r.report.find("LD_PRELOAD=" + std::filesystem::path(command).parent_path().string() +
                          "/$LIB/vantorel/libvantorel.so.0"),
            std::string::npos)
      << r;
}

TEST(abi, bash_session_runs_32_and_64_bit_programs_without_a_word_from_the_dynamic_linker) {
  if (probe32.empty())
    VANTOREL_SKIP_MISSING("gcc-multilib g++-multilib (the i386 build is made when they are there)");
  temp_dir home;
  const std::string command_dir = std::filesystem::path(command).parent_path();
  const std::string probe64 = probe_path("env_dump", "o0");
  pty_session s({"/bin/bash", "--norc", "--noprofile", "-i"},
                {"PATH=" + command_dir + ":/usr/bin:/bin", "HOME=" + home.path(), "TERM=xterm",
                 "LANG=C", "LC_ALL=C", "XDG_CONFIG_HOME=" + home.path()});
  std::size_t at = 0;
  auto step = [&](const std::string &line, const std::string &expect) {
    at = s.output().size();
    s.send(line + "\n");
    bool seen = s.wait_for(expect, at);
    EXPECT_TRUE(seen) << "no " << escaped(expect) << " after typing " << line
                      << "\n  output: " << escaped(s.output().substr(at));
    return seen;
  };
  // The typed lines spell each expected word with quotes inside it, so the
  // echo of a typed line never looks like the output.
  ASSERT_TRUE(step("eval \"$(vantorel --shell bash)\"; echo READY_\"GO\"", "READY_GO"));
  step(probe32 + " mark 2 RED_\"32\"", marked("RED_32"));
  step(probe64 + " mark 2 RED_\"64\"", marked("RED_64"));
  // Into a file and into $(...): no marker (not a terminal), and nothing
  // from the dynamic linker either.
  step(probe32 + " mark 2 FILE_\"32\" 2>\"$HOME/log\"; printf '<%s>\\n' \"$(cat \"$HOME/log\")\"",
       "<FILE_32>");
  step("printf '[%s]\\n' \"$(" + probe32 + " mark 2 SUB_\"32\" 2>&1)\"", "[SUB_32]");
  step("echo DONE_\"ALL\"", "DONE_ALL");
  // (The set-up's warning that other users cannot read the library names
  // the dynamic linker's error; it is no word from the dynamic linker.)
  const std::string said = without_other_users_warning(s.output());
  EXPECT_EQ(said.find("ld.so"), std::string::npos) << escaped(s.output());
  EXPECT_EQ(said.find("ELFCLASS"), std::string::npos) << escaped(s.output());
  s.send("exit\n");
  EXPECT_EQ(s.finish(), 0) << escaped(s.output());
}

}  // namespace
