// A marked write is one system call: pre marker, text and post marker in one
// writev, the terminal test asked once per descriptor, short writes finished
// with only the caller's bytes counted; with probes/marked_write.c.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string program(std::string_view variant) { return probe_path("marked_write", variant); }

// A fresh directory under the build tree, removed with its contents.
class scratch_dir {
 public:
  scratch_dir() {
    std::filesystem::create_directories(VANTOREL_SCRATCH_DIR);
    std::string pattern = std::string(VANTOREL_SCRATCH_DIR) + "/run-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;
  ~scratch_dir() { std::filesystem::remove_all(path_); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

const char *strace_path() {
  for (const char *p : {"/usr/bin/strace", "/bin/strace"})
    if (::access(p, X_OK) == 0)
      return p;
  return nullptr;
}

// The system calls of a run under strace -f that match `call`, one per line.
struct traced_run {
  probe_result result;
  std::vector<std::string> calls;
};

traced_run run_traced(const std::string &target, const std::vector<std::string> &args, probe_options opt,
                      const std::string &trace, const std::regex &call) {
  scratch_dir dir;
  const std::string log = dir.path() + "/strace.log";
  std::vector<std::string> strace_args = {"-f", "-o", log, "-e", "trace=" + trace, target};
  strace_args.insert(strace_args.end(), args.begin(), args.end());
  traced_run t;
  t.result = run_probe(strace_path(), strace_args, opt);
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, call))
      t.calls.push_back(line);
  return t;
}

std::string joined_lines(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &l : lines)
    out += l + "\n";
  return out;
}

const std::regex output_on_2(R"(\b(write|writev)\(2,)");

class marked_write : public ::testing::TestWithParam<std::string_view> {};

// One line written to a tracked terminal: one writev with both markers, the
// caller's count returned; each marked write asks the terminal test again
// (one ioctl), as the descriptor may name another file by then.
TEST_P(marked_write, one_system_call_per_marked_write) {
  if (strace_path() == nullptr)
    VANTOREL_SKIP_MISSING("strace");
  probe_options opt;
  opt.env = {"VANTOREL_FDS=2,"};
  traced_run t = run_traced(program(GetParam()), {"twice"}, opt, "write,writev,ioctl",
                            std::regex(R"(\b(write|writev|ioctl)\(2,)"));
  EXPECT_EQ(t.result.terminal, marked("hello\n") + marked("hello\n")) << t.result;
  EXPECT_EQ(t.result.report, "ret=6 errno=EDOM\nret=6 errno=EDOM\n") << t.result;
  ASSERT_EQ(t.calls.size(), 4u) << joined_lines(t.calls);
  for (std::size_t i : {0u, 2u})
    EXPECT_NE(t.calls[i].find("ioctl(2, TCGETS"), std::string::npos) << joined_lines(t.calls);
  for (std::size_t i : {1u, 3u}) {
    EXPECT_NE(t.calls[i].find("writev(2, "), std::string::npos) << joined_lines(t.calls);
    EXPECT_NE(t.calls[i].find("= 15"), std::string::npos) << joined_lines(t.calls);
  }
}

// The terminal test follows the file: once 2 is a copy of the tracked pipe
// 1, its output is not marked.
TEST_P(marked_write, terminal_answer_follows_dup2) {
  probe_options opt;
  opt.env = {"VANTOREL_FDS=1,2,"};
  opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
  probe_result r = run_probe(program(GetParam()), {"retarget"}, opt);
  EXPECT_EQ(r.terminal, marked("a\n")) << r;
  EXPECT_EQ(r.pipes[1], "b\n") << r;
  EXPECT_EQ(r.report, "ret=2 errno=EDOM\nret=2 errno=EDOM\n") << r;
}

// A signal without SA_RESTART cuts the one writev short. Cut in the text:
// the result counts the caller's bytes that went, and the post marker
// follows them. Cut in a 1 MiB pre marker: the marker is finished, then the
// text and the post marker go, and the whole text counts.
TEST_P(marked_write, short_writes_are_finished) {
  const std::size_t big = 1 << 20;
  std::string text(big, '\0'), pre(big, '\0');
  for (std::size_t i = 0; i < big; ++i) {
    text[i] = static_cast<char>('a' + i % 26);
    pre[i] = static_cast<char>('A' + i % 26);
  }
  probe_options opt;
  opt.env = {"VANTOREL_FDS=7,", "VANTOREL_FORCE_WRITE=1"};
  opt.fds = {{5, channel::pipe}};

  probe_result t = run_probe(program(GetParam()), {"short", "text"}, opt);
  long written = -1;
  ASSERT_EQ(std::sscanf(t.report.c_str(), "ret=%ld errno=EDOM", &written), 1) << t;
  ASSERT_GT(written, 0) << t;
  // The signal came while the writev was under way: it was cut short.
  ASSERT_LT(written, static_cast<long>(big)) << t;
  EXPECT_TRUE(t.pipes[5] == marked(std::string_view(text).substr(0, static_cast<std::size_t>(written))))
      << "bytes received: " << t.pipes[5].size() << " of which text " << written;

  probe_result m = run_probe(program(GetParam()), {"short", "marker"}, opt);
  EXPECT_EQ(m.report, "ret=1 errno=EDOM\n") << m.report;
  EXPECT_TRUE(m.pipes[5] == pre + "x" + std::string(default_post)) << "bytes received: " << m.pipes[5].size();
}

// The markers are copied at the start-up: a program that then overwrites
// its environment block (for its process title) keeps them.
TEST_P(marked_write, markers_survive_the_environment_block) {
  probe_options opt;
  opt.env = {"VANTOREL_FDS=2,", "VANTOREL_PRE=<<", "VANTOREL_POST=>>"};
  probe_result r = run_probe(program(GetParam()), {"clobber"}, opt);
  EXPECT_EQ(r.terminal, "<<x>>") << r;
  EXPECT_EQ(r.report, "ret=1 errno=EDOM\n") << r;
}

// Lines of two processes on one terminal, the probe's marked ones ("e...")
// and its child's plain ones ("o...").
struct interleaving {
  int coloured = 0;  // lines of the child inside the markers
  int switches = 0;  // changes from one process's lines to the other's
  int e_lines = 0, o_lines = 0;
};

interleaving read_lines(const std::string &terminal) {
  interleaving out;
  bool inside = false, line_start = true;
  char last = 0;
  for (std::size_t i = 0; i < terminal.size();) {
    if (terminal.compare(i, default_pre.size(), default_pre) == 0) {
      inside = true;
      i += default_pre.size();
      continue;
    }
    if (terminal.compare(i, default_post.size(), default_post) == 0) {
      inside = false;
      i += default_post.size();
      continue;
    }
    char c = terminal[i++];
    if (line_start && (c == 'o' || c == 'e')) {
      out.coloured += c == 'o' && inside;
      (c == 'o' ? out.o_lines : out.e_lines)++;
      out.switches += last != 0 && last != c;
      last = c;
    }
    line_start = c == '\n';
  }
  return out;
}

// No line of the other process may come out coloured. The probe lets the
// other process write a line inside each marked write (before its system
// call), so the two processes' lines alternate throughout.
TEST_P(marked_write, other_process_output_is_never_coloured) {
  probe_options opt;
  opt.env = {"VANTOREL_FDS=2,"};
  opt.fds = {{1, channel::terminal}, {2, channel::terminal}};
  constexpr int lines = 3000;
  probe_result r = run_probe(program(GetParam()), {"race", std::to_string(lines)}, opt);
  ASSERT_EQ(r.exit_code, 0) << r.report;
  interleaving seen = read_lines(r.terminal);
  EXPECT_EQ(seen.e_lines, lines);
  EXPECT_EQ(seen.o_lines, lines);
  EXPECT_EQ(seen.coloured, 0) << seen.coloured << " lines of the other process inside the markers";
  EXPECT_EQ(seen.switches, 2 * lines - 1) << "the other process's lines did not meet every marked write";
}

INSTANTIATE_TEST_SUITE_P(all, marked_write, ::testing::ValuesIn(probe_variants), variant_name{});

// coreutils ls reports a missing file with error(): under the library the
// message costs at most two more writes than without, the markers.
TEST(marked_write_programs, ls_error_message_costs_at_most_the_two_marker_writes) {
  if (strace_path() == nullptr)
    VANTOREL_SKIP_MISSING("strace");
  probe_options opt;
  opt.fds = {{1, channel::pipe}, {2, channel::terminal}};
  opt.preload = false;
  traced_run p = run_traced("/bin/ls", {"/nonexistent"}, opt, "write,writev", output_on_2);
  opt.preload = true;
  opt.env = {"VANTOREL_FDS=2,"};
  traced_run r = run_traced("/bin/ls", {"/nonexistent"}, opt, "write,writev", output_on_2);
  ASSERT_FALSE(p.calls.empty()) << p.result;
  EXPECT_TRUE(r.result.terminal.starts_with(default_pre)) << r.result;
  EXPECT_TRUE(r.result.terminal.ends_with(default_post)) << r.result;
  EXPECT_LE(r.calls.size(), 6u) << joined_lines(r.calls);
  EXPECT_LE(r.calls.size(), p.calls.size() + 2) << joined_lines(r.calls);
  std::cout << "[          ] ls: " << p.calls.size() << " writes without the library, " << r.calls.size()
            << " with it\n";
}

}  // namespace
