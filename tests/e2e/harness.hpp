// End-to-end harness: runs a probe program with the built library in
// LD_PRELOAD, its descriptors connected to a raw pty or to pipes, and returns
// every byte that came out.
//
// A probe tells the test what its calls returned through the report
// descriptor (report_fd, a pipe), written with raw syscalls by report() from
// probes/probe.h, so the library never sees those bytes.
//
// Typical use:
//
//   probe_options opt;
//   opt.env = {"VANTOREL_FDS=2,"};
//   opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
//   probe_result r = run_probe(probe_path("write", variant), {"hello"}, opt);
//   EXPECT_EQ(r.terminal, marked("hello")) << r;
//   EXPECT_EQ(r.report, "ret=5\n") << r;
//   EXPECT_EQ(r.exit_code, 0) << r;
#pragma once

#include <array>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The descriptor number on which probes write their report. Tests may not
// list it in probe_options::fds.
inline constexpr int report_fd = 3;

// What a child descriptor is connected to.
enum class channel {
  terminal,  // the slave of the one pty of this run (raw mode)
  pipe,      // a pipe of its own, captured in probe_result::pipes
};

struct probe_options {
  // "NAME=value" entries on top of the base environment, which is PATH,
  // HOME (an empty directory of the test process's own), LANG=C, LC_ALL=C,
  // with `preload` LD_PRELOAD=preload_list(), and sanitizer_environment(). In a sanitizer build an LD_PRELOAD given here
  // gets the sanitizer runtime put ahead of it.
  // An entry replaces a base entry of the same name. Nothing is inherited
  // from the test process (no VANTOREL_*, no LD_PRELOAD of its own).
  std::vector<std::string> env;
  // Put the built library in LD_PRELOAD.
  bool preload = true;
  // Child descriptors and what they are. Descriptor 0, 1 or 2 not listed is
  // /dev/null (0 is the stdin pipe when stdin_data is given); every other
  // descriptor but report_fd is closed. Any number works, 300 included.
  std::vector<std::pair<int, channel>> fds = {{2, channel::terminal}};
  // Bytes on the child's descriptor 0 (then EOF); empty means /dev/null.
  // At most about 1 MiB (it is put in the pipe before the child starts).
  std::string stdin_data;
  // The child and everything it started are killed with SIGKILL after this.
  int timeout_seconds = 20;
};

struct probe_result {
  std::string terminal;             // every byte read from the pty master
  std::map<int, std::string> pipes;  // bytes per descriptor given as channel::pipe
  std::string report;               // bytes written on report_fd
  int exit_code = -1;               // exit status, 128+signal if killed by one,
                                    // -1 on timeout
  bool timed_out = false;
};

// Prints every field with control bytes escaped, for failure messages:
// EXPECT_EQ(...) << r;
std::ostream &operator<<(std::ostream &out, const probe_result &r);

// Runs `program` (a path; argv[0] is `program`, then `args`) and waits until
// it has exited and every descriptor it or its descendants held on the pty
// and the pipes is closed, or the timeout has passed. Throws
// std::invalid_argument for a bad descriptor list and std::runtime_error when
// the program cannot be started (not found, exec failed).
probe_result run_probe(const std::string &program, const std::vector<std::string> &args,
                       const probe_options &opt = {});

// The ABI under test: "x86_64", or "i386" when the test process's
// VANTOREL_TEST_ABI says so (the tests named e2e.i386.*): then the probes
// are the -m32 builds and the library is the i386 build. Throws
// std::invalid_argument for an ABI this build does not have.
std::string_view test_abi();

// The directory of the built probes (and helper libraries) of test_abi().
std::string probe_dir();

// Built probe programs: probe_dir() + "/probe_<name>_<variant>".
std::string probe_path(std::string_view name, std::string_view variant);

// Absolute path of the built libvantorel.so.0, or with test_abi() i386 the
// build tree's <build>/$LIB/vantorel/libvantorel.so.0 (a literal $LIB, which
// the dynamic linker expands to the directory of the program's own ABI), or
// the value of the test process's VANTOREL_TEST_LIBRARY when that is set and
// not empty.
std::string library_path();

// What LD_PRELOAD holds with probe_options::preload: library_path(), behind
// the sanitizer runtime in a sanitizer build.
std::string preload_list();

// The entries a sanitizer build adds to every probe's environment: the
// test's own ASAN_OPTIONS (leak detection turned off), UBSAN_OPTIONS,
// TSAN_OPTIONS and LSAN_OPTIONS. None in an ordinary build.
std::vector<std::string> sanitizer_environment();

// The builds of every probe: -O0, -O2 -D_FORTIFY_SOURCE=2, -O2
// -D_FILE_OFFSET_BITS=64. Constant, so usable in static initialisers:
//   INSTANTIATE_TEST_SUITE_P(all, my_test, ::testing::ValuesIn(probe_variants),
//                            variant_name{});
inline constexpr std::array<std::string_view, 3> probe_variants = {"o0", "fortify", "lfs"};

// Test-name generator for suites parameterised by a variant.
struct variant_name {
  template <typename Info>
  std::string operator()(const Info &info) const {
    return std::string(info.param);
  }
};

// For probes that hold the start-up (probes/start_up_hold.h): the start-up
// reads the program's path, where the probe holds it, only while a list of
// ignored programs is set; this one names no program.
inline const std::string start_up_hold_env = "VANTOREL_IGNORED_BINARIES=/nonexistent/no-program";

// The library's default markers, and `text` wrapped in them.
inline constexpr std::string_view default_pre = "\033[31m";
inline constexpr std::string_view default_post = "\033[0m";
std::string marked(std::string_view text, std::string_view pre = default_pre,
                   std::string_view post = default_post);

// `bytes` with control and non-ASCII bytes as C escapes, for messages.
std::string escaped(std::string_view bytes);

// `bytes` without any occurrence of `pre` and `post`: what a run without the
// library shows where the library marks.
std::string unmarked(std::string bytes, std::string_view pre = default_pre,
                     std::string_view post = default_post);

// How often `what` occurs in `bytes`, without overlaps.
std::size_t occurrences(std::string_view bytes, std::string_view what);

// "<fd>": the text probes write to show which descriptor an output went to.
std::string tag(int fd);

// The whole content of the file at `path`; empty when it cannot be read.
std::string read_file(const std::string &path);

// A fresh, empty directory under the build's probe directory (where programs
// may run, and where every test's files stay), removed with everything in it
// when the object goes.
class scratch_dir {
 public:
  explicit scratch_dir(std::string_view label = "scratch");
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;
  ~scratch_dir();
  const std::string &path() const { return path_; }
  // The path of `name` inside the directory.
  std::string file(std::string_view name) const;
  // Empties the directory (the directory itself stays, same path).
  void clear() const;

 private:
  std::string path_;
};

// find_tool, all_tools_required and VANTOREL_REQUIRE_TOOL.
#include "../require_tool.hpp"
