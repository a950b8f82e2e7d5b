// The plan for a run: the verdict on COMMAND (judged in the environment it
// gets), the modes, the system and the descriptors decide whether it runs
// supervised; the markers come from the options; a program known not to be
// marked gets its warning; a supervised one runs without the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>

#include "launch.hpp"
#include "temp_dir.hpp"

using namespace vantorel_cli;

namespace {

const std::string fixtures = VANTOREL_CLI_FIXTURE_DIR;
const std::string static_program = fixtures + "/fixture_static", dynamic = fixtures + "/fixture_dynamic";
const std::string library = "/usr/lib/x86_64-linux-gnu/vantorel/libvantorel.so.0";

// The plan for `args` on a system that does not let vantorel supervise for
// the reason `unavailable` (empty: it does), with `env` as the environment
// and `terminal` saying which descriptors are terminals.
launch_plan plan_for(std::vector<std::string> args, const std::string &unavailable = "",
                     std::function<bool(int)> terminal = [](int) { return true; },
                     std::map<std::string, std::string> env = {}) {
  auto parsed = parse_options(args);
  if (!parsed)
    throw std::runtime_error(parsed.error);
  env.emplace("PATH", "/usr/bin:/bin");
  check_context ctx = process_check_context(*parsed.value);
  ctx.getenv_ = [env](const char *name) -> const char * {
    auto it = env.find(name);
    return it != env.end() ? it->second.c_str() : nullptr;
  };
  ctx.is_terminal = terminal;
  ctx.supervision_unavailable = [unavailable] { return unavailable; };
  auto plan = plan_launch(*parsed.value, library, ctx);
  if (!plan)
    throw std::runtime_error(plan.error);
  return *plan.value;
}

const env_change *change_of(const launch_plan &p, const std::string &name) {
  for (const env_change &c : p.changes)
    if (c.name == name)
      return &c;
  return nullptr;
}

TEST(plan_launch, supervises_what_the_library_cannot_reach_where_the_system_lets_it) {
  supervision_plan p = plan_for({static_program}).supervision;
  EXPECT_TRUE(p.supervise);
  EXPECT_EQ(p.program, static_program);
  EXPECT_EQ(p.watch.fds, std::vector<int>{2});
  EXPECT_EQ(p.watch.pre, "\033[31m");
  EXPECT_EQ(p.watch.post, "\033[0m");

  // Descriptor 1 and 2 open here, 250 closed; only terminals unless always.
  p = plan_for({"-d", "1,2,250", "--pre", "<", "--post", ">", static_program}, "",
               [](int fd) { return fd == 2 || fd == 250; })
          .supervision;
  EXPECT_EQ(p.watch.fds, std::vector<int>{2});
  EXPECT_EQ(p.watch.pre, "<");
  EXPECT_EQ(p.watch.post, ">");
  p = plan_for({"-d", "1,2,250", "--color=always", static_program}, "", [](int) { return false; })
          .supervision;
  EXPECT_EQ(p.watch.fds, (std::vector<int>{1, 2}));

  struct row {
    std::vector<std::string> args;
    std::string unavailable;
    bool terminal, supervise;
  };
  const row rows[] = {
      {{dynamic}, "", true, false},
      {{"--supervise=always", dynamic}, "", true, true},
      {{"--supervise=never", static_program}, "", true, false},
      {{"--color=never", static_program}, "", true, false},
      {{static_program}, "", false, false},  // nothing to mark
      {{static_program}, "this kernel has no seccomp notifications that wait killably (Linux 5.19)", true, false},
      {{"no-such-program-here"}, "", true, false},
  };
  for (const row &r : rows) {
    supervision_plan got = plan_for(r.args, r.unavailable, [&](int) { return r.terminal; }).supervision;
    EXPECT_EQ(got.supervise, r.supervise) << r.args.front() << " " << r.unavailable;
  }
}

TEST(plan_launch, a_supervised_program_gets_no_library_and_no_settings) {
  launch_plan p = plan_for({static_program}, "", [](int) { return true; },
                           {{"LD_PRELOAD", library + ":/other.so"}});
  ASSERT_TRUE(p.supervision.supervise);
  ASSERT_NE(change_of(p, "LD_PRELOAD"), nullptr);
  EXPECT_EQ(change_of(p, "LD_PRELOAD")->value, "/other.so");
  EXPECT_EQ(change_of(p, "VANTOREL_FDS"), nullptr);
  EXPECT_FALSE(p.warning);

  launch_plan preloaded = plan_for({dynamic});
  ASSERT_FALSE(preloaded.supervision.supervise);
  ASSERT_NE(change_of(preloaded, "LD_PRELOAD"), nullptr);
  EXPECT_EQ(change_of(preloaded, "LD_PRELOAD")->value, library);
  ASSERT_NE(change_of(preloaded, "VANTOREL_FDS"), nullptr);
  EXPECT_EQ(change_of(preloaded, "VANTOREL_FDS")->value, "2,");
}

TEST(plan_launch, warns_of_a_program_known_not_to_be_marked_as_it_will_run) {
  struct row {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string warning;  // part of it; empty: none
  };
  const row rows[] = {
      {{fixtures + "/fixture_writev_only"}, {}, "fixture_writev_only will not be marked: "},
      {{"--supervise=never", static_program}, {}, "is statically linked"},
      {{"-i", dynamic, dynamic}, {}, "ignore list"},
      {{dynamic}, {}, ""},
      {{static_program}, {}, ""},  // supervised
      // The AddressSanitizer program gets the option it needs with the
      // library: judged as it will run, it is marked.
      {{fixtures + "/fixture_asan"}, {}, ""},
      {{fixtures + "/fixture_asan"}, {{"ASAN_OPTIONS", "verify_asan_link_order=1"}}, "AddressSanitizer"},
      // Marking switched off: nothing to warn of.
      {{"--supervise=never", static_program}, {{"NO_COLOR", "1"}}, ""},
  };
  for (const row &r : rows) {
    launch_plan p = plan_for(r.args, "", [](int) { return true; }, r.env);
    if (r.warning.empty()) {
      EXPECT_FALSE(p.warning) << r.args.back() << ": " << p.warning.value_or("");
    } else {
      ASSERT_TRUE(p.warning) << r.args.back();
      EXPECT_NE(p.warning->find(r.warning), std::string::npos) << *p.warning;
    }
  }
}

// A script that hands over to a program only supervision reaches: the
// waiting vantorel's tree supervisor takes it over from the library, so
// nothing is said; with --exec none waits above it, which is said before
// running, with what to do.
TEST(plan_launch, warns_of_a_script_handing_over_to_what_only_supervision_reaches) {
  temp_dir t;
  std::string wrapper = t.write("wrapper", "#!/bin/sh\nexec " + static_program + " \"$@\"\n", 0755);
  launch_plan waiting = plan_for({wrapper, "x"});
  EXPECT_FALSE(waiting.supervision.supervise);  // the tree's supervisor, not vantorel's own filter
  EXPECT_FALSE(waiting.warning) << *waiting.warning;
  launch_plan p = plan_for({"--exec", wrapper, "x"});
  EXPECT_FALSE(p.supervision.supervise);
  ASSERT_TRUE(p.warning);
  EXPECT_NE(p.warning->find(wrapper + " will be partly marked: "), std::string::npos) << *p.warning;
  EXPECT_NE(p.warning->find("what to do: "), std::string::npos) << *p.warning;
  EXPECT_EQ(p.warning->find("--exec", p.warning->find("what to do: ")), std::string::npos) << *p.warning;
  EXPECT_TRUE(plan_for({"--supervise=always", wrapper}).supervision.supervise);
}

// The file is read only when its verdict can matter: when COMMAND may run
// supervised (a descriptor to watch) or a warning would be seen. The
// verdict looks COMMAND up along PATH, which nothing else here reads while
// the shells list is not built.
TEST(plan_launch, judges_the_program_only_when_the_verdict_can_matter) {
  struct row {
    std::vector<std::string> args;
    std::vector<int> terminals;
    bool judged;
  };
  const row rows[] = {
      {{static_program}, {}, false},                      // nothing watched, no warning seen
      {{static_program}, {2}, true},                      // watched
      {{"-d", "1", static_program}, {2}, true},           // the warning would be seen on 2
      {{"-q", "-d", "1", static_program}, {2}, false},    // quiet, 1 not a terminal
      {{"--color=always", static_program}, {}, true},     // watched on a pipe
      {{"--supervise=never", "-q", static_program}, {2}, false},
  };
  for (const row &r : rows) {
    auto parsed = parse_options(r.args);
    ASSERT_TRUE(parsed) << parsed.error;
    bool path_read = false;
    check_context ctx = process_check_context(*parsed.value);
    ctx.getenv_ = [&](const char *name) -> const char * {
      if (std::string_view(name) == "PATH") {
        path_read = true;
        return "/usr/bin:/bin";
      }
      return nullptr;
    };
    ctx.is_terminal = [&](int fd) { return std::find(r.terminals.begin(), r.terminals.end(), fd) != r.terminals.end(); };
    ctx.supervision_unavailable = [] { return std::string(); };
    auto plan = plan_launch(*parsed.value, library, ctx);
    ASSERT_TRUE(plan) << plan.error;
    EXPECT_EQ(path_read, r.judged) << ::testing::PrintToString(r.args);
  }
}

// VANTOREL_SHELLS is built only where an interactive shell may start on a
// terminal of the tree; otherwise the inherited list goes on as it is.
TEST(plan_launch, builds_the_shells_list_only_where_a_shell_may_start) {
  struct row {
    std::vector<std::string> args;
    bool stdin_terminal, built;
  };
  const row rows[] = {
      {{dynamic}, false, false},
      {{dynamic}, true, true},
      {{"bash", "-c", "true"}, false, true},
      {{"tmux"}, false, true},
  };
  for (const row &r : rows) {
    launch_plan p = plan_for(r.args, "6.18.0", [&](int fd) { return fd != 0 || r.stdin_terminal; });
    EXPECT_EQ(change_of(p, "VANTOREL_SHELLS") != nullptr, r.built) << ::testing::PrintToString(r.args);
  }
}

// The descriptors are read as the library reads its list: a list without
// its trailing comma, or with empty items, gives the same descriptors.
TEST(plan_supervision, reads_a_descriptor_list_without_its_trailing_comma) {
  auto parsed = parse_options({"prog"});
  ASSERT_TRUE(parsed) << parsed.error;
  check_context ctx = process_check_context(*parsed.value);
  ctx.getenv_ = [](const char *) -> const char * { return nullptr; };
  ctx.is_terminal = [](int) { return true; };
  verdict supervised;
  supervised.kind = marking::supervised;
  for (const char *fds : {"1,2", "1,,2,", "1,2,"}) {
    options o = *parsed.value;
    o.fds = fds;
    supervision_plan p = plan_supervision(o, ctx, supervised);
    EXPECT_TRUE(p.supervise) << fds;
    EXPECT_EQ(p.watch.fds, (std::vector<int>{1, 2})) << fds;
  }
}

}  // namespace
