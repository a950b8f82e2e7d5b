// Stream, standard-output and formatted-output interposers, end to end: each
// member is called in a probe on marked, unmarked, failing and memory
// streams, and the bytes, results and errno are compared with a run of the
// same probe without the library.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using fd_list = std::vector<std::pair<int, channel>>;

const fd_list both_terminal = {{1, channel::terminal}, {2, channel::terminal}};

struct member {
  const char *name;
  bool std_out;      // standard-output member: writes to whatever `stdout` is
  const char *text;  // what the probe's single call writes
};

const member members[] = {
    {"fwrite", false, "ab"},
    {"fputs", false, "ab"},
    {"fputc", false, "x"},
    {"putc", false, "x"},
    {"_IO_putc", false, "x"},
    {"putchar", true, "x"},
    {"puts", true, "ab\n"},
    {"printf", true, "v=42;"},
    {"fprintf", false, "v=42;"},
    {"vprintf", true, "v=42;"},
    {"vfprintf", false, "v=42;"},
    {"__printf_chk", true, "v=42;"},
    {"__fprintf_chk", false, "v=42;"},
    {"__vprintf_chk", true, "v=42;"},
    {"__vfprintf_chk", false, "v=42;"},
    {"fwrite_unlocked", false, "ab"},
    {"fputs_unlocked", false, "ab"},
    {"fputc_unlocked", false, "x"},
    {"putc_unlocked", false, "x"},
    {"putchar_unlocked", true, "x"},
    {"__overflow", false, "x"},
};

void PrintTo(const member &m, std::ostream *out) { *out << m.name; }

// "[text]" as the probe reports a memory stream's content.
std::string memory_text(std::string_view text) {
  std::string out = "[";
  for (char c : text)
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "]";
}

struct member_name {
  template <typename Info>
  std::string operator()(const Info &info) const {
    return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
  }
};

// Where a row's output lands.
constexpr int on_terminal = -1;
constexpr int in_memory = -2;

struct row {
  const char *what;
  const char *stream;  // the probe's STREAM (for standard-output members: what `stdout` becomes)
  fd_list fds;
  std::vector<std::string> env;
  int where;  // on_terminal, in_memory or a pipe descriptor
  bool marks;
};

const std::vector<std::string> everything_forced = {
    "VANTOREL_FDS=0,1,2,3,4,5,6,7,8,9,300,", "VANTOREL_FORCE_WRITE=1"};

// Streams on which the call succeeds. For a standard-output member the probe
// first assigns the stream to `stdout`, so these rows also show that the
// member tests and marks the stream `stdout` holds at the time of the call.
const std::vector<row> success_rows = {
    {"stderr, descriptor 2 tracked", "err", both_terminal, {"VANTOREL_FDS=2,"}, on_terminal, true},
    {"stderr, only descriptor 1 tracked", "err", both_terminal, {"VANTOREL_FDS=1,"}, on_terminal, false},
    {"stderr, nothing tracked", "err", both_terminal, {}, on_terminal, false},
    {"stdout, descriptor 1 tracked", "out", both_terminal, {"VANTOREL_FDS=1,"}, on_terminal, true},
    {"stdout, only descriptor 2 tracked", "out", both_terminal, {"VANTOREL_FDS=2,"}, on_terminal, false},
    {"stderr on a tracked pipe", "err", {{2, channel::pipe}}, {"VANTOREL_FDS=2,"}, 2, false},
    {"stderr on a tracked pipe, forced", "err", {{2, channel::pipe}}, {"VANTOREL_FDS=2,", "VANTOREL_FORCE_WRITE=1"}, 2, true},
    {"descriptor 300, tracked", "fd300", {{2, channel::terminal}, {300, channel::terminal}}, {"VANTOREL_FDS=300,"}, on_terminal, true},
    {"descriptor 300, untracked", "fd300", {{2, channel::terminal}, {300, channel::terminal}}, {"VANTOREL_FDS=2,"}, on_terminal, false},
    {"pipe 5 while descriptor 1 is tracked", "pipe5", {{1, channel::terminal}, {5, channel::pipe}}, {"VANTOREL_FDS=1,"}, 5, false},
    {"pipe 5, tracked and forced", "pipe5", {{1, channel::terminal}, {5, channel::pipe}}, {"VANTOREL_FDS=5,", "VANTOREL_FORCE_WRITE=1"}, 5, true},
    {"fmemopen, everything tracked and forced", "mem", both_terminal, everything_forced, in_memory, false},
    {"open_memstream, everything tracked and forced", "memstream", both_terminal, everything_forced, in_memory, false},
};

// Streams on which the call fails; `marks` says whether the marked path is
// taken (the markers fail as well, silently).
const std::vector<row> failure_rows = {
    {"read-only stream on tracked terminal 2", "rdonly", both_terminal, {"VANTOREL_FDS=2,"}, on_terminal, true},
    {"read-only stream, untracked", "rdonly", both_terminal, {}, on_terminal, false},
    {"/dev/full, tracked and forced", "full", {{2, channel::terminal}}, {"VANTOREL_FDS=9,", "VANTOREL_FORCE_WRITE=1"}, on_terminal, true},
    {"/dev/full, tracked", "full", {{2, channel::terminal}}, {"VANTOREL_FDS=9,"}, on_terminal, false},
    {"closed descriptor, tracked and forced", "closed", {{2, channel::terminal}}, {"VANTOREL_FDS=9,", "VANTOREL_FORCE_WRITE=1"}, on_terminal, true},
    {"closed descriptor, tracked", "closed", {{2, channel::terminal}}, {"VANTOREL_FDS=9,"}, on_terminal, false},
};

// `text` marked as a row's stream has it: a line-buffered one (stdout on the
// terminal; the probe's other streams are unbuffered) flushes at the
// newline, so a line's post marker goes before it.
std::string marked_as_in(const row &c, std::string_view text) {
  bool line_buffered = c.where == on_terminal && std::string_view(c.stream) == "out";
  if (line_buffered && text.ends_with('\n'))
    return marked(text.substr(0, text.size() - 1)) + "\n";
  return marked(text);
}

std::string output_of(const probe_result &r, int where) {
  if (where == on_terminal)
    return r.terminal;
  if (where == in_memory)
    return "";
  auto it = r.pipes.find(where);
  return it == r.pipes.end() ? std::string() : it->second;
}

std::string report_value(const std::string &report, const std::string &key) {
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + "="))
      return line.substr(key.size() + 1);
  return "<missing " + key + ">";
}

class stream_member : public ::testing::TestWithParam<std::tuple<std::string_view, member>> {
 protected:
  std::string variant() const { return std::string(std::get<0>(GetParam())); }
  const member &m() const { return std::get<1>(GetParam()); }

  probe_result run(const row &c, bool preload) {
    probe_options opt;
    opt.preload = preload;
    opt.fds = c.fds;
    opt.env = c.env;
    return run_probe(probe_path("streams", variant()), {"call", m().name, c.stream}, opt);
  }

  // The run without the library, once per stream and descriptor layout.
  const probe_result &plain(const row &c) {
    std::ostringstream key;
    key << c.stream;
    for (auto [fd, ch] : c.fds)
      key << ' ' << fd << (ch == channel::terminal ? 't' : 'p');
    auto it = plain_runs.find(key.str());
    if (it == plain_runs.end())
      it = plain_runs.emplace(key.str(), run(c, false)).first;
    return it->second;
  }

  std::map<std::string, probe_result> plain_runs;
};

// One call, one pair of markers around exactly the call's output, on the
// stream the member writes to and only when its descriptor passes the test;
// otherwise the bytes of a run without the library. Results always equal.
TEST_P(stream_member, success_bytes_and_results) {
  for (const row &c : success_rows) {
    SCOPED_TRACE(c.what);
    const probe_result &p = plain(c);
    ASSERT_EQ(p.exit_code, 0) << p;
    probe_result r = run(c, true);
    ASSERT_EQ(r.exit_code, 0) << r;

    if (c.where == in_memory) {
      EXPECT_EQ(report_value(p.report, "mem"), memory_text(m().text)) << p;
      EXPECT_EQ(r.report, p.report) << r;  // errno included
      EXPECT_EQ(r.terminal, "") << r;
      continue;
    }
    ASSERT_EQ(output_of(p, c.where), m().text) << p;
    EXPECT_EQ(report_value(p.report, "errno"), "EDOM") << p;
    EXPECT_EQ(output_of(r, c.where), c.marks ? marked_as_in(c, m().text) : std::string(m().text)) << r;
    EXPECT_EQ(r.report, p.report) << r;
    if (c.where != on_terminal)
      EXPECT_EQ(r.terminal, "") << r;
  }
}

// A failing call returns the forwarded EOF or short count with its errno,
// marked or not; the failed markers change neither.
TEST_P(stream_member, failure_results_and_errno) {
  const bool counts = std::string_view(m().name).starts_with("fwrite");
  for (const row &c : failure_rows) {
    SCOPED_TRACE(c.what);
    const probe_result &p = plain(c);
    ASSERT_EQ(p.exit_code, 0) << p;
    EXPECT_EQ(report_value(p.report, "ret"), counts ? "0" : "-1") << p;
    EXPECT_EQ(report_value(p.report, "errno"), c.stream == std::string("full") ? "ENOSPC" : "EBADF") << p;
    EXPECT_EQ(p.terminal, "") << p;

    probe_result r = run(c, true);
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(r.report, p.report) << r;
    EXPECT_EQ(r.terminal, "") << r;
  }
}

INSTANTIATE_TEST_SUITE_P(all, stream_member,
                         ::testing::Combine(::testing::ValuesIn(probe_variants), ::testing::ValuesIn(members)),
                         member_name{});

class streams : public ::testing::TestWithParam<std::string_view> {
 protected:
  probe_result run(std::vector<std::string> args, std::vector<std::string> env, bool preload = true,
                   fd_list fds = both_terminal) {
    probe_options opt;
    opt.preload = preload;
    opt.env = std::move(env);
    opt.fds = std::move(fds);
    return run_probe(probe_path("streams", GetParam()), args, opt);
  }
};

// In a fully buffered stream the markers sit in the buffer in order with the
// text: nothing reaches the descriptor before the flush (the raw "|" and "#"
// written just before each flush come first). Calls whose markers would
// touch in the buffer share one pair: the post marker still last in the
// buffer is taken back.
TEST_P(streams, buffered_stream_keeps_markers_in_order) {
  probe_result p = run({"buffered"}, {}, false);
  ASSERT_EQ(p.terminal, "|abcd#v=1x\n") << p;

  probe_result r = run({"buffered"}, {"VANTOREL_FDS=1,2,"});
  EXPECT_EQ(r.terminal, "|" + marked("abcd") + "#" + marked("v=1x\n")) << r;
  EXPECT_EQ(r.exit_code, 0) << r;

  probe_result u = run({"buffered"}, {"VANTOREL_FDS=0,"});
  EXPECT_EQ(u.terminal, p.terminal) << u;
}

// Calls as the compiler leaves them in each build (printf("x\n") becomes
// puts, printf becomes __printf_chk under fortify): each marked exactly once;
// a call that outputs nothing has no markers around nothing.
TEST_P(streams, direct_calls_are_marked_once) {
  probe_result p = run({"direct"}, {}, false);
  ASSERT_EQ(p.terminal, "v=42;x\ne=7;p\ncs;kw;") << p;

  probe_result r = run({"direct"}, {"VANTOREL_FDS=1,2,"});
  EXPECT_EQ(r.terminal, marked("v=42;") + marked("x\n") + marked("e=7;") + marked("p\n") + marked("c") +
                            marked("s;") + marked("k") + marked("w;"))
      << r;
  EXPECT_EQ(r.report, p.report) << r;
  EXPECT_EQ(r.exit_code, 0) << r;

  probe_result u = run({"direct"}, {"VANTOREL_FDS=5,"});
  EXPECT_EQ(u.terminal, p.terminal) << u;
  EXPECT_EQ(u.report, p.report) << u;
}

// The fortified entries hand `flag` on unchanged: the C library rejects a %n
// in a writable format only when flag > 0, so flag 1 aborts with and without
// the library, and flag 0 prints and stores the count.
TEST_P(streams, chk_entries_pass_flag_unchanged) {
  for (const char *name : {"__printf_chk", "__fprintf_chk", "__vprintf_chk", "__vfprintf_chk"}) {
    SCOPED_TRACE(name);
    for (bool preload : {false, true}) {
      SCOPED_TRACE(preload ? "with library" : "without library");
      probe_result ok = run({"chk_n", name, "0"}, {"VANTOREL_FDS=1,"}, preload);
      EXPECT_EQ(ok.exit_code, 0) << ok;
      EXPECT_EQ(ok.report, "n=2 ret=3\n") << ok;
      EXPECT_EQ(ok.terminal, preload ? marked("ab;") : "ab;") << ok;

      probe_result aborted = run({"chk_n", name, "1"}, {"VANTOREL_FDS=1,"}, preload);
      EXPECT_EQ(aborted.exit_code, 128 + 6) << aborted;
      EXPECT_EQ(aborted.report, "") << aborted;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(all, streams, ::testing::ValuesIn(probe_variants), variant_name{});

}  // namespace
