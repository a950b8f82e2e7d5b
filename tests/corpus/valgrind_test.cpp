// A few real programs under valgrind's memcheck with the built library
// preloaded into the program, descriptor 2 tracked and forced: any error
// valgrind reports fails the test, and the run must otherwise give what the
// program gives natively without the library.
//
// The library must reach the program only, not valgrind. Debian's
// /usr/bin/valgrind is a shell script that execs a dynamically linked
// launcher, and both would load the library from LD_PRELOAD and hand the
// tracked set on through their own exec. So the test starts the statically
// linked memcheck tool itself, with the two variables the launcher would
// give it; the tool ignores LD_PRELOAD for itself and passes it on to the
// program behind its own preload libraries.
#include "corpus_support.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef VANTOREL_VALGRIND_TOOL
#error "VANTOREL_VALGRIND_TOOL must name valgrind's memcheck tool"
#endif
#ifndef VANTOREL_VALGRIND_LAUNCHER
#error "VANTOREL_VALGRIND_LAUNCHER must name valgrind's launcher"
#endif

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

struct valgrind_case {
  std::string name;
  std::string program;
  strings args;
  int exit_code;  // natively, without the library
  std::string setup;
};

const std::vector<valgrind_case> cases = {
    {"ls_long_listing", "/usr/bin/ls", {"-lR", "--time-style=+T", "d", "/nonexistent"}, 2,
     "mkdir -p d/sub; printf 'x' > d/f; ln -s f d/link; : > d/sub/g"},
    {"sort_of_a_file", "/usr/bin/sort", {"-r", "words", "missing"}, 2,
     "printf 'pear\\napple\\nfig\\n' > words"},
    // Output through a pipe and through a saved copy of descriptor 2; the
    // shell's own view of the variables shows that nothing with the library
    // ran before it (an exec through the library would have replaced
    // VANTOREL_FDS by VANTOREL_PRIVATE_FDS).
    {"bash_pipe_and_saved_descriptor", "/bin/bash", {"-c", R"(
exec 3>&2
ls /nonexistent 2>&1 | cat >&3
echo "fds=$VANTOREL_FDS private=${VANTOREL_PRIVATE_FDS-unset}"
echo to-three >&3
exec 3>&-
echo err >&2
exit 4
)"}, 4, ""},
    {"make_with_a_failing_rule", "/usr/bin/make", {"-k"}, 2,
     "printf 'all: ok broken\\nok:\\n\\t@echo ok >&2\\nbroken:\\n\\tls /nonexistent\\n' > Makefile"},
    {"perl_streams_and_children", "/usr/bin/perl", {"-e", R"(
print "out\n";
printf STDERR "%s %d\n", "formatted", 42;
warn "a warning\n";
system("/usr/bin/ls", "/nonexistent");
my $pid = fork();
if ($pid == 0) { print STDERR "child\n"; exit 3 }
waitpid($pid, 0);
print "child ", $? >> 8, "\n";
$! = 0; $? = 0;
die "dying\n";
)"}, 255, ""},
};

void PrintTo(const valgrind_case &c, std::ostream *out) { *out << c.name; }

class under_valgrind : public ::testing::TestWithParam<valgrind_case> {};

TEST_P(under_valgrind, no_errors_and_same_results) {
  const valgrind_case &c = GetParam();
  const std::string tool = VANTOREL_VALGRIND_TOOL;
  VANTOREL_REQUIRE_TOOL("valgrind", c.name.substr(0, c.name.find('_')));
  ASSERT_TRUE(fs::exists(tool)) << "valgrind's memcheck tool not found: '" << tool << "'";
  // The case name begins with the program it runs.
  VANTOREL_REQUIRE_TOOL(c.name.substr(0, c.name.find('_')));

  scratch_dir dir(c.name);
  working_directory in_dir(dir.path());
  const std::string log = dir.path() + "/valgrind.log";

  probe_options opt;
  opt.env = {"TZ=UTC", "VANTOREL_FDS=2,", "VANTOREL_FORCE_WRITE=1",
             "VANTOREL_PRE=" + std::string(corpus_pre), "VANTOREL_POST=" + std::string(corpus_post)};
  opt.fds = {{1, channel::pipe}, {2, channel::pipe}};
  opt.timeout_seconds = 120;
  if (!c.setup.empty()) {
    probe_options setup_opt = opt;
    setup_opt.preload = false;
    probe_result s = run_probe("/bin/bash", {"-e", "-c", c.setup}, setup_opt);
    ASSERT_EQ(s.exit_code, 0) << "setup failed" << s;
  }

  probe_options native_opt = opt;
  native_opt.preload = false;
  probe_result native = run_probe(c.program, c.args, native_opt);
  ASSERT_EQ(native.exit_code, c.exit_code) << native;

  probe_options vg_opt = opt;
  vg_opt.env.push_back("VALGRIND_LIB=" + fs::path(tool).parent_path().string());
  vg_opt.env.push_back("VALGRIND_LAUNCHER=" + std::string(VANTOREL_VALGRIND_LAUNCHER));
  strings args = {"--error-exitcode=1", "--trace-children=no", "--log-file=" + log, c.program};
  args.insert(args.end(), c.args.begin(), c.args.end());
  probe_result r = run_probe(tool, args, vg_opt);
  const std::string report = read_file(log);

  EXPECT_FALSE(r.timed_out) << r;
  EXPECT_NE(report.find("Command: " + c.program), std::string::npos) << report;
  EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
  EXPECT_EQ(r.exit_code, native.exit_code) << r << report;
  EXPECT_EQ(r.pipes.at(1), native.pipes.at(1)) << r << "natively:" << native;
  marker_scan scan = scan_markers(r.pipes.at(2));
  EXPECT_EQ(scan.fault, "") << r;
  EXPECT_EQ(scan.text, native.pipes.at(2)) << r << "natively:" << native;
  // Marked: the library was loaded into the program.
  EXPECT_GT(scan.pairs, 0u) << r;
  EXPECT_EQ(scan.unmarked, "") << r;
}

INSTANTIATE_TEST_SUITE_P(programs, under_valgrind, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<valgrind_case> &info) { return info.param.name; });

}  // namespace
