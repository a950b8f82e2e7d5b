// Messages the C library prints itself on the program's behalf (getopt's
// complaints, failed assertions, psignal and psiginfo, argp's errors): the
// C library's bytes exactly, translations included, each complaint inside
// one pair of markers when stderr is a tracked terminal, and no markers at
// all where the C library prints nothing. Every run is compared with a run
// without the library: bytes, report (return values, getopt's globals) and
// exit status.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

struct message_case {
  const char *scenario;
  std::string text;  // what the C library prints; empty: nothing
  int exit_code = 0;
};

class c_library_messages : public ::testing::TestWithParam<std::string_view> {
 protected:
  std::string name() const { return "probe_c_library_messages_" + std::string(GetParam()); }
  probe_result run(const std::vector<std::string> &args, std::vector<std::string> env, bool preload = true) {
    probe_options opt;
    opt.preload = preload;
    opt.env = std::move(env);
    opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
    return run_probe(probe_path("c_library_messages", GetParam()), args, opt);
  }

  // The case as the C library has it, then with stderr untracked (the same
  // bytes) and tracked (`marked_text`, by default the text in one pair of
  // markers): the same report and exit status each time.
  void check(const message_case &c, const std::vector<std::string> &args, const std::vector<std::string> &env,
             const std::string &plain_text, const std::string &marked_text) {
    probe_result p = run(args, env, false);
    ASSERT_EQ(p.terminal, plain_text) << p;
    ASSERT_EQ(p.exit_code, c.exit_code) << p;
    probe_result u = run(args, concat(env, "VANTOREL_FDS=1,"));
    EXPECT_EQ(u.terminal, p.terminal) << u;
    EXPECT_EQ(u.report, p.report) << u;
    EXPECT_EQ(u.exit_code, p.exit_code) << u;
    probe_result r = run(args, concat(env, "VANTOREL_FDS=2,"));
    EXPECT_EQ(r.terminal, marked_text) << r;
    EXPECT_EQ(r.report, p.report) << r;
    EXPECT_EQ(r.exit_code, p.exit_code) << r;
  }

  static std::vector<std::string> concat(std::vector<std::string> env, const std::string &entry) {
    env.push_back(entry);
    return env;
  }
  static std::string marked_if_any(const std::string &text) { return text.empty() ? text : marked(text); }
  static bool getopt_family(std::string_view scenario) {
    return scenario.starts_with("getopt") || scenario.starts_with("long_") || scenario.starts_with("posix_getopt");
  }
};

const int sigabrt = 128 + 6;

std::vector<message_case> cases(const std::string &name) {
  const std::string ambiguous = "prog: option '--ver' is ambiguous; possibilities: '--verbose' '--version'\n";
  const std::string try_help = "Try `prog --help' or `prog --usage' for more information.\n";
  return {
      {"getopt_invalid", "prog: invalid option -- 'z'\n"},
      {"getopt_missing_argument", "prog: option requires an argument -- 'a'\n"},
      {"getopt_fine", ""},
      {"getopt_cluster", "prog: invalid option -- 'z'\n"},
      // opterr 0, a leading ':' and '?' as an option: nothing printed.
      {"getopt_quiet", ""},
      {"getopt_colon", ""},
      {"getopt_question_mark", ""},
      {"posix_getopt_invalid", "prog: invalid option -- 'z'\n"},
      {"long_unrecognized", "prog: unrecognized option '--bogus=1'\n"},
      // Printed in several pieces under the stream's lock: one pair.
      {"long_ambiguous", ambiguous},
      {"long_needs_argument", "prog: option '--file' requires an argument\n"},
      {"long_takes_no_argument", "prog: option '--verbose' doesn't allow an argument\n"},
      {"long_fine", ""},
      {"long_only_unrecognized", "prog: unrecognized option '-bogus'\n"},
      {"assert_old_entry", name + ": f.c:3: Assertion `x > 1' failed.\n", sigabrt},
      {"psignal", "ctx: Interrupt\n"},
      {"psignal_unknown", "Unknown signal 1000\n"},
      {"psiginfo", "ctx: Segmentation fault (Address not mapped to object [0x1234])\n"},
      // argp_error exits with argp_err_exit_status (64) after its help line,
      // unless told not to; argp_failure exits with a status of its own.
      {"argp_error", "prog: not a number: 'x'\n" + try_help, 64},
      {"argp_error_no_exit", "prog: not a number: 'x'\n" + try_help},
      {"argp_error_no_errs", ""},
      {"argp_failure", "prog: no file 0: No such file or directory\n", 3},
      {"argp_failure_no_exit", "prog: no file 0: No such file or directory\n"},
      {"argp_failure_no_format", "prog: Permission denied\n"},
  };
}

TEST_P(c_library_messages, as_the_c_library_prints_them_and_marked) {
  for (const message_case &c : cases(name())) {
    SCOPED_TRACE(c.scenario);
    check(c, {c.scenario}, {}, c.text, marked_if_any(c.text));
  }
}

// Failed assertions name the probe's source file and function: compared
// with the C library's own message rather than spelled out.
TEST_P(c_library_messages, failed_assertions_abort_after_the_marked_message) {
  for (const char *scenario : {"assert", "assert_perror"}) {
    SCOPED_TRACE(scenario);
    probe_result p = run({scenario}, {}, false);
    ASSERT_TRUE(p.terminal.starts_with(name() + ": ")) << p;
    ASSERT_NE(p.terminal.find(scenario == std::string_view("assert")
                                  ? "run: Assertion `strcmp(s, \"no\") == 0' failed.\n"
                                  : "run: Unexpected error: No such file or directory.\n"),
              std::string::npos)
        << p;
    check({scenario, p.terminal, sigabrt}, {scenario}, {}, p.terminal, marked(p.terminal));
  }
}

// On a buffered stderr holding earlier text the complaint is marked after
// that text; a wide-oriented stderr is never marked. psiginfo writes past
// the stream, and is left out.
TEST_P(c_library_messages, on_a_buffered_or_wide_stderr) {
  for (const message_case &c : cases(name())) {
    if (c.scenario == std::string_view("psiginfo"))
      continue;
    for (const char *mode : {"line", "full", "wide"}) {
      SCOPED_TRACE(std::string(c.scenario) + " " + mode);
      if (mode == std::string_view("wide"))
        check(c, {c.scenario, mode}, {}, "w;" + c.text, "w;" + c.text);
      else if (mode == std::string_view("line") && getopt_family(c.scenario) && c.text.ends_with('\n'))
        // getopt's complaint goes into the stream as marked stream text: on
        // a line-buffered stream the post marker goes before the newline,
        // where the stream flushes.
        check(c, {c.scenario, mode}, {}, "a;" + c.text,
              marked("a;") + marked(c.text.substr(0, c.text.size() - 1)) + "\n");
      else
        check(c, {c.scenario, mode}, {}, "a;" + c.text, marked("a;") + marked_if_any(c.text));
    }
  }
}

// The C library's translations (its "libc" message domain), byte for byte.
// argp's texts come from the program's own domain and are left out.
TEST_P(c_library_messages, translated_as_the_c_library_translates) {
  if (!std::filesystem::exists("/usr/share/locale/de/LC_MESSAGES/libc.mo"))
    VANTOREL_SKIP_MISSING("libc-l10n");
  const std::vector<std::string> german = {"LANGUAGE=de", "LC_ALL=C.UTF-8"};
  for (const char *scenario : {"getopt_invalid", "long_ambiguous", "assert", "assert_perror", "psignal", "psiginfo"}) {
    SCOPED_TRACE(scenario);
    probe_result p = run({scenario}, german, false);
    probe_result english = run({scenario}, {}, false);
    ASSERT_NE(p.terminal, english.terminal) << p;
    check({scenario, p.terminal, p.exit_code}, {scenario}, german, p.terminal, marked(p.terminal));
  }
}

INSTANTIATE_TEST_SUITE_P(all, c_library_messages, ::testing::ValuesIn(probe_variants), variant_name{});

// A real program's option typo: the C library's complaint and the program's
// own "Try" line after it each inside their markers, and nothing else
// changed.
TEST(c_library_messages_programs, an_unknown_option) {
  struct program {
    const char *path;
    std::vector<std::string> args;
  };
  for (const program &c : {program{"/bin/ls", {"--bogus"}}, program{"/bin/ls", {"-j"}},
                           program{"/bin/cat", {"--bogus"}}}) {
    SCOPED_TRACE(c.path + (" " + c.args[0]));
    probe_options opt;
    opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
    opt.preload = false;
    probe_result p = run_probe(c.path, c.args, opt);
    const std::size_t newline = p.terminal.find('\n');
    ASSERT_NE(newline, std::string::npos) << p;
    ASSERT_NE(p.terminal.find("option"), std::string::npos) << p;
    opt.preload = true;
    opt.env = {"VANTOREL_FDS=2,"};
    probe_result r = run_probe(c.path, c.args, opt);
    EXPECT_EQ(r.terminal, marked(p.terminal.substr(0, newline + 1)) + marked(p.terminal.substr(newline + 1))) << r;
    EXPECT_EQ(r.pipes, p.pipes) << r;
    EXPECT_EQ(r.exit_code, p.exit_code) << r;
  }
}

}  // namespace
