// End-to-end tests of the write interposer, the markers and the start-up
// configuration, with probes/write.c: each case sets the environment, writes
// to some descriptors and compares the exact bytes, results and errno.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using fd_list = std::vector<std::pair<int, channel>>;

constexpr std::string_view pre = "\033[31m";  // spelled out: the defaults are under test
constexpr std::string_view post = "\033[0m";

struct write_run {
  std::string mode = "x";
  std::vector<int> targets = {2};  // descriptors written to, in order
  std::vector<std::string> env;
  fd_list fds = {{2, channel::terminal}};
  std::string variant = "o0";
  bool preload = true;
};

probe_result run(const write_run &w) {
  probe_options opt;
  opt.env = w.env;
  opt.fds = w.fds;
  opt.preload = w.preload;
  std::vector<std::string> args = {w.mode};
  for (int fd : w.targets)
    args.push_back(std::to_string(fd));
  return run_probe(probe_path("write", w.variant), args, opt);
}

// The report line of one write.
std::string line(int fd, long result, std::string_view err = "EDOM") {
  return "write(" + std::to_string(fd) + ")=" + std::to_string(result) + " " + std::string(err) + "\n";
}


// The path the library compares ignored programs with: /proc/self/exe of
// the probe, which has every symbolic link resolved.
std::string exe_path(std::string_view variant = "o0") {
  return std::filesystem::canonical(probe_path("write", variant)).string();
}

class write_variants : public ::testing::TestWithParam<std::string_view> {};

// The probe's first call is a write to tracked descriptor 2 on a terminal:
// that call runs the start-up and is already marked, as is the next one.
TEST_P(write_variants, default_markers_wrap_each_write_from_the_first) {
  write_run w;
  w.env = {"VANTOREL_FDS=2,"};
  w.targets = {2, 2};
  w.variant = GetParam();
  probe_result r = run(w);
  EXPECT_EQ(r.terminal, "\033[31mx\033[0m\033[31mx\033[0m") << r;
  EXPECT_EQ(r.report, line(2, 1) + line(2, 1)) << r;
  EXPECT_EQ(r.exit_code, 0) << r;
}

// With no VANTOREL_* variable the library is invisible: bytes, results and
// errno equal a run without it, for good and failing writes alike.
TEST_P(write_variants, without_configuration_a_run_equals_one_without_the_library) {
  for (std::string mode : {"x", "tag", "zero", "badbuf"}) {
    SCOPED_TRACE(mode);
    write_run w;
    w.mode = mode;
    w.variant = GetParam();
    w.fds = {{1, channel::pipe}, {2, channel::terminal}, {300, channel::terminal}};
    w.targets = {2, 1, 300, -1, 9};
    probe_result with = run(w);
    w.preload = false;
    probe_result without = run(w);
    EXPECT_EQ(with.terminal, without.terminal) << with;
    EXPECT_EQ(with.pipes, without.pipes) << with;
    EXPECT_EQ(with.report, without.report) << with;
    EXPECT_EQ(with.exit_code, without.exit_code) << with;
    EXPECT_EQ(with.exit_code, 0) << with;
  }
}

INSTANTIATE_TEST_SUITE_P(all, write_variants, ::testing::ValuesIn(probe_variants), variant_name{});

TEST(write_markers, custom_markers_from_the_environment) {
  struct row {
    std::vector<std::string> env;
    std::string terminal;
  };
  const row rows[] = {
      {{"VANTOREL_PRE=<<", "VANTOREL_POST=>>"}, "<<x>>"},
      {{"VANTOREL_PRE=[begin]"}, "[begin]x\033[0m"},
      {{"VANTOREL_POST=[end]"}, "\033[31mx[end]"},
      {{"VANTOREL_PRE="}, "x\033[0m"},
      {{"VANTOREL_POST="}, "\033[31mx"},
      {{"VANTOREL_PRE=", "VANTOREL_POST="}, "x"},
      {{"VANTOREL_PRE=", "VANTOREL_POST=!"}, "x!"},
      // Taken as bytes: no escape is expanded.
      {{"VANTOREL_PRE=\\033[1m", "VANTOREL_POST=%s"}, "\\033[1mx%s"},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    write_run w;
    w.env = c.env;
    w.env.push_back("VANTOREL_FDS=2,");
    probe_result r = run(w);
    EXPECT_EQ(r.terminal, c.terminal) << r;
    EXPECT_EQ(r.report, line(2, 1)) << r;
  }
}

// Descriptor 1 is a pipe and 2 a terminal; the probe writes "<1>" then "<2>".
TEST(write_markers, terminal_pipe_and_forced_writes) {
  struct row {
    std::vector<std::string> env;
    std::string pipe;
    std::string terminal;
  };
  const std::string one = tag(1), two = tag(2);
  const row rows[] = {
      {{"VANTOREL_FDS=1,2,"}, one, marked(two, pre, post)},
      {{"VANTOREL_FDS=1,2,", "VANTOREL_FORCE_WRITE=1"}, marked(one, pre, post), marked(two, pre, post)},
      {{"VANTOREL_FDS=1,2,", "VANTOREL_FORCE_WRITE=0"}, marked(one, pre, post), marked(two, pre, post)},
      {{"VANTOREL_FDS=1,2,", "VANTOREL_FORCE_WRITE="}, one, marked(two, pre, post)},
      // Forcing applies to tracked descriptors only.
      {{"VANTOREL_FDS=2,", "VANTOREL_FORCE_WRITE=1"}, one, marked(two, pre, post)},
      // An untracked terminal is never marked.
      {{"VANTOREL_FDS=1,"}, one, two},
      {{"VANTOREL_FDS=1,", "VANTOREL_FORCE_WRITE=1"}, marked(one, pre, post), two},
      {{"VANTOREL_FORCE_WRITE=1"}, one, two},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    write_run w;
    w.mode = "tag";
    w.env = c.env;
    w.fds = {{1, channel::pipe}, {2, channel::terminal}};
    w.targets = {1, 2};
    probe_result r = run(w);
    EXPECT_EQ(r.pipes[1], c.pipe) << r;
    EXPECT_EQ(r.terminal, c.terminal) << r;
    EXPECT_EQ(r.report, line(1, 3) + line(2, 3)) << r;
  }
}

// Odd arguments: the call is forwarded as it is, its result and errno reach
// the caller; a marked call of nothing writes no markers, and one the kernel
// refuses writes none either.
TEST(write_markers, odd_arguments_are_forwarded_as_they_are) {
  struct row {
    std::string what;
    std::string mode;
    int fd;
    std::vector<std::string> env;
    std::string terminal;
    std::string report;
  };
  const row rows[] = {
      {"negative descriptor", "x", -1, {"VANTOREL_FDS=2,"}, "", line(-1, -1, "EBADF")},
      {"negative descriptor, forced", "x", -1, {"VANTOREL_FDS=2,", "VANTOREL_FORCE_WRITE=1"}, "",
       line(-1, -1, "EBADF")},
      // Nothing to mark: no markers around nothing.
      {"count 0", "zero", 2, {"VANTOREL_FDS=2,"}, "", line(2, 0)},
      {"count 0, untracked", "zero", 2, {}, "", line(2, 0)},
      // The one writev of markers and text is refused whole.
      {"bad buffer", "badbuf", 2, {"VANTOREL_FDS=2,"}, "", line(2, -1, "EFAULT")},
      {"bad buffer, untracked", "badbuf", 2, {"VANTOREL_FDS=1,"}, "", line(2, -1, "EFAULT")},
      // Tracked, forced, but not open: the markers fail too and must not
      // replace the write's own EBADF.
      {"closed tracked descriptor", "x", 9, {"VANTOREL_FDS=9,", "VANTOREL_FORCE_WRITE=1"}, "",
       line(9, -1, "EBADF")},
      // The markers fail with EAGAIN on a full pipe while the write of 0
      // bytes succeeds: the caller sees its errno untouched.
      {"failing markers", "full", 9, {"VANTOREL_FDS=9,", "VANTOREL_FORCE_WRITE=1"}, "", line(9, 0)},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    write_run w;
    w.mode = c.mode;
    w.env = c.env;
    w.targets = {c.fd};
    probe_result r = run(w);
    EXPECT_EQ(r.terminal, c.terminal) << r;
    EXPECT_EQ(r.report, c.report) << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

// How the start-up reads a descriptor list: each row gives the environment
// and the descriptors whose "<fd>" comes out marked. Every descriptor below
// is a terminal and written to in this order.
TEST(write_startup, descriptor_lists_are_read_from_the_environment) {
  const std::vector<int> targets = {0, 1, 2, 7, 255, 256, 300};
  struct row {
    std::vector<std::string> env;
    std::set<int> marked_fds;
  };
  const row rows[] = {
      {{}, {}},
      {{"VANTOREL_FDS="}, {}},
      {{"VANTOREL_FDS=2"}, {}},
      {{"VANTOREL_FDS=2,"}, {2}},
      {{"VANTOREL_FDS=1,2"}, {1}},
      {{"VANTOREL_FDS=,,2,,7,"}, {2, 7}},
      {{"VANTOREL_FDS= 2,"}, {2}},
      {{"VANTOREL_FDS=+7,"}, {7}},
      {{"VANTOREL_FDS=-1,7,"}, {7}},
      {{"VANTOREL_FDS=x,"}, {0}},
      {{"VANTOREL_FDS=2x,"}, {2}},
      {{"VANTOREL_FDS=255,256,"}, {255, 256}},
      {{"VANTOREL_FDS=1,300,2,256,"}, {1, 2, 256, 300}},
      {{"VANTOREL_FDS=300,"}, {300}},
      {{"VANTOREL_PRIVATE_FDS=2,"}, {2}},
      {{"VANTOREL_PRIVATE_FDS=2,300,"}, {2, 300}},
      // VANTOREL_FDS wins whenever it is set, even empty.
      {{"VANTOREL_FDS=", "VANTOREL_PRIVATE_FDS=2,"}, {}},
      {{"VANTOREL_FDS=7,", "VANTOREL_PRIVATE_FDS=2,"}, {7}},
  };
  fd_list fds;
  for (int fd : targets)
    fds.push_back({fd, channel::terminal});
  for (const row &c : rows) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    write_run w;
    w.mode = "tag";
    w.env = c.env;
    w.fds = fds;
    w.targets = targets;
    probe_result r = run(w);
    std::string terminal, report;
    for (int fd : targets) {
      terminal += c.marked_fds.contains(fd) ? marked(tag(fd), pre, post) : tag(fd);
      report += line(fd, static_cast<long>(tag(fd).size()));
    }
    EXPECT_EQ(r.terminal, terminal) << r;
    EXPECT_EQ(r.report, report) << r;
  }
}

// An ignored program tracks nothing and ignores VANTOREL_FORCE_WRITE; only
// an item equal to the whole path of the executable counts. Descriptor 1 is
// a tracked pipe (marked only when forcing works), 2 a tracked terminal.
TEST(write_startup, ignored_program_tracks_nothing) {
  const std::string exe = exe_path();
  const std::string base = std::filesystem::path(exe).filename().string();
  struct row {
    std::string ignored;
    bool ignored_here;
  };
  const row rows[] = {
      {exe, true},
      {"/bin/true," + exe + ",/usr/bin/env", true},
      {",," + exe + ",,", true},
      {"/bin/true," + exe, true},
      {exe + ",", true},
      {base, false},
      {"", false},
      {",,,", false},
      {exe.substr(0, exe.size() - 1), false},
      {exe + "x", false},
      {" " + exe, false},
      {exe_path("fortify"), false},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.ignored);
    write_run w;
    w.mode = "tag";
    w.env = {"VANTOREL_FDS=1,2,", "VANTOREL_FORCE_WRITE=1", "VANTOREL_IGNORED_BINARIES=" + c.ignored};
    w.fds = {{1, channel::pipe}, {2, channel::terminal}};
    w.targets = {2, 1};
    probe_result r = run(w);
    EXPECT_EQ(r.terminal, c.ignored_here ? tag(2) : marked(tag(2), pre, post)) << r;
    EXPECT_EQ(r.pipes[1], c.ignored_here ? tag(1) : marked(tag(1), pre, post)) << r;
    EXPECT_EQ(r.report, line(2, 3) + line(1, 3)) << r;
  }
}

// The first write runs the start-up; a successful write leaves errno as the
// program set it on every start-up path, including the failed terminal test
// of a tracked pipe and the lookup of the executable for the ignored list.
TEST(write_startup, errno_is_kept_across_the_start_up) {
  struct row {
    std::string what;
    std::vector<std::string> env;
    std::string pipe;
  };
  const std::string one = tag(1);
  const row rows[] = {
      {"no variables", {}, one},
      {"ignored program", {"VANTOREL_FDS=1,", "VANTOREL_IGNORED_BINARIES=" + exe_path()}, one},
      {"not ignored", {"VANTOREL_FDS=1,", "VANTOREL_IGNORED_BINARIES=/bin/true"}, one},
      {"tracked pipe", {"VANTOREL_FDS=1,"}, one},
      {"tracked pipe, forced", {"VANTOREL_FDS=1,", "VANTOREL_FORCE_WRITE=1"}, marked(one, pre, post)},
      {"overflow list", {"VANTOREL_FDS=1,300,301,"}, one},
      {"private list", {"VANTOREL_PRIVATE_FDS=1,"}, one},
      // strtol fails with ERANGE on the last item.
      {"list of junk", {"VANTOREL_FDS=a,-5,99999999999,99999999999999999999,"}, one},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    write_run w;
    w.mode = "tag";
    w.env = c.env;
    w.fds = {{1, channel::pipe}};
    w.targets = {1};
    probe_result r = run(w);
    EXPECT_EQ(r.pipes[1], c.pipe) << r;
    EXPECT_EQ(r.report, line(1, 3)) << r;
  }
}

}  // namespace
