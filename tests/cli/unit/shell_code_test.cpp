// --shell code run by the real shells: evaluated twice it changes nothing,
// the hook writes the post string only while marking is on, the switches work,
// and shellcheck finds nothing in the sh and bash forms.
#include <gtest/gtest.h>

#include "../../require_tool.hpp"

#include "paths.hpp"
#include "shell_code.hpp"
#include "temp_dir.hpp"

using namespace vantorel_cli;

namespace {

options parsed(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "--shell");
  auto r = parse_options(argv);
  if (!r)
    throw std::runtime_error(r.error);
  return *r.value;
}

struct shell_case {
  shell_kind kind;
  std::vector<std::string> run;  // argv before the script
};

// The library path holds characters that need quoting, and the post string
// characters that need care in a printf format.
const std::string library = "/opt/v it's/lib$x/libvantorel.so.0";
const std::vector<std::string> ignored = {"/usr/bin/bash", "/bin/with space"};

std::string code(shell_kind kind, std::vector<std::string> argv = {"--post", "\\e[0m%s\\\\"}) {
  return shell_code(kind, library, parsed(argv), ignored, true);
}

TEST(shell_code, posix_shells_evaluate_it_twice_without_change) {
  VANTOREL_REQUIRE_TOOL("bash");
  VANTOREL_REQUIRE_TOOL("zsh");
  VANTOREL_REQUIRE_TOOL("sh");
  const shell_case cases[] = {{shell_kind::bash, {"bash", "--norc", "-c"}},
                              {shell_kind::zsh, {"zsh", "-f", "-c"}},
                              {shell_kind::sh, {"sh", "-c"}}};
  for (const shell_case &c : cases) {
    std::string once = code(c.kind);
    std::string script =
        "set -u\n"
        "LD_PRELOAD=/a.so; export LD_PRELOAD\n"
        "VANTOREL_IGNORED_BINARIES=/x; export VANTOREL_IGNORED_BINARIES\n"
        "PS1='$ '\n" +
        std::string(c.kind == shell_kind::bash ? "PROMPT_COMMAND='history -a'\n" : "") + once + once +
        "printf '%s|%s|%s|' \"$LD_PRELOAD\" \"$VANTOREL_IGNORED_BINARIES\" \"$VANTOREL_FDS\"\n"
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
    std::string expected = library + ":/a.so|/x,/usr/bin/bash,/bin/with space|2,|";
    if (c.kind == shell_kind::bash)
      expected += "__vantorel_prompt;history -a|$ |hook:\033[0m%s\\";
    else if (c.kind == shell_kind::zsh)
      expected += "none|$ |hook:\033[0m%s\\";
    else
      expected += "none|\033[0m%s\\$ |hook:(none)";
    expected += "|off:/a.so|on:" + library + ":/a.so|empty:unset|";
    EXPECT_EQ(out, expected) << argv[0] << "\n" << visible(out);
  }
}

TEST(shell_code, fish_sources_it_twice_without_change) {
  VANTOREL_REQUIRE_TOOL("fish");
  std::string once = code(shell_kind::fish);
  std::string script =
      "set -gx LD_PRELOAD /a.so\n"
      "set -gx VANTOREL_IGNORED_BINARIES /x\n" +
      once + once +
      "printf '%s|%s|%s|' \"$LD_PRELOAD\" \"$VANTOREL_IGNORED_BINARIES\" \"$VANTOREL_FDS\"\n"
      "printf 'hook:'; __vantorel_prompt 2>&1\n"
      "vantorel_off\n"
      "printf '|off:%s|' \"$LD_PRELOAD\"; __vantorel_prompt 2>&1\n"
      "vantorel_off; vantorel_on; vantorel_on\n"
      "printf 'on:%s|' \"$LD_PRELOAD\"\n"
      "set -e LD_PRELOAD; vantorel_off; printf 'empty:%s|' (set -q LD_PRELOAD; and echo set; or echo unset)\n";
  int status = -1;
  std::string out = capture_output({"fish", "--no-config", "-c", script}, &status);
  EXPECT_EQ(status, 0) << script;
  EXPECT_EQ(out, library + ":/a.so|/x,/usr/bin/bash,/bin/with space|2,|hook:\033[0m%s\\|off:/a.so|on:" +
                     library + ":/a.so|empty:unset|")
      << visible(out);
}

TEST(shell_code, settings_are_exported) {
  VANTOREL_REQUIRE_TOOL("sh");
  VANTOREL_REQUIRE_TOOL("fish");
  std::string once = shell_code(shell_kind::sh, library,
                                parsed({"-d", "1,2", "--color=always", "-s", "bold,yellow"}), {}, true);
  int status = -1;
  std::string out = capture_output(
      {"sh", "-c", "VANTOREL_POST=old; export VANTOREL_POST\n" + once +
                       "sh -c 'printf \"%s|%s|%s|%s\" \"$VANTOREL_FDS\" \"$VANTOREL_PRE\" "
                       "\"${VANTOREL_POST-unset}\" \"$VANTOREL_FORCE_WRITE\"' 2>/dev/null"},
      &status);
  EXPECT_EQ(out, "1,2,|\033[1;33m|unset|1") << visible(out);
  std::string fish = shell_code(shell_kind::fish, library, parsed({"-d", "1,2", "--pre", "<\\e>"}), {}, true);
  out = capture_output({"fish", "--no-config", "-c",
                        fish + "printf '%s|%s|%s' \"$VANTOREL_FDS\" \"$VANTOREL_PRE\" (set -q VANTOREL_FORCE_WRITE; and echo set; or echo unset)"},
                       &status);
  EXPECT_EQ(out, "1,2,|<\033>|unset") << visible(out);
}

TEST(shell_code, marking_off_leaves_the_library_out_until_switched_on) {
  std::string off = shell_code(shell_kind::bash, library, parsed({}), {}, false);
  int status = -1;
  std::string out = capture_output(
      {"bash", "--norc", "-c", off + "printf '%s|' \"${LD_PRELOAD-unset}\"; vantorel_on; printf '%s' \"$LD_PRELOAD\""},
      &status);
  EXPECT_EQ(out, "unset|" + library);
}

TEST(shell_code, shellcheck_finds_nothing) {
  temp_dir t;
  for (auto [kind, dialect] : {std::pair{shell_kind::sh, "sh"}, std::pair{shell_kind::bash, "bash"}}) {
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{}, std::vector<std::string>{"-s", "bold", "--post", "\\e[0m", "-d", "1,2", "--color=always"}}) {
      std::string file = t.write(std::string("code.") + dialect,
                                 shell_code(kind, "/usr/lib/x86_64-linux-gnu/vantorel/libvantorel.so.0",
                                            parsed(argv), ignored, true));
      int status = -1;
      std::string out = capture_output({"shellcheck", "-s", dialect, file}, &status);
      EXPECT_EQ(status, 0) << dialect << ":\n" << out;
    }
  }
}

TEST(shell_kind_of, names_and_paths) {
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
    std::string out = capture_output({"sh", "-c", "printf " + printf_format(bytes)});
    EXPECT_EQ(out, bytes) << printf_format(bytes);
  }
}

}  // namespace
