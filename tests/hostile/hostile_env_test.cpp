// Hostile configuration values, end to end: descriptor lists of 100,000
// items, numbers past the range of int, signs, blanks, bytes above 127,
// lists without a comma or of commas only, ignored-program lists of 1 MB and
// markers of 100 KB and 1 MB. No crash, no hang (the harness timeout), and the
// reading rules hold: only text followed by a comma is an item, empty items
// are skipped, an item reads as atoi reads it (strtol narrowed to int),
// negative values are skipped, and a descriptor above 255 is kept once, in
// the order of the text.
//
// What is tracked is seen in two ways: probe_hostile writes "<fd>" to a row
// of descriptors that all lead to one terminal, so the marked tags show the
// tracked ones, and then execs itself to report the VANTOREL_PRIVATE_FDS
// that the library wrote for the new program: the whole set, table first,
// then the descriptors above 255 in their order.
#include "corpus_support.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#ifndef VANTOREL_HOSTILE_PROBE_DIR
#error "VANTOREL_HOSTILE_PROBE_DIR must name the directory of probe_hostile"
#endif

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

std::string hostile_probe(std::string_view variant) {
  return std::string(VANTOREL_HOSTILE_PROBE_DIR) + "/probe_hostile_" + std::string(variant);
}

// The descriptors written to, in this order; all are the one terminal.
const std::vector<int> tag_fds = {0, 1, 2, 5, 7, 255, 256, 300, 900};


// The terminal bytes when exactly `tracked` (of tag_fds) are marked.
std::string tags_marked(const std::set<int> &tracked, std::string_view pre = default_pre,
                        std::string_view post = default_post) {
  std::string out;
  for (int fd : tag_fds)
    out += tracked.contains(fd) ? marked(tag(fd), pre, post) : tag(fd);
  return out;
}

struct hostile_run {
  strings env;                              // passed through execve
  std::vector<std::pair<std::string, std::string>> set_by_probe;  // NAME, value
  bool exec_dump = true;                    // then exec itself to show the lists
  std::string variant = "o0";
  std::vector<std::pair<int, channel>> fds;  // default: every tag fd on the terminal
};

probe_result run(const hostile_run &h) {
  scratch_dir dir("hostile");
  strings args;
  int n = 0;
  for (const auto &[name, value] : h.set_by_probe) {
    const std::string path = dir.path() + "/value" + std::to_string(n++);
    std::ofstream(path, std::ios::binary) << value;
    args.insert(args.end(), {"setenv-file", name, path});
  }
  for (int fd : tag_fds)
    args.insert(args.end(), {"tag", std::to_string(fd)});
  if (h.exec_dump)
    args.insert(args.end(), {"exec", hostile_probe("o0"), "show", "VANTOREL_PRIVATE_FDS", "show",
                             "VANTOREL_FDS"});
  probe_options opt;
  opt.env = h.env;
  opt.fds.clear();
  if (h.fds.empty())
    for (int fd : tag_fds)
      opt.fds.push_back({fd, channel::terminal});
  else
    opt.fds = h.fds;
  return run_probe(hostile_probe(h.variant), args, opt);
}

// What the exec'd probe reports when the library handed it `text`.
std::string handed_on(const std::string &text) {
  return "VANTOREL_PRIVATE_FDS=" + text + "\nVANTOREL_FDS unset\n";
}

// The items of a canonical list ("2,300,") that are open in the probe (the
// tag descriptors): the start-up leaves out every listed descriptor that is
// not open.
std::string open_ones(const std::string &text) {
  std::string out;
  for (std::size_t start = 0, comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
    const std::string item = text.substr(start, comma - start);
    if (std::find(tag_fds.begin(), tag_fds.end(), std::stoll(item)) != tag_fds.end())
      out += item + ",";
  }
  return out;
}

// "a,b,c," from the numbers.
std::string list_of(const std::vector<long long> &items) {
  std::string out;
  for (long long v : items)
    out += std::to_string(v) + ",";
  return out;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i)
    out += piece;
  return out;
}

// ---------------------------------------------------------------------------
// Small malformed lists, each read from VANTOREL_FDS and from
// VANTOREL_PRIVATE_FDS alike: the tracked tags and the text handed on, of
// which only the open descriptors are left (2147483647 is read, and left out
// as it is not open).
TEST(hostile_lists, reading_rules_for_odd_items) {
  struct row {
    std::string list;
    std::set<int> tracked;  // of tag_fds
    std::string text;       // handed on
  };
  const row rows[] = {
      // Past the range of int: strtol's long, narrowed to int.
      {"2147483647,", {}, "2147483647,"},
      {"2147483648,", {}, ""},               // -2147483648: negative
      {"4294967298,", {2}, "2,"},            // 2^32 + 2
      {"4294967296,", {0}, "0,"},            // 2^32
      {"4294967552,", {256}, "256,"},        // 2^32 + 256
      {"-2147483649,", {}, "2147483647,"},   // wraps to INT_MAX
      {"-4294967295,", {1}, "1,"},           // -(2^32 - 1) wraps to 1
      {"-2147483648,", {}, ""},
      {"99999999999999999999,", {}, ""},     // LONG_MAX narrows to -1
      {"-99999999999999999999,", {0}, "0,"}, // LONG_MIN narrows to 0
      {"4294967298,4294967296,-4294967295,4294967552,-2147483649,2147483648,", {0, 1, 2, 256},
       "0,1,2,256,2147483647,"},
      // Past the range of long: strtol stops at LONG_MAX or LONG_MIN, which
      // narrow to -1 (skipped) and 0, whatever the digits that follow.
      {"4294967295,", {}, ""},
      {"9223372036854775807,", {}, ""},
      {"9223372036854775808,", {}, ""},
      {"18446744073709551617,", {}, ""},      // 2^64 + 1
      {"18446744073709551618,", {}, ""},      // 2^64 + 2
      {"36893488147419103234,", {}, ""},      // 2^65 + 2
      {"-9223372036854775808,", {0}, "0,"},
      {"-9223372036854775809,", {0}, "0,"},
      {"-18446744073709551614,", {0}, "0,"},  // -(2^64 - 2)
      {"00000000000000000000000000004294967298,", {2}, "2,"},
      {"-00000000000000000000000000004294967295,", {1}, "1,"},
      // Signs and blanks: strtol's leading white space and one sign.
      {" 2,", {2}, "2,"},
      {"\t\n\v\f\r 7,", {7}, "7,"},
      {"+5,", {5}, "5,"},
      {"-0,", {0}, "0,"},
      {"+-3,", {0}, "0,"},
      {"--3,", {0}, "0,"},
      {"+,-,", {0}, "0,"},
      {"- 5,", {0}, "0,"},
      {" + 4,", {0}, "0,"},
      {"5 ,", {5}, "5,"},
      {" ,", {0}, "0,"},
      {"0x10,", {0}, "0,"},
      {"0300,", {300}, "300,"},  // base 10, not octal
      {"1e3,", {1}, "1,"},
      {"-7,2,", {2}, "2,"},
      // Bytes above 127 are neither blank nor digit in the C locale.
      {"\xff" "2,", {0}, "0,"},
      {"2\xc3\xa9,", {2}, "2,"},
      {"\xc2\xa0" "5,", {0}, "0,"},        // no-break space
      {"\xd9\xa3,", {0}, "0,"},            // a digit of another script
      {"\x80,7,", {0, 7}, "0,7,"},
      // No comma, or only commas.
      {"2", {}, ""},
      {"1 2 3", {}, ""},
      {"2;5;7", {}, ""},
      {"2,5", {2}, "2,"},
      {",", {}, ""},
      {",,,,,,", {}, ""},
      {",,2,,,7,,", {2, 7}, "2,7,"},
      // Above 255: once each, in the order of the text.
      {"900,300,256,300,900,2,256,", {2, 256, 300, 900}, "2,900,300,256,"},
  };
  for (const row &c : rows)
    for (std::string variable : {"VANTOREL_FDS", "VANTOREL_PRIVATE_FDS"}) {
      SCOPED_TRACE(variable + "=" + escaped(c.list));
      hostile_run h;
      h.env = {variable + "=" + c.list};
      probe_result r = run(h);
      EXPECT_EQ(r.terminal, tags_marked(c.tracked)) << r;
      EXPECT_EQ(r.report, handed_on(open_ones(c.text))) << r;
      EXPECT_EQ(r.exit_code, 0) << r;
    }
}

// ---------------------------------------------------------------------------
// Lists of 100,000 items, set by the probe itself (too long for execve).

// 100,000 distinct descriptors above 255, of which only 256, 300 and 900 are
// open: only those are tracked and handed on (the poll that finds the open
// ones takes more entries at once than the descriptor limit allows, so the
// library goes through them in groups).
class hostile_long_lists : public ::testing::TestWithParam<std::string_view> {};

TEST_P(hostile_long_lists, hundred_thousand_distinct_descriptors_track_only_the_open_ones) {
  std::vector<long long> items = {2};
  for (long long fd = 256; items.size() < 100000; ++fd)
    items.push_back(fd);
  const std::string list = list_of(items);
  ASSERT_GT(list.size(), 128u * 1024u);
  for (std::string variable : {"VANTOREL_FDS", "VANTOREL_PRIVATE_FDS"}) {
    SCOPED_TRACE(variable);
    hostile_run h;
    h.variant = GetParam();
    h.set_by_probe = {{variable, list}};
    probe_result r = run(h);
    EXPECT_EQ(r.terminal, tags_marked({2, 256, 300, 900})) << r;
    EXPECT_EQ(r.report, handed_on("2,256,300,900,")) << r;
    EXPECT_EQ(r.exit_code, 0) << r;
  }
}

INSTANTIATE_TEST_SUITE_P(all, hostile_long_lists, ::testing::ValuesIn(probe_variants), variant_name{});

// 100,000 items with few distinct values: what is handed on is the set of
// the open ones, each descriptor above 255 once, in the order of its first
// appearance.
TEST(hostile_lists, hundred_thousand_items_with_repeats_hand_on_each_open_one_once) {
  // 10,000 distinct descriptors from 1000 up in a scrambled order, the whole
  // sequence ten times, after "7,2,".
  std::vector<long long> order;
  for (long long i = 0; i < 10000; ++i)
    order.push_back(1000 + (i * 7919) % 10000);
  std::vector<long long> items = {7, 2};
  for (int round = 0; round < 10; ++round)
    items.insert(items.end(), order.begin(), order.end());
  ASSERT_EQ(items.size(), 100002u);
  const std::string scrambled = list_of(items);

  std::string junk;  // 100,000 items that all read as 0, 2 or 7 or are skipped
  const std::string_view junk_items[] = {" 2,", "+7,", "-5,", "x,", "4294967298,", ",", "-2147483648,"};
  for (std::size_t i = 0; i < 100000; ++i)
    junk += junk_items[i % std::size(junk_items)];

  struct row {
    std::string what;
    std::string list;
    std::set<int> tracked;
    std::string text;
  };
  const row rows[] = {
      {"scrambled repeats", scrambled, {2, 7}, "2,7," + list_of(order)},
      {"one descriptor 100,000 times", repeated("2,", 100000), {2}, "2,"},
      {"three descriptors above 255", repeated("900,2,300,256,", 25000), {2, 256, 300, 900}, "2,900,300,256,"},
      {"junk", junk, {0, 2, 7}, "0,2,7,"},
      {"100,000 digits, no comma", std::string(100000, '2'), {}, ""},
      {"100,000 commas", std::string(100000, ','), {}, ""},
  };
  for (const row &c : rows)
    for (std::string variable : {"VANTOREL_FDS", "VANTOREL_PRIVATE_FDS"}) {
      SCOPED_TRACE(c.what + " in " + variable);
      hostile_run h;
      h.set_by_probe = {{variable, c.list}};
      probe_result r = run(h);
      EXPECT_EQ(r.terminal, tags_marked(c.tracked)) << r;
      EXPECT_EQ(r.report, handed_on(open_ones(c.text))) << r.exit_code << " " << r.timed_out;
      EXPECT_EQ(r.exit_code, 0) << r.exit_code << " " << r.timed_out;
    }
}

// VANTOREL_FDS wins over an inherited list of any length.
TEST(hostile_lists, user_list_wins_over_a_huge_private_list) {
  std::vector<long long> items;
  for (long long fd = 256; items.size() < 100000; ++fd)
    items.push_back(fd);
  hostile_run h;
  h.env = {"VANTOREL_FDS=5,"};
  h.set_by_probe = {{"VANTOREL_PRIVATE_FDS", "2," + list_of(items)}};
  probe_result r = run(h);
  EXPECT_EQ(r.terminal, tags_marked({5})) << r;
  EXPECT_EQ(r.report, handed_on("5,")) << r;
}

// ---------------------------------------------------------------------------
// Ignored-program lists of 100,000 commas and of 1 MB: descriptor 2 is
// tracked, and its tag is marked unless the probe is on the list.
TEST(hostile_ignored, long_lists_ignore_only_a_listed_program) {
  const std::string exe = fs::canonical(hostile_probe("o0")).string();
  std::string others;  // about 1 MB of other programs' paths
  for (int i = 0; others.size() < (1u << 20); ++i)
    others += "/usr/lib/some/other/program-" + std::to_string(i) + ",";
  struct row {
    std::string what;
    std::string list;
    bool ignored;
  };
  const row rows[] = {
      {"100,000 commas", std::string(100000, ','), false},
      {"100,000 commas around the program", std::string(50000, ',') + exe + std::string(50000, ','), true},
      {"1 MB of other programs", others, false},
      {"1 MB of other programs, then this one", others + exe, true},
      {"this one, then 1 MB of other programs", exe + "," + others, true},
      {"one item of 1 MB", "/" + std::string(1 << 20, 'a'), false},
      {"1 MB item that starts with the path", exe + std::string(1 << 20, 'a'), false},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    hostile_run h;
    h.env = {"VANTOREL_FDS=2,"};
    h.set_by_probe = {{"VANTOREL_IGNORED_BINARIES", c.list}};
    h.exec_dump = false;
    probe_result r = run(h);
    EXPECT_EQ(r.terminal, tags_marked(c.ignored ? std::set<int>{} : std::set<int>{2})) << r.terminal.size();
    EXPECT_EQ(r.report, "") << r;
    EXPECT_EQ(r.exit_code, 0) << r.exit_code;
  }
}

// ---------------------------------------------------------------------------
// Markers of 100 KB (through execve) and of 1 MB (set by the probe), of every
// byte but NUL, on a terminal and on a forced pipe.
class hostile_markers : public ::testing::TestWithParam<std::string_view> {};

std::string all_bytes(std::size_t size, int offset) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>(1 + (i * 7 + offset) % 255);
  return out;
}

TEST_P(hostile_markers, long_markers_go_out_whole) {
  struct row {
    std::string what;
    std::string pre, post;
    bool by_probe;
    channel ch;
  };
  const row rows[] = {
      {"100 KB on a terminal", all_bytes(100 * 1024, 0), all_bytes(100 * 1024, 3), false, channel::terminal},
      {"100 KB on a forced pipe", all_bytes(100 * 1024, 5), all_bytes(100 * 1024, 9), false, channel::pipe},
      {"1 MB on a terminal", all_bytes(1 << 20, 1), all_bytes(1 << 20, 2), true, channel::terminal},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.what);
    hostile_run h;
    h.variant = GetParam();
    h.env = {"VANTOREL_FDS=2,", "VANTOREL_FORCE_WRITE=1"};
    if (c.by_probe)
      h.set_by_probe = {{"VANTOREL_PRE", c.pre}, {"VANTOREL_POST", c.post}};
    else
      h.env.insert(h.env.end(), {"VANTOREL_PRE=" + c.pre, "VANTOREL_POST=" + c.post});
    h.exec_dump = false;
    for (int fd : tag_fds)
      h.fds.push_back({fd, fd == 2 ? c.ch : channel::terminal});
    probe_result r = run(h);
    std::string others;
    for (int fd : tag_fds)
      if (fd != 2)
        others += tag(fd);
    const std::string &marked_out = c.ch == channel::terminal ? r.terminal : r.pipes[2];
    if (c.ch == channel::terminal)
      EXPECT_TRUE(r.terminal == tags_marked({2}, c.pre, c.post)) << "terminal: " << r.terminal.size() << " bytes";
    else {
      EXPECT_TRUE(marked_out == marked(tag(2), c.pre, c.post)) << "pipe: " << marked_out.size() << " bytes";
      EXPECT_EQ(r.terminal, others);
    }
    EXPECT_EQ(r.report, "") << r.exit_code;
    EXPECT_EQ(r.exit_code, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(all, hostile_markers, ::testing::ValuesIn(probe_variants), variant_name{});

}  // namespace
