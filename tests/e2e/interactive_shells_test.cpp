// Shells listed in VANTOREL_SHELLS on a pseudo-terminal: run interactively
// they mark nothing of their own (prompt, a builtin's error), yet the
// programs they start are marked, as their redirections leave them; the
// same executable running -c is marked like any program.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cctype>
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
  // Starts programs through the exec functions, so that what it hands on
  // follows its redirections. ksh93 starts them with posix_spawn, whose exec
  // the library does not see: they receive the environment ksh holds.
  bool hands_on_its_set = true;
};

void PrintTo(const shell_case &c, std::ostream *out) { *out << c.name; }

const shell_case shells[] = {
    {"bash", "/bin/bash", {"--norc", "--noprofile"}, "--norc -c"},
    {"dash", "/bin/dash", {}, "-c"},
    {"zsh", "/usr/bin/zsh", {"-f"}, "-f -c"},
    {"fish", "/usr/bin/fish", {"--no-config"}, "--no-config -c"},
    {"ksh", "/usr/bin/ksh", {}, "-c", false},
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
      // fish's runtime directory, else /tmp/fish.USER
      "XDG_RUNTIME_DIR=" + home.path(), "HISTFILE=" + home.file("history"), "fish_greeting=", "PS1=$ ", "LD_PRELOAD=" + preload_list(),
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

  // The shell follows the redirections typed at its prompt and hands on
  // the set it holds: a program's stderr made a copy of stdout is plain,
  // its stdout made a copy of stderr is marked.
  if (c.hands_on_its_set) {
    const std::string joined = run("probe_env_dump_o0 mark 2 kid-two 2>&1");
    EXPECT_EQ(joined.find(pre + "kid-two"), std::string::npos) << "2>&1 is marked: " << escaped(joined);
    const std::string moved = run("probe_env_dump_o0 mark 1 kid-one 1>&2");
    EXPECT_NE(moved.find(pre + "kid-one" + post), std::string::npos) << "1>&2 is not marked: " << escaped(moved);
  }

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

// The library's judgement is the shell's own: on a terminal, each shell
// prints its $- to stderr; a shell whose $- holds "i" must leave it plain,
// one whose $- does not must have it marked like any program's.
TEST(interactive_judgement, agrees_with_the_shells_own_flags) {
  struct row {
    std::string name;
    std::vector<std::string> argv;  // argv[0] a path
    bool typed;                     // the shell reads the line from the terminal
  };
  const std::string print_flags = "echo \"F=$-\" >&2";
  const std::string long_argument(5000, 'x');
  const std::vector<row> rows = {
      {"zsh -o interactive -c", {"/usr/bin/zsh", "-f", "-o", "interactive", "-c", print_flags}, false},
      {"zsh -o INTER_ACTIVE -c", {"/usr/bin/zsh", "-f", "-o", "INTER_ACTIVE", "-c", print_flags}, false},
      {"zsh --interactive -c", {"/usr/bin/zsh", "-f", "--interactive", "-c", print_flags}, false},
      {"zsh +o interactive", {"/usr/bin/zsh", "-f", "+o", "interactive"}, true},
      {"zsh -o nointeractive", {"/usr/bin/zsh", "-f", "-o", "nointeractive"}, true},
      {"zsh +i", {"/usr/bin/zsh", "-f", "+i"}, true},
      {"zsh -i +i -c", {"/usr/bin/zsh", "-f", "-i", "+i", "-c", print_flags}, false},
      {"zsh", {"/usr/bin/zsh", "-f"}, true},
      {"bash -s with an argument of 5000 bytes", {"/bin/bash", "--norc", "-s", long_argument}, true},
      {"bash -c of 5000 bytes", {"/bin/bash", "--norc", "-c", print_flags + "; : " + long_argument}, false},
      {"bash +i", {"/bin/bash", "--norc", "+i"}, true},
      {"dash +i", {"/bin/dash", "+i"}, true},
      {"dash -i +i", {"/bin/dash", "-i", "+i"}, true},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    if (::access(c.argv[0].c_str(), X_OK) != 0)
      VANTOREL_SKIP_MISSING(fs::path(c.argv[0]).filename().string());
    scratch_dir home("shell-home");
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.path(), "TERM=dumb", "LANG=C",
                                    "LC_ALL=C", "PS1=$ ", "PROMPT=$ ", "LD_PRELOAD=" + preload_list(),
                                    "VANTOREL_FDS=2,", "VANTOREL_FORCE_WRITE=1", "VANTOREL_PRE=" + pre,
                                    "VANTOREL_POST=" + post,
                                    "VANTOREL_SHELLS=" + fs::canonical(c.argv[0]).string()};
    for (const std::string &entry : sanitizer_environment())
      env.push_back(entry);
    pty_session s(c.argv, env);
    if (c.typed)
      s.send(print_flags + "; exit\n");
    s.finish();
    const std::string &out = s.output();
    // The flags as printed: after "F=", letters and digits only (the echoed
    // line holds "F=$-").
    std::size_t at = 0;
    std::string flags;
    bool marked_flags = false;
    while ((at = out.find("F=", at)) != std::string::npos) {
      std::size_t end = at + 2;
      while (end < out.size() && std::isalnum(static_cast<unsigned char>(out[end])))
        ++end;
      if (end > at + 2) {
        flags = out.substr(at + 2, end - at - 2);
        marked_flags = at >= pre.size() && out.compare(at - pre.size(), pre.size(), pre) == 0;
        break;
      }
      at += 2;
    }
    ASSERT_FALSE(flags.empty()) << "no flags printed: " << escaped(out);
    const bool interactive = flags.find('i') != std::string::npos;
    EXPECT_EQ(marked_flags, !interactive) << "$- is " << flags << ": " << escaped(out);
  }
}

}  // namespace
