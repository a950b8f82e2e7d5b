// Shells listed in VANTOREL_SHELLS on a pseudo-terminal: run interactively
// they mark nothing of their own (prompt, a builtin's error), yet the
// programs they start are marked; the same executable running -c is marked
// like any program.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "pty_session.hpp"

namespace {

namespace fs = std::filesystem;

const std::string pre = "@@pre@@", post = "@@post@@";  // no shell writes these by itself

struct shell_case {
  std::string name;
  std::string path;
  std::vector<std::string> interactive_options;  // no start-up files
  std::string command_option;                    // runs its argument: "-c", or with options
};

void PrintTo(const shell_case &c, std::ostream *out) { *out << c.name; }

const shell_case shells[] = {
    {"bash", "/bin/bash", {"--norc", "--noprofile"}, "--norc -c"},
    {"dash", "/bin/dash", {}, "-c"},
    {"zsh", "/usr/bin/zsh", {"-f"}, "-f -c"},
    {"fish", "/usr/bin/fish", {"--no-config"}, "--no-config -c"},
    {"ksh", "/usr/bin/ksh", {}, "-c"},
};

class interactive_shell : public ::testing::TestWithParam<shell_case> {};

TEST_P(interactive_shell, marks_nothing_of_its_own_but_its_programs_and_scripts) {
  const shell_case &c = GetParam();
  if (::access(c.path.c_str(), X_OK) != 0)
    VANTOREL_SKIP_MISSING(c.name);
  const std::string exe = fs::canonical(c.path).string();  // as /proc/self/exe names it
  scratch_dir home("shell-home");
  const std::string probe_dir = fs::path(probe_path("env_dump", "o0")).parent_path().string();
  std::vector<std::string> env = {
      "PATH=" + probe_dir + ":/usr/bin:/bin", "HOME=" + home.path(), "TERM=xterm", "LANG=C", "LC_ALL=C",
      "XDG_CONFIG_HOME=" + home.path(), "XDG_DATA_HOME=" + home.path(), "XDG_CACHE_HOME=" + home.path(),
      "HISTFILE=" + home.file("history"), "fish_greeting=", "PS1=$ ", "LD_PRELOAD=" + preload_list(),
      "VANTOREL_FDS=2,", "VANTOREL_PRE=" + pre, "VANTOREL_POST=" + post,
      // listed with other items, as a session lists its shells
      "VANTOREL_SHELLS=/nonexistent/sh," + exe + ",/usr/bin/true"};
  for (const std::string &entry : sanitizer_environment())
    env.push_back(entry);
  std::vector<std::string> argv = {c.path};
  argv.insert(argv.end(), c.interactive_options.begin(), c.interactive_options.end());
  pty_session s(argv, env);

  // Types `line`, which ends by printing "do<n>ne" (the typed text holds
  // "do%sne", never that), and returns what came out up to there.
  std::size_t at = 0;
  int n = 0;
  auto run = [&](const std::string &line) {
    const std::string end = "do" + std::to_string(++n) + "ne";
    s.send(line + "; printf 'do%sne\\n' " + std::to_string(n) + "\n");
    EXPECT_TRUE(s.wait_for(end, at)) << "no " << end << " after " << line << ":\n" << escaped(s.output());
    std::size_t found = s.output().find(end, at);
    std::string segment = s.output().substr(at, found == std::string::npos ? std::string::npos : found - at);
    at = found == std::string::npos ? s.output().size() : found + end.size();
    return segment;
  };

  const std::string own_error = run("cd /nonexistent-dir-x");
  EXPECT_EQ(own_error.find(pre), std::string::npos) << "the shell's own error is marked: " << escaped(own_error);

  const std::string program = run("probe_env_dump_o0 mark 2 kid");
  EXPECT_NE(program.find(pre + "kid" + post), std::string::npos) << "its program is not marked: " << escaped(program);

  const std::string script = run(c.path + " " + c.command_option + " 'cd /nonexistent-dir-x'");
  EXPECT_NE(script.find(pre), std::string::npos) << "the same shell running -c is not marked: " << escaped(script);

  const std::string prompt_and_error = run("cd /nonexistent-dir-y");
  EXPECT_EQ(prompt_and_error.find(pre), std::string::npos)
      << "the prompt or the shell's error is marked: " << escaped(prompt_and_error);

  s.send("exit\n");
  EXPECT_EQ(s.finish(), 0) << escaped(s.output());
}

INSTANTIATE_TEST_SUITE_P(shells, interactive_shell, ::testing::ValuesIn(shells),
                         [](const auto &info) { return info.param.name; });

}  // namespace
