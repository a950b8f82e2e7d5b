// Checks of the end-to-end harness itself, with the echo probe and (except
// where noted) without the library, so that a failure here points at the
// harness and not at the library.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

probe_options plain(std::vector<std::pair<int, channel>> fds = {{2, channel::terminal}}) {
  probe_options opt;
  opt.preload = false;
  opt.fds = std::move(fds);
  return opt;
}

std::string echo(std::string_view variant = "o0") { return probe_path("echo", variant); }

// The report lines that start with `prefix`, without it.
std::set<std::string> report_lines(const std::string &report, const std::string &prefix) {
  std::set<std::string> out;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix))
      out.insert(line.substr(prefix.size()));
  return out;
}

class harness_variants : public ::testing::TestWithParam<std::string_view> {};

// Raw mode: no \n -> \r\n, no other output processing, control bytes intact.
// Run with every build of the probe, so all three variants are known to work.
TEST_P(harness_variants, terminal_bytes_arrive_unchanged) {
  const std::string text = "a\nb\r\n\tc\001\177"
                           "\033[0m end\n";
  probe_result r = run_probe(echo(GetParam()), {text}, plain());
  EXPECT_EQ(r.terminal, text) << r;
  EXPECT_EQ(r.report, "ok\ntty 2=1\n") << r;
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_FALSE(r.timed_out) << r;
}

INSTANTIATE_TEST_SUITE_P(all, harness_variants, ::testing::ValuesIn(probe_variants), variant_name{});

// Terminal descriptors share the pty (300 included), pipes are captured one
// by one, and the child has nothing open beyond what was asked for.
TEST(harness, descriptors_are_connected_as_listed) {
  probe_options opt = plain({{1, channel::pipe}, {2, channel::terminal}, {300, channel::terminal}, {7, channel::pipe}});
  opt.env = {"ECHO_FDS=1"};
  probe_result r = run_probe(echo(), {"xy", "1", "2", "300", "7"}, opt);
  EXPECT_EQ(r.terminal, "xyxy") << r;
  EXPECT_EQ(r.pipes, (std::map<int, std::string>{{1, "xy"}, {7, "xy"}})) << r;
  EXPECT_EQ(r.report, "ok\ntty 1=0\ntty 2=1\ntty 300=1\ntty 7=0\nfds=0,1,2,3,7,300\n") << r;
  EXPECT_EQ(r.exit_code, 0) << r;
}

// Nothing of the test process's environment reaches the child; opt.env adds
// entries and replaces base entries of the same name.
TEST(harness, environment_is_clean_and_overridable) {
  ::setenv("VANTOREL_FDS", "2,", 1);
  ::setenv("VANTOREL_FORCE_WRITE", "1", 1);
  probe_options opt = plain();
  opt.env = {"ECHO_ENV=1", "PATH=/nowhere", "EXTRA=a=b"};
  probe_result r = run_probe(echo(), {"x"}, opt);
  ::unsetenv("VANTOREL_FDS");
  ::unsetenv("VANTOREL_FORCE_WRITE");

  std::set<std::string> env = report_lines(r.report, "env ");
  std::set<std::string> home;
  for (const std::string &e : env)
    if (e.starts_with("HOME="))
      home.insert(e);
  ASSERT_EQ(home.size(), 1u) << r;
  std::set<std::string> expected = {"ECHO_ENV=1", "PATH=/nowhere", "EXTRA=a=b", "LANG=C", "LC_ALL=C",
                                    *home.begin()};
  for (const std::string &entry : sanitizer_environment())
    expected.insert(entry);
  EXPECT_EQ(env, expected) << r;
}

// The last writes of many threads, made just before the program exits, all
// arrive: on the pty and on a pipe, without the library and with it marking
// every write. The pty's end of the output is decided only once the child
// is reaped and the master read dry, so no tail is lost between the probe
// and the harness however late the last bytes reach the master.
TEST(harness, last_writes_of_many_threads_all_arrive) {
  const std::string text = "0123456789abcdef";
  constexpr int threads = 16, repeat = 20, runs = 40;
  struct config {
    const char *name;
    channel where;
    bool preload;
  };
  for (const config &c : {config{"pty", channel::terminal, false}, config{"pipe", channel::pipe, false},
                          config{"pty, library", channel::terminal, true},
                          config{"pipe, library", channel::pipe, true}}) {
    SCOPED_TRACE(c.name);
    probe_options opt = plain({{2, c.where}});
    opt.preload = c.preload;
    opt.env = {"ECHO_THREADS=" + std::to_string(threads), "ECHO_REPEAT=" + std::to_string(repeat),
               "VANTOREL_FDS=2,", "VANTOREL_PRE=<", "VANTOREL_POST=>", "VANTOREL_FORCE_WRITE=1"};
    // Each write goes out whole; with the library each has its own pair.
    const std::size_t writes = threads * repeat;
    const std::size_t expected = writes * (text.size() + (c.preload ? 2 : 0));
    int bad = 0;
    std::string first_bad;
    for (int run = 0; run < runs; ++run) {
      probe_result r = run_probe(echo(), {text}, opt);
      const std::string &out = c.where == channel::terminal ? r.terminal : r.pipes[2];
      std::size_t texts = 0;
      for (std::size_t at = 0; (at = out.find(text, at)) != std::string::npos; at += text.size())
        ++texts;
      if (r.exit_code != 0 || r.report.rfind("ok\n", 0) != 0 || out.size() != expected || texts != writes) {
        if (bad++ == 0)
          first_bad = "run " + std::to_string(run) + ": " + std::to_string(out.size()) + " of " +
                      std::to_string(expected) + " bytes, " + std::to_string(texts) + " of " +
                      std::to_string(writes) + " texts" + ::testing::PrintToString(r.exit_code);
      }
    }
    EXPECT_EQ(bad, 0) << bad << " of " << runs << " runs lost output; the first: " << first_bad;
  }
}

// With preload the built library is in LD_PRELOAD and actually loaded.
TEST(harness, preload_loads_the_built_library) {
  probe_options opt;
  opt.env = {"ECHO_ENV=1", "ECHO_MAPS=1"};
  probe_result r = run_probe(echo(), {"x"}, opt);
  EXPECT_TRUE(report_lines(r.report, "env ").contains("LD_PRELOAD=" + preload_list())) << r;
  EXPECT_TRUE(report_lines(r.report, "mapped=").contains("1")) << r;
  EXPECT_EQ(r.exit_code, 0) << r;
}

TEST(harness, exit_status_and_signals_are_reported) {
  struct row {
    std::string env;
    int exit_code;
  };
  for (const row &c : {row{"ECHO_EXIT=0", 0}, row{"ECHO_EXIT=7", 7}, row{"ECHO_EXIT=255", 255},
                       row{"ECHO_SIGNAL=15", 128 + 15}, row{"ECHO_SIGNAL=9", 128 + 9}}) {
    SCOPED_TRACE(c.env);
    probe_options opt = plain();
    opt.env = {c.env};
    probe_result r = run_probe(echo(), {"x"}, opt);
    EXPECT_EQ(r.exit_code, c.exit_code) << r;
    EXPECT_FALSE(r.timed_out) << r;
    EXPECT_EQ(r.terminal, "x") << r;
  }
}

// A descendant still holding the descriptors after the child exited has its
// output collected; the exit status is the child's own.
TEST(harness, output_of_descendants_is_collected) {
  probe_options opt = plain({{1, channel::pipe}, {2, channel::terminal}});
  opt.env = {"ECHO_FORK=300", "ECHO_EXIT=5"};
  probe_result r = run_probe(echo(), {"late", "1", "2"}, opt);
  EXPECT_EQ(r.exit_code, 5) << r;
  EXPECT_EQ(r.terminal, "late") << r;
  EXPECT_EQ(r.pipes[1], "late") << r;
  EXPECT_EQ(r.report, "ok\ntty 1=0\ntty 2=1\n") << r;
}

// A hang is killed, with its descendants, and marked, keeping what came out.
TEST(harness, timeout_kills_the_process_group) {
  for (std::vector<std::string> env : {std::vector<std::string>{"ECHO_SLEEP=60"},
                                       std::vector<std::string>{"ECHO_SLEEP=60", "ECHO_FORK=1"}}) {
    SCOPED_TRACE(env.back());
    probe_options opt = plain();
    opt.env = env;
    opt.timeout_seconds = 1;
    probe_result r = run_probe(echo(), {"before"}, opt);
    EXPECT_TRUE(r.timed_out) << r;
    EXPECT_EQ(r.exit_code, -1) << r;
    EXPECT_EQ(r.terminal, "before") << r;
    EXPECT_EQ(r.report, "ok\ntty 2=1\n") << r;
  }
}

TEST(harness, stdin_is_data_or_dev_null) {
  const std::string big(200000, 'z');
  for (const std::string &data : {std::string(), std::string("line1\nline2\n"), big}) {
    SCOPED_TRACE(data.size());
    probe_options opt = plain({{1, channel::pipe}});
    opt.env = {"ECHO_STDIN=1"};
    opt.stdin_data = data;
    probe_result r = run_probe(echo(), {"!", "1"}, opt);
    EXPECT_EQ(r.pipes[1], data + "!") << r.exit_code;
    EXPECT_EQ(r.report, "stdin=" + std::to_string(data.size()) + "\nok\ntty 1=0\n") << r.exit_code;
  }
}

// Far more than the pty buffers hold, all of it, in order.
TEST(harness, large_terminal_output_is_complete) {
  const std::string chunk = "0123456789abcde\n";
  probe_options opt = plain({{2, channel::terminal}, {300, channel::terminal}});
  opt.env = {"ECHO_REPEAT=20000"};
  probe_result r = run_probe(echo(), {chunk, "2", "300"}, opt);
  std::string expected;
  for (int i = 0; i < 40000; ++i)
    expected += chunk;
  EXPECT_EQ(r.terminal.size(), expected.size());
  EXPECT_TRUE(r.terminal == expected);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(harness, bad_requests_throw) {
  EXPECT_THROW(run_probe(echo(), {"x"}, plain({{3, channel::pipe}})), std::invalid_argument);
  EXPECT_THROW(run_probe(echo(), {"x"}, plain({{2, channel::pipe}, {2, channel::terminal}})),
               std::invalid_argument);
  probe_options with_stdin = plain({{0, channel::terminal}});
  with_stdin.stdin_data = "x";
  EXPECT_THROW(run_probe(echo(), {"x"}, with_stdin), std::invalid_argument);
  EXPECT_THROW(run_probe(probe_path("no_such_probe", "o0"), {"x"}, plain()), std::runtime_error);
}

}  // namespace
