// End-to-end tests of the descriptor lifecycle interposers with
// probes/lifecycle.c. Each case runs a scenario of the probe twice: with the
// library, where the "<fd>" tags that the probe writes show by their markers
// which descriptors are tracked, and without it, whose results and errno
// every call must reproduce exactly.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using fd_list = std::vector<std::pair<int, channel>>;

// Descriptor 2 is the tracked terminal, 4 an untracked one on the same pty.
const fd_list two_terminals = {{2, channel::terminal}, {4, channel::terminal}};
// And 5 on it too, for the environment to name.
const fd_list with_5 = {{2, channel::terminal}, {4, channel::terminal}, {5, channel::terminal}};

std::string on(int fd) { return marked(tag(fd)); }  // tracked: marked tag
std::string off(int fd) { return tag(fd); }         // untracked: bare tag


struct scenario {
  std::string name;
  std::string arg;  // fcntl entry point, or the first call of "first"
  std::vector<std::string> env = {"VANTOREL_FDS=2,"};
  fd_list fds = two_terminals;
  std::string variant = "o0";
};

std::ostream &operator<<(std::ostream &out, const scenario &s) {
  return out << s.name << " " << s.arg << " " << s.variant << " " << ::testing::PrintToString(s.env);
}

probe_result run(const scenario &s, bool preload) {
  probe_options opt;
  opt.env = s.env;
  opt.fds = s.fds;
  opt.preload = preload;
  std::vector<std::string> args = {s.name};
  if (!s.arg.empty())
    args.push_back(s.arg);
  return run_probe(probe_path("lifecycle", s.variant), args, opt);
}

// Runs `s` with and without the library: the terminal must show exactly
// `terminal`, and every reported result and errno must be the same in both.
// Returns the report of the run with the library.
std::string check(const scenario &s, const std::string &terminal) {
  SCOPED_TRACE(::testing::PrintToString(s));
  probe_result with = run(s, true);
  probe_result without = run(s, false);
  EXPECT_EQ(with.terminal, terminal) << with;
  EXPECT_EQ(with.report, without.report) << with << "\nwithout the library:\n" << without;
  EXPECT_EQ(without.terminal, unmarked(terminal)) << without;
  EXPECT_EQ(with.report.find("failed"), std::string::npos) << with;
  EXPECT_EQ(with.exit_code, 0) << with;
  EXPECT_EQ(without.exit_code, 0) << without;
  return with.report;
}

// dup, dup2, dup3 and close with VANTOREL_FDS=2,. Descriptors that a step
// must have untracked get a terminal again behind the library's back (raw
// dup2 in the probe), so their tag shows the tracking that is left.
TEST(lifecycle, duplicates_take_the_tracking_of_their_source) {
  struct row {
    scenario s;
    std::string terminal;
  };
  const row rows[] = {
      {{"dup2"}, on(5) + on(2)},
      {{"dup"}, on(5)},
      {{"dup2_self"}, on(2)},
      // 4 is a copy of the same open file, as `2>&1` makes: no reopened
      // terminal (descriptor_replacement_test has those).
      {{"dup2_untracked"}, on(2) + off(2) + off(4)},
      {{"dup2_bad"}, on(2)},
      {{"dup3"}, on(7) + off(8) + on(2)},
      // 5 is tracked from the environment, then closed behind the library's
      // back: a duplicate of an untracked descriptor landing there clears it
      // (control: place5).
      {{"place5", "", {"VANTOREL_FDS=2,5,"}, with_5}, on(5)},
      {{"dup_untracked", "", {"VANTOREL_FDS=2,5,"}, with_5}, off(5)},
  };
  for (const row &c : rows)
    check(c.s, c.terminal);
}

// The overflow list above 255: a duplicate goes in once, close takes it out,
// and removing a middle entry keeps the others.
TEST(lifecycle, list_above_255_holds_each_duplicate_once_in_order) {
  const fd_list with_300 = {{2, channel::terminal}, {4, channel::terminal}, {300, channel::terminal}};
  struct row {
    scenario s;
    std::string terminal;
  };
  const row rows[] = {
      {{"fd300"}, on(300) + off(300)},
      {{"fd300_twice"}, off(300)},
      {{"fd300_middle"}, on(300) + off(301) + on(302)},
      // Named twice by the environment, still one close untracks it.
      {{"fd300_open", "", {"VANTOREL_FDS=2,300,300,"}, with_300}, on(300) + off(300)},
  };
  for (const row &c : rows)
    check(c.s, c.terminal);
}

// close and fclose untrack before forwarding: a number handed out again
// afterwards is not marked, also when the close itself failed.
TEST(lifecycle, close_untracks_even_when_it_fails) {
  struct row {
    scenario s;
    std::string terminal;
    std::string failed_close;  // report line of a close that must fail
  };
  const row rows[] = {
      {{"close_twice"}, off(2), "close(2)=-1 EBADF\n"},
      {{"close_reopen"}, on(2) + off(2)},
      {{"fclose_stderr"}, on(2) + off(2)},
      // 5 is tracked from the environment, then closed behind the
      // library's back: close(5) fails with EBADF and still untracks it
      // (control: place5 above).
      {{"close_failing", "", {"VANTOREL_FDS=2,5,"}, with_5}, off(5), "close(5)=-1 EBADF\n"},
      // close(2) as the first call runs the start-up before it untracks 2:
      // 5 stays tracked although VANTOREL_FDS is emptied right after.
      {{"close_first", "", {"VANTOREL_FDS=2,5,"}, {{2, channel::terminal}, {4, channel::terminal}, {5, channel::terminal}}},
       on(5) + off(2)},
  };
  for (const row &c : rows) {
    std::string report = check(c.s, c.terminal);
    if (!c.failed_close.empty())
      EXPECT_NE(report.find(c.failed_close), std::string::npos) << report;
  }
}

// The probe's first call into the library, then VANTOREL_FDS=2, is set and
// 2 written: it is marked exactly when the first call did not run the
// start-up. Failing duplications, close(-1), fcntl commands that copy
// nothing and fclose of a stream without descriptor run none.
class lifecycle_first : public ::testing::TestWithParam<std::string_view> {};

TEST_P(lifecycle_first, only_calls_that_record_something_run_the_start_up) {
  struct row {
    std::string call;
    bool starts_up;
  };
  const row rows[] = {
      {"close(-1)", false},      {"close(9)", true},       {"dup(-1)", false},
      {"dup(2)", true},          {"dup2(9,5)", false},     {"dup2(2,5)", true},
      {"dup3(9,5,0)", false},    {"F_DUPFD(9,10)", false}, {"F_DUPFD(2,10)", true},
      {"F_GETFD(2)", false},     {"F_DUPFD_CLOEXEC(2,10)", true},
      {"fclose(memory)", false}, {"fclose(file)", true},
  };
  for (const row &c : rows) {
    scenario s{"first", c.call, {}, {{2, channel::terminal}}, std::string(GetParam())};
    check(s, c.starts_up ? off(2) : on(2));
  }
}

INSTANTIATE_TEST_SUITE_P(all, lifecycle_first, ::testing::ValuesIn(probe_variants), variant_name{});

// fcntl through each entry point a program can reach in each build: the
// direct call (fcntl64 under large-file support) and both exported symbols.
class lifecycle_fcntl : public ::testing::TestWithParam<std::tuple<std::string_view, std::string_view>> {
 protected:
  scenario make(std::string name, std::vector<std::string> env = {"VANTOREL_FDS=2,"}) const {
    auto [variant, entry] = GetParam();
    return scenario{std::move(name), std::string(entry), std::move(env), two_terminals, std::string(variant)};
  }
};

// F_DUPFD and F_DUPFD_CLOEXEC copy the tracking of their source.
TEST_P(lifecycle_fcntl, both_copying_commands_copy_the_tracking) {
  check(make("fcntl_dupfd"), on(10) + off(11) + on(20) + on(2));
  // 12 and 13 tracked from the environment, then closed behind the
  // library's back: a copy of the untracked 4 clears each.
  scenario s = make("fcntl_dupfd_onto_tracked", {"VANTOREL_FDS=2,12,13,"});
  s.fds = {{2, channel::terminal}, {4, channel::terminal}, {12, channel::terminal}, {13, channel::terminal}};
  check(s, off(12) + off(13));
}

// Commands that are only forwarded: the integer or lock-record argument
// arrives intact and the result comes back unchanged.
TEST_P(lifecycle_fcntl, other_commands_pass_their_argument_through) {
  std::string report = check(make("fcntl_args"), on(2));
  EXPECT_EQ(report,
            "F_GETFD(2)=0 EDOM\n"
            "F_SETFD(2,FD_CLOEXEC)=0 EDOM\n"
            "F_GETFD(2)=1 EDOM\n"
            "F_GETFL(t)&ACCMODE=2 EDOM\n"
            "F_SETFL(t,APPEND|NONBLOCK)=0 EDOM\n"
            "F_GETFL(t)&(APPEND|NONBLOCK)=" +
                std::to_string(O_APPEND | O_NONBLOCK) +
                " EDOM\n"
                "F_SETLK(t,WR 3+10)=0 EDOM\n"
                "child F_GETLK(t)=0 EDOM\n"
                "child lock type=WR start=3 len=10 pid=parent\n"
                "child F_SETLK(t,RD 5+1)=-1 EAGAIN\n"
                "F_GETLK after child=0 EDOM\n"
                "own lock type=UN\n"
                "cmd 9999=-1 EINVAL\n"
                "F_GETFD(-1)=-1 EBADF\n");
}

INSTANTIATE_TEST_SUITE_P(all, lifecycle_fcntl,
                         ::testing::Combine(::testing::ValuesIn(probe_variants),
                                            ::testing::Values("plain", "fcntl", "fcntl64")),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param)) + "_" + std::string(std::get<1>(info.param));
                         });

}  // namespace
