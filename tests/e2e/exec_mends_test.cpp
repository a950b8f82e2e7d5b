// Exec and descriptor edge cases under the library, with
// probes/exec_mends.c: exec in forked children of a threaded program, very
// large environments and small thread stacks, close-on-exec descriptors,
// close_range and closefrom, long descriptor lists (start-up cost measured
// with callgrind) and long executable paths.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;
using fd_list = std::vector<std::pair<int, channel>>;

std::string probe(std::string_view variant = "o0") { return probe_path("exec_mends", variant); }

std::string probe_dir() { return fs::path(probe()).parent_path().string(); }

// PATH with the probe directory first, for execvp, execlp and execvpe.
std::string search_path() { return "PATH=" + probe_dir() + ":/usr/local/bin:/usr/bin:/bin"; }

// A fresh directory under the probe directory (where executables may run),
// removed with everything in it at the end of the test.
class scratch_dir {
 public:
  scratch_dir() {
    std::string pattern = probe_dir() + "/scratch-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;
  ~scratch_dir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string file(const std::string &name) const { return (path_ / name).string(); }
  const fs::path &path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Report lines that start with `prefix`, whole, in order.
strings lines_with(const std::string &report, const std::string &prefix) {
  strings out;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix))
      out.push_back(line);
  return out;
}

std::string without_markers(std::string bytes) {
  for (std::string_view m : {default_pre, default_post})
    for (auto at = bytes.find(m); at != std::string::npos; at = bytes.find(m))
      bytes.erase(at, m.size());
  return bytes;
}

std::string tag(int fd) { return "<" + std::to_string(fd) + ">"; }
std::string on(int fd) { return marked(tag(fd)); }  // tracked: marked tag
std::string off(int fd) { return tag(fd); }         // untracked: bare tag

struct run_options {
  strings env;
  bool preload = true;
  fd_list fds = {{2, channel::terminal}};
  int timeout_seconds = 20;
  std::string program;  // the -O0 probe when empty
};

probe_result run(const strings &steps, const run_options &o) {
  probe_options opt;
  opt.env = o.env;
  opt.preload = o.preload;
  opt.fds = o.fds;
  opt.timeout_seconds = o.timeout_seconds;
  return run_probe(o.program.empty() ? probe() : o.program, steps, opt);
}

strings concat(strings a, const strings &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const strings all_exec_functions = {"execve", "execv", "execvp", "execl", "execlp", "execle", "execvpe"};

// ---------------------------------------------------------------------------
// A program with a second thread that takes the C library's environment lock
// over and over forks children that exec /bin/true at once. The lock may be
// held at the fork; a child that then needs it never gets it. Every exec
// function must run the child's program as without the library.
TEST(exec_after_fork, threaded_parent_children_never_hang) {
  for (const std::string func : {"execv", "execvp", "execl", "execlp"}) {
    for (bool preload : {false, true}) {
      SCOPED_TRACE(func + (preload ? " with the library" : " without the library"));
      run_options o;
      o.env = {"VANTOREL_FDS=2,"};
      o.preload = preload;
      o.timeout_seconds = 60;
      // The write runs the library's start-up first.
      probe_result r = run({"write", "1", "", "forkexec", func, "200"}, o);
      EXPECT_EQ(r.report, "forkexec " + func + " runs=200 hung=0 failed=0\n") << r;
      EXPECT_EQ(r.exit_code, 0) << r;
    }
  }
}

// ---------------------------------------------------------------------------
// The library's own memory for an exec is sized by the caller's data, never
// on the stack: the C library's answer to a huge environment comes back,
// and a memory limit makes the call fail instead of crash.
TEST(exec_large_environment, two_million_variables) {
  run_options plain;
  plain.env = {"VANTOREL_FDS=2,"};
  plain.preload = false;
  probe_result without = run({"bigenv", "2000000"}, plain);
  ASSERT_EQ(without.report, "execve=-1 E2BIG\n") << without;

  run_options o;
  o.env = {"VANTOREL_FDS=2,"};
  probe_result r = run({"bigenv", "2000000"}, o);
  EXPECT_EQ(r.report, without.report) << r;
  EXPECT_EQ(r.exit_code, 0) << r;

  // No room for the vector: -1 with ENOMEM or E2BIG, as the C library could.
  probe_result limited = run({"bigenv", "2000000", "aslimit"}, o);
  EXPECT_TRUE(limited.report == "execve=-1 ENOMEM\n" || limited.report == "execve=-1 E2BIG\n") << limited;
  EXPECT_EQ(limited.exit_code, 0) << limited;
}

// A child forked by a thread with the smallest stack execs with 1,000
// variables: it runs the new program, which gets them all (and the
// private entry with the library).
TEST(exec_large_environment, execve_from_a_small_thread_stack) {
  for (bool preload : {false, true}) {
    SCOPED_TRACE(preload ? "with the library" : "without the library");
    run_options o;
    o.env = {"VANTOREL_FDS=2,"};
    o.preload = preload;
    probe_result r = run({"write", "1", "", "thread-execve", "1000"}, o);
    EXPECT_EQ(r.report, std::string(preload ? "envcount=1001\n" : "envcount=1000\n") +
                            "V999=x\nthread-execve status=0\n")
        << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

// ---------------------------------------------------------------------------
// The text an exec hands on. A tracked descriptor that the exec closes is
// left out, or the new program would mark whatever it opens there next: with
// VANTOREL_FORCE_WRITE, markers in a file's data. Everything else is handed
// on as the set holds it: descriptors that are not open, the table before
// the list, the list in its order, the empty set.
//
// Each case's steps keep 0 to 4 occupied (4 is /dev/null) and end with a
// library call, so the start-up has run; then the probe runs itself again,
// where the next file opened lands on 5.
TEST(exec_handed_on_text, close_on_exec_left_out_rest_unchanged) {
  struct row {
    std::string name;
    strings env;
    strings steps;
    std::string handed_on;
    bool data = true;  // 5 is free in the new program: write the data file there
  };
  const std::vector<row> rows = {
      {"dup3 with O_CLOEXEC", {"VANTOREL_FDS=2,"}, {"dup3-cloexec", "2", "5"}, "2,"},
      {"tracked copy later marked FD_CLOEXEC", {"VANTOREL_FDS=2,"}, {"dup2", "2", "5", "cloexec", "5"}, "2,"},
      {"listed descriptor opened close-on-exec", {"VANTOREL_FDS=2,5,"}, {"open-cloexec"}, "2,"},
      {"inherited list, close-on-exec copy", {"VANTOREL_PRIVATE_FDS=2,5,"}, {"dup3-cloexec", "2", "5"}, "2,"},
      {"descriptor that is not open stays", {"VANTOREL_FDS=2,"}, {"dup2", "2", "7", "rawclose", "7"}, "2,7,"},
      {"table first, then the list in list order, close-on-exec entry left out",
       {"VANTOREL_FDS=1,700,2,301,500,12,"},
       {"dup2", "2", "301", "dup3-cloexec", "2", "500"},
       "1,2,12,700,301,"},
      {"empty set", {"VANTOREL_FDS="}, {}, ""},
      {"every tracked descriptor close-on-exec", {"VANTOREL_FDS=2,"}, {"cloexec", "2"}, "", false},
  };
  scratch_dir dir;
  int n = 0;
  for (const std::string &func : all_exec_functions) {
    for (const row &c : rows) {
      SCOPED_TRACE(func + ": " + c.name);
      const std::string data_file = dir.file("data" + std::to_string(n++));
      strings next = {"var", "VANTOREL_PRIVATE_FDS"};
      if (c.data)
        next = concat({"data", data_file, "DATA"}, next);
      run_options o;
      o.env = concat(c.env, {"VANTOREL_FORCE_WRITE=1", search_path()});
      strings steps = concat(concat({"null", "4", "write", "1", ""}, c.steps), concat({"exec", func}, next));
      probe_result r = run(steps, o);
      EXPECT_EQ(lines_with(r.report, "VANTOREL_PRIVATE_FDS"), strings{"VANTOREL_PRIVATE_FDS=" + c.handed_on}) << r;
      if (c.data) {
        EXPECT_EQ(lines_with(r.report, "data "), (strings{"data fd=5", "data write=4"})) << r;
        EXPECT_EQ(read_file(data_file), "DATA") << r;
      }
      EXPECT_EQ(lines_with(r.report, "exec="), strings{}) << r;
      EXPECT_EQ(r.exit_code, 0) << r;
    }
  }
}

// A real shell: for a redirection of a group, bash keeps the tracked
// descriptor 2 in a close-on-exec copy while the group's command runs; the
// command must not get that copy's number. Once bash has put 2 back, the
// next command gets 2 again.
TEST(exec_handed_on_text, shell_saved_copy_of_stderr_left_out) {
  const std::string show_private = probe() + " var VANTOREL_PRIVATE_FDS";
  run_options o;
  o.env = {"VANTOREL_FDS=2,"};
  o.program = "/bin/bash";
  probe_result r = run({"-c", "{ " + show_private + "; } 2>/dev/null; " + show_private + " show 2"}, o);
  EXPECT_EQ(r.report, "VANTOREL_PRIVATE_FDS=\nVANTOREL_PRIVATE_FDS=2,\n") << r;
  EXPECT_EQ(r.terminal, on(2)) << r;
  EXPECT_EQ(r.exit_code, 0) << r;
}

// ---------------------------------------------------------------------------
// close_range and closefrom untrack what they close, and only that. Every
// case starts with 2 tracked (a terminal) and tracked copies on 5, 6 and
// 300, with VANTOREL_FORCE_WRITE set; its steps then close some of them.
// Descriptors the case looks at get the terminal back behind the library's
// back (raw dup2), so their tags show what is still tracked; a data file
// opened on a closed 5 must hold only its data. Results and errno, reported
// on the pipe at 1 (close_range may close the report descriptor), must be
// those of the run without the library.
TEST(close_range_and_closefrom, closed_descriptors_untracked) {
  scratch_dir dir;
  struct row {
    std::string name;
    strings close;      // the closing call, and steps right after it
    std::vector<int> shown;  // tags written after the terminal is put back on 6 and 300
    bool data;          // then the data file, which must land on 5
    std::string terminal;
    strings exec = {};  // last steps
  };
  const std::vector<row> rows = {
      {"one descriptor", {"close_range", "5", "5", "0"}, {6, 300}, true, on(6) + on(300)},
      {"everything from 3 up", {"close_range", "3", "~0", "0", "fill"}, {6, 300}, true, off(6) + off(300)},
      {"closefrom", {"closefrom", "5"}, {6, 300}, true, off(6) + off(300)},
      {"table part only", {"close_range", "5", "299", "0"}, {6, 300}, true, off(6) + on(300)},
      {"list entry only", {"close_range", "300", "300", "0"}, {5, 6, 300}, false, on(5) + on(6) + off(300)},
      {"unshare flag closes too", {"close_range", "5", "5", "unshare"}, {6, 300}, true, on(6) + on(300)},
      {"first above last: EINVAL, nothing untracked", {"close_range", "5", "3", "0"}, {5, 6, 300}, false,
       on(5) + on(6) + on(300)},
      {"unknown flag: EINVAL, nothing untracked", {"close_range", "5", "5", "bad"}, {5, 6, 300}, false,
       on(5) + on(6) + on(300)},
      // Closes nothing: 5 stays tracked here, and the exec closes it and
      // leaves it out of the text; the new program opens the data file there.
      {"close-on-exec flag", {"close_range", "5", "5", "cloexec"}, {5}, false, on(5),
       {"exec", "execv", "report-to", "1", "var", "VANTOREL_PRIVATE_FDS", "data", "DATA_FILE", "DATA"}},
  };
  int n = 0;
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    std::map<bool, probe_result> runs;
    std::map<bool, std::string> files;
    for (bool preload : {false, true}) {
      files[preload] = dir.file("data" + std::to_string(n++));
      strings steps = concat({"report-to", "1", "write", "1", "", "null", "4"},
                             {"dup2", "2", "5", "dup2", "2", "6", "dup2", "2", "300"});
      steps = concat(concat(steps, c.close), {"place", "2", "6", "place", "2", "300"});
      for (int fd : c.shown)
        steps = concat(steps, {"show", std::to_string(fd)});
      if (c.data)
        steps = concat(steps, {"data", "DATA_FILE", "DATA"});
      steps = concat(steps, c.exec);
      for (std::string &s : steps)
        if (s == "DATA_FILE")
          s = files[preload];
      run_options o;
      o.env = {"VANTOREL_FDS=2,", "VANTOREL_FORCE_WRITE=1"};
      o.preload = preload;
      o.fds = {{1, channel::pipe}, {2, channel::terminal}};
      runs[preload] = run(steps, o);
    }
    const probe_result &with = runs[true], &without = runs[false];
    EXPECT_EQ(with.terminal, c.terminal) << with;
    EXPECT_EQ(without.terminal, without_markers(c.terminal)) << without;
    // Without the library the new program gets no private list at all.
    const std::string private_line = "VANTOREL_PRIVATE_FDS";
    auto other_lines = [&](const probe_result &r) {
      strings out;
      for (const std::string &line : lines_with(r.pipes.at(1), ""))
        if (!line.starts_with(private_line))
          out.push_back(line);
      return out;
    };
    EXPECT_EQ(other_lines(with), other_lines(without)) << with << "\nwithout the library:\n" << without;
    EXPECT_EQ(lines_with(with.pipes.at(1), "close"), lines_with(without.pipes.at(1), "close")) << with;
    EXPECT_EQ(lines_with(with.pipes.at(1), "close").size(), 1u) << with;
    if (c.data || !c.exec.empty()) {
      EXPECT_EQ(lines_with(with.pipes.at(1), "data "), (strings{"data fd=5", "data write=4"})) << with;
      EXPECT_EQ(read_file(files[true]), "DATA") << with;
    }
    if (!c.exec.empty())
      EXPECT_EQ(lines_with(with.pipes.at(1), private_line), strings{private_line + "=2,6,300,"}) << with;
    EXPECT_EQ(with.report, "") << with;
    EXPECT_EQ(with.exit_code, 0) << with;
  }
}

// ---------------------------------------------------------------------------
// Long descriptor lists. The probe sets VANTOREL_FDS itself before its
// first output call to "2," and N distinct descriptors above 255 in a
// scrambled order, 256 + 2 * (k * 7919 % N), then the first tenth of them
// again (a text of 100,000 items is too long to come through an exec).

// The list as it must be handed on: "2,", then each item once, in order.
std::string handed_on_list(int n) {
  std::string text = "2,";
  for (long k = 0; k < n; ++k)
    text += std::to_string(256 + 2 * (k * 7919 % n)) + ",";
  return text;
}

std::string fnv1a(const std::string &s) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// Listed (even) and not listed (odd) descriptors, all below 1024 so that
// the default descriptor limit holds them.
const strings list_shows = {"show", "2",                                  //
                            "place", "2", "256", "show", "256",          //
                            "place", "2", "257", "show", "257",          //
                            "place", "2", "1000", "show", "1000",        //
                            "place", "2", "1001", "show", "1001"};
const std::string list_terminal = on(2) + on(256) + off(257) + on(1000) + off(1001);

TEST(long_descriptor_list, set_is_right) {
  {
    SCOPED_TRACE("10,000 items, handed on through an exec");
    run_options o;
    strings steps = concat({"setlist", "10000"}, list_shows);
    probe_result r = run(concat(steps, {"exec", "execv", "var-hash", "VANTOREL_PRIVATE_FDS"}), o);
    const std::string expected = handed_on_list(10000);
    EXPECT_EQ(r.report,
              "VANTOREL_PRIVATE_FDS len=" + std::to_string(expected.size()) + " fnv=" + fnv1a(expected) + "\n")
        << r;
    EXPECT_EQ(r.terminal, list_terminal) << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
  {
    SCOPED_TRACE("100,000 items");
    probe_result r = run(concat({"setlist", "100000"}, list_shows), {});
    EXPECT_EQ(r.report, "") << r;
    EXPECT_EQ(r.terminal, list_terminal) << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

// The start-up grows about linearly with the list: whole-run instructions
// (callgrind) with 100,000 items against 10,000, below 20 times (linear is
// about 10, n squared about 100). Only the probe has the library preloaded:
// valgrind runs env, which sets LD_PRELOAD and execs the probe; callgrind
// follows the exec and counts the probe alone.
TEST(long_descriptor_list, start_up_cost_grows_about_linearly) {
  VANTOREL_REQUIRE_TOOL("valgrind");
  const std::string valgrind = find_tool("valgrind");
  scratch_dir dir;
  auto instructions = [&](int n) -> long long {
    const std::string out = dir.file("callgrind." + std::to_string(n));
    run_options o;
    o.preload = false;
    o.timeout_seconds = 90;
    o.program = valgrind;
    strings args = {"--tool=callgrind", "--trace-children=yes", "--callgrind-out-file=" + out,
                    "--log-file=" + dir.file("valgrind." + std::to_string(n) + ".log"), "/usr/bin/env",
                    "LD_PRELOAD=" + library_path(), probe(), "setlist", std::to_string(n)};
    probe_result r = run(concat(args, list_shows), o);
    EXPECT_EQ(r.terminal, list_terminal) << "the library was not loaded, or the set is wrong" << r;
    EXPECT_EQ(r.exit_code, 0) << r;
    for (const std::string &line : lines_with(read_file(out), "summary: "))
      return std::stoll(line.substr(9));
    ADD_FAILURE() << "no callgrind summary in " << out << r;
    return -1;
  };
  const long long small = instructions(10000), large = instructions(100000);
  ASSERT_GT(small, 0);
  ASSERT_GT(large, 0);
  const double ratio = static_cast<double>(large) / static_cast<double>(small);
  std::printf("instructions: 10,000 items %lld, 100,000 items %lld, ratio %.2f\n", small, large, ratio);
  RecordProperty("instructions_10000", std::to_string(small));
  RecordProperty("instructions_100000", std::to_string(large));
  EXPECT_LT(ratio, 20.0);
}

// ---------------------------------------------------------------------------
// A program whose resolved path is longer than 600 bytes is ignored when it
// is listed; the same copy not listed, and the short path with the long one
// listed, are marked.
TEST(ignored_programs, long_executable_path) {
  scratch_dir dir;
  const fs::path deep = dir.path() / std::string(200, 'a') / std::string(200, 'b') / std::string(200, 'c');
  fs::create_directories(deep);
  const fs::path copy = deep / "probe_exec_mends_o0";
  fs::copy_file(probe(), copy);
  const std::string long_path = fs::canonical(copy).string();
  ASSERT_GT(long_path.size(), 600u);
  const std::string short_path = fs::canonical(probe()).string();

  struct row {
    std::string name;
    std::string program;
    std::string ignored;
    std::string terminal;
  };
  const std::vector<row> rows = {
      {"long path listed", long_path, short_path + "," + long_path, off(2)},
      {"long path not listed", long_path, short_path, on(2)},
      {"short path, long one listed", short_path, long_path, on(2)},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    run_options o;
    o.env = {"VANTOREL_FDS=2,", "VANTOREL_IGNORED_BINARIES=" + c.ignored};
    o.program = c.program;
    probe_result r = run({"exe", "show", "2"}, o);
    EXPECT_EQ(r.report, "exe len=" + std::to_string(c.program.size()) + "\n") << r;
    EXPECT_EQ(r.terminal, c.terminal) << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

}  // namespace
