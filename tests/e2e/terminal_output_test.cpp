// What reaches a marked terminal: the terminal test asked on every marked
// call, so that a descriptor put onto another file where the library does
// not see it is marked no more; stream calls that reach the terminal as one
// write; both markers of buffered streams in the stream; the program's own
// colours kept. With probes/terminal_output.c.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

std::string program(std::string_view variant) { return probe_path("terminal_output", variant); }

class terminal_output : public ::testing::TestWithParam<std::string_view> {
 protected:
  probe_result run(const std::vector<std::string> &args, bool preload = true,
                   std::vector<std::pair<int, channel>> fds = {{2, channel::terminal}}) {
    probe_options opt;
    opt.preload = preload;
    opt.env = {"VANTOREL_FDS=2,"};
    opt.fds = std::move(fds);
    return run_probe(program(GetParam()), args, opt);
  }
};

// A raw dup2 system call (as the Go runtime makes one) puts a pipe onto the
// tracked descriptor 2: what follows goes into the pipe without markers.
TEST_P(terminal_output, raw_dup2_onto_a_pipe_leaves_it_unmarked) {
  probe_result r = run({"rawdup2"}, true, {{2, channel::terminal}, {5, channel::pipe}});
  EXPECT_EQ(r.terminal, marked("before\n")) << r;
  EXPECT_EQ(r.pipes[5], "after\nw\n") << r;
  EXPECT_EQ(r.exit_code, 0) << r;
}

// A vforked child's stderr goes to its log before its exec fails, and its
// perror goes there unmarked; the parent's stderr, still the terminal, is
// marked after it.
TEST_P(terminal_output, vforked_child_log_leaves_the_parent_marked) {
  probe_result r = run({"vfork"}, true, {{2, channel::terminal}, {5, channel::pipe}});
  EXPECT_EQ(r.pipes[5], "exec: No such file or directory\n") << r;
  EXPECT_EQ(r.terminal, marked("parent\n")) << r;
  EXPECT_EQ(r.exit_code, 0) << r;
}

// Threads write to 2 while another puts a file onto it with a raw dup2: from
// then on their calls find 2 no terminal. The only marked calls that can
// reach the file are those already past their terminal test at that moment,
// at most one per writing thread (with the answer kept, every later call
// was marked).
TEST_P(terminal_output, file_put_onto_2_under_writing_threads_gets_no_markers) {
  scratch_dir dir("terminal_output");
  const std::string path = dir.file("log");
  probe_result r = run({"swap", path});
  ASSERT_EQ(r.report, "swapped\n") << r;
  std::string file = read_file(path);
  std::string both = unmarked(r.terminal) + unmarked(file);
  EXPECT_EQ(occurrences(both, "w\n") + occurrences(both, "f\n"), 4u * 2000u);
  EXPECT_LE(occurrences(file, std::string(default_pre)), 4u) << escaped(file.substr(0, 400));
  EXPECT_GT(occurrences(file, "w\n"), 0u);
}

// 64 threads print to stdout (untracked) and stderr (tracked), one pty: each
// stderr line reaches it whole with both markers around it, each stdout line
// without any.
TEST_P(terminal_output, threads_sharing_a_terminal_colour_only_stderr_lines) {
  probe_options opt;
  opt.env = {"VANTOREL_FDS=2,"};
  opt.fds = {{1, channel::terminal}, {2, channel::terminal}};
  probe_result r = run_probe(program(GetParam()), {"threads"}, opt);
  ASSERT_EQ(r.exit_code, 0) << r;
  const std::regex line(R"((\x1b\[31merr \d+\.\d+\n\x1b\[0m|out \d+\.\d+\n))");
  std::size_t err = 0, out = 0, at = 0;
  for (std::sregex_iterator it(r.terminal.begin(), r.terminal.end(), line), end; it != end; ++it) {
    ASSERT_EQ(static_cast<std::size_t>(it->position()), at) << "at byte " << at << ": "
                                                              << escaped(r.terminal.substr(at, 80));
    at += it->length();
    (it->str().starts_with("out") ? out : err) += 1;
  }
  EXPECT_EQ(at, r.terminal.size());
  EXPECT_EQ(err, 64u * 20u);
  EXPECT_EQ(out, 64u * 20u);
}

// A fully buffered stderr holds warnx's markers with its text, and they go
// out together (after the raw "|") at exit.
TEST_P(terminal_output, fully_buffered_reporter_keeps_its_markers_in_the_stream) {
  probe_result plain = run({"warnx-full"}, false);
  ASSERT_TRUE(plain.terminal.starts_with("|")) << plain;
  probe_result r = run({"warnx-full"});
  EXPECT_EQ(r.terminal, "|" + marked(plain.terminal.substr(1))) << r;
}

// A line-buffered stderr flushes "err\n" at its newline with both markers;
// "prompt: " waits in the stream with its own pair until the flush.
TEST_P(terminal_output, line_buffered_stream_flushes_both_markers) {
  probe_result plain = run({"prompt-line"}, false);
  ASSERT_EQ(plain.terminal, "err\n|prompt: ") << plain;
  probe_result r = run({"prompt-line"});
  EXPECT_EQ(r.terminal, marked("err") + "\n|" + marked("prompt: ")) << r;
}

// The program's own colour written in calls of their own is left alone, and
// the text after its reset is marked.
TEST_P(terminal_output, own_colour_in_separate_calls_is_kept) {
  probe_result r = run({"own-sgr"});
  EXPECT_EQ(r.terminal, "\033[33mwarning\033[0m" + marked(": plain\n")) << r;
}

// Each marked call on an unbuffered stream is one writev of markers and
// text (strace), after its one terminal test.
TEST_P(terminal_output, unbuffered_stream_call_is_one_system_call) {
  VANTOREL_REQUIRE_TOOL("strace");
  scratch_dir dir("terminal_output");
  const std::string log = dir.file("strace.log");
  probe_options opt;
  opt.env = {"VANTOREL_FDS=1,2,"};
  opt.fds = {{1, channel::terminal}, {2, channel::terminal}};
  probe_result r = run_probe(find_tool("strace"), {"-f", "-o", log, "-e", "trace=write,writev", program(GetParam()),
                                                   "streams"},
                             opt);
  EXPECT_EQ(r.terminal, marked("v=42\n") + marked("s\n") + marked("w\n") + marked("c") + marked("p") +
                            marked("u\n"))
      << r;
  std::vector<std::string> calls;
  std::ifstream in(log);
  const std::regex output(R"(\b(write|writev)\([12],)");
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, output))
      calls.push_back(line);
  ASSERT_EQ(calls.size(), 6u) << r;
  for (const std::string &call : calls)
    EXPECT_NE(call.find("writev("), std::string::npos) << call;
}

INSTANTIATE_TEST_SUITE_P(all, terminal_output, ::testing::ValuesIn(probe_variants), variant_name{});

// A Go program with C parts (cgo) sends its stderr to a log, as programs do
// for their panics: syscall.Dup3 is the Go runtime's own system call, which
// the library does not see. The C library's fputs to stderr after it puts
// no escape into the log; before it, on the terminal, it is marked.
TEST(terminal_output_go, cgo_program_redirecting_stderr_keeps_its_log_plain) {
  VANTOREL_REQUIRE_TOOL("golang-go:/usr/bin/go");
  scratch_dir dir("terminal_output_go");
  {
    std::ofstream main(dir.file("main.go"));
    main << R"(package main

// #include <stdio.h>
// static void say(const char *s) { fputs(s, stderr); }
import "C"

import (
	"os"
	"syscall"
)

func main() {
	C.say(C.CString("before\n"))
	f, err := os.Create(os.Args[1])
	if err != nil {
		os.Exit(2)
	}
	if err := syscall.Dup3(int(f.Fd()), 2, 0); err != nil {
		os.Exit(3)
	}
	C.say(C.CString("into the log\n"))
}
)";
  }
  probe_options build;
  build.preload = false;
  build.env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "GOCACHE=" VANTOREL_GO_CACHE, "GOPATH=" + dir.file("gopath"),
               "GO111MODULE=off", "CGO_ENABLED=1"};
  build.fds = {{1, channel::pipe}, {2, channel::pipe}};
  build.timeout_seconds = 180;
  probe_result built = run_probe("/usr/bin/go", {"build", "-o", dir.file("cgo_log"), dir.file("main.go")}, build);
  ASSERT_EQ(built.exit_code, 0) << built;

  probe_options opt;
  opt.env = {"VANTOREL_FDS=2,"};
  probe_result r = run_probe(dir.file("cgo_log"), {dir.file("log")}, opt);
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.terminal, marked("before\n")) << r;
  EXPECT_EQ(read_file(dir.file("log")), "into the log\n");
}

}  // namespace
