// Where markers go in text written to a terminal: tables of inputs with the
// markers expected, and every input split at every byte and written a byte
// at a time, checked against a tokenizer of its own (not the library's
// parser): the markers come out, the bytes are the input's, no marker stands
// inside a sequence or a character, and all text the program does not colour
// itself is marked.
#include "marker_placement.hpp"
#include "terminal_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr char pre = '{', post = '}';

// The test sink: "{" and "}" for the markers, in order with the text.
struct string_sink {
  std::string out;
  const std::string *call = nullptr;
  void text(std::size_t from, std::size_t to) {
    ASSERT_LT(from, to);
    out.append(*call, from, to - from);
  }
  void marker(bool is_pre) { out += is_pre ? pre : post; }
};

// `calls` written one after another on one file.
std::string marked_calls(const std::vector<std::string> &calls, bool line_buffered = false,
                         terminal_text *end = nullptr) {
  terminal_text state;
  string_sink sink;
  for (const std::string &call : calls) {
    sink.call = &call;
    state = place_markers(state, reinterpret_cast<const unsigned char *>(call.data()), call.size(), line_buffered,
                          sink);
  }
  if (end != nullptr)
    *end = state;
  return sink.out;
}

std::string marked_text(const std::string &text, bool line_buffered = false) {
  return marked_calls({text}, line_buffered);
}

struct text_case {
  const char *what;
  std::string text;
  std::string marked;
};

// One call each.
const text_case whole_calls[] = {
    {"plain text", "plain", "{plain}"},
    {"nothing", "", ""},
    {"a sequence alone", "\033[K", "\033[K"},
    {"controls alone", "\r\b\n", "\r\b\n"},
    {"controls, then text", "\rprogress\n", "\r{progress\n}"},
    {"erasing inside text", "abc\033[Kdef", "{abc\033[Kdef}"},
    {"a cursor move at the start", "\033[2Jabc", "\033[2J{abc}"},
    {"the program's colour, then text", "\033[1;31merror:\033[0m msg\n", "\033[1;31merror:\033[0m{ msg\n}"},
    {"text around the program's colour", "abc \033[32mgreen\033[0m def", "{abc }\033[32mgreen\033[0m{ def}"},
    {"the program's reset inside text", "abc\033[0mdef", "{abc}\033[0m{def}"},
    {"empty SGR is a reset", "\033[31mr\033[mx", "\033[31mr\033[m{x}"},
    {"SGR list ending in 0", "\033[1;0mabc", "\033[1;0m{abc}"},
    {"SGR list starting with 0", "\033[0;1mabc", "\033[0;1mabc"},
    {"palette colour 0 is a colour", "\033[38;5;0mabc", "\033[38;5;0mabc"},
    {"direct colour of zeros", "\033[48;2;0;0;0mabc\033[49mx", "\033[48;2;0;0;0mabc\033[49m{x}"},
    {"colon sub-parameters", "\033[38:5:0mx\033[39my", "\033[38:5:0mx\033[39m{y}"},
    {"bold off without a reset", "\033[1mb\033[22mc", "\033[1mb\033[22m{c}"},
    {"two attributes, one closed", "\033[1;4mb\033[22mc\033[24md", "\033[1;4mb\033[22mc\033[24m{d}"},
    {"full reset", "\033[31mr\033cx", "\033[31mr\033c{x}"},
    {"intermediate byte: not an SGR", "a\033[1 mb", "{a\033[1 mb}"},
    {"private marker: not an SGR", "a\033[>1mb", "{a\033[>1mb}"},
    {"OSC ended by BEL", "\033]0;title\007abc", "\033]0;title\007{abc}"},
    {"OSC ended by ST", "\033]0;title\033\\abc", "\033]0;title\033\\{abc}"},
    {"OSC inside text", "x\033]0;t\007y", "{x\033]0;t\007y}"},
    {"OSC with UTF-8 and an m", "\033]2;\xc3\xbcm\033\\x", "\033]2;\xc3\xbcm\033\\{x}"},
    {"DCS holding an SGR", "\033P1$r0;31m\033\\x", "\033P1$r0;31m\033\\{x}"},
    {"APC string", "\033_data[31m\033\\x", "\033_data[31m\033\\{x}"},
    {"CAN cuts a sequence off", "\033[31\030x", "\033[31\030{x}"},
    {"UTF-8 of every length", "a\xc3\xa9\xe2\x9c\x97\xf0\x9d\x84\x9e", "{a\xc3\xa9\xe2\x9c\x97\xf0\x9d\x84\x9e}"},
    {"C1 CSI in UTF-8", "a\xc2\x9b" "31mr", "{a}\xc2\x9b" "31mr"},
    {"a Latin-1 supplement character", "\xc2\xb0" "C", "{\xc2\xb0" "C}"},
    {"alternate screen 1049", "\033[?1049hfull\033[?1049lafter", "\033[?1049hfull\033[?1049l{after}"},
    {"alternate screen 1047", "\033[?1047hfull\033[?1047lafter", "\033[?1047hfull\033[?1047l{after}"},
    {"alternate screen 47", "\033[?47hfull\033[?47lafter", "\033[?47hfull\033[?47l{after}"},
    {"alternate screen among other modes", "\033[?25;1049hfull", "\033[?25;1049hfull"},
    {"text before the alternate screen", "a\033[?1049hb", "{a}\033[?1049hb"},
    {"other private modes", "\033[?25lx\033[?25h", "\033[?25l{x\033[?25h}"},
    {"colours inside the alternate screen", "\033[?1049h\033[0mx\033[?1049ly", "\033[?1049h\033[0mx\033[?1049l{y}"},
};

TEST(terminal_text, markers_of_whole_calls) {
  for (const text_case &c : whole_calls) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(marked_text(c.text), c.marked);
  }
}

// On a line-buffered stream the stream flushes at each newline, so a run
// ends before it: what goes out carries both markers.
TEST(terminal_text, line_buffered_runs_end_before_newlines) {
  const text_case cases[] = {
      {"a line and a prompt", "err\nprompt: ", "{err}\n{prompt: }"},
      {"two lines", "l1\nl2\n", "{l1}\n{l2}\n"},
      {"a newline alone", "\n", "\n"},
      {"empty lines", "a\n\nb", "{a}\n\n{b}"},
      {"newline in the program's colour", "\033[31mr\nr\033[0m\n", "\033[31mr\nr\033[0m\n"},
  };
  for (const text_case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(marked_text(c.text, true), c.marked);
  }
}

// Calls as programs make them one byte at a time (shell builtins, printf,
// tputs): a character split over calls keeps one run open across them, a
// sequence split over calls is never marked inside.
TEST(terminal_text, markers_of_calls_split_by_the_program) {
  struct split_case {
    const char *what;
    std::vector<std::string> calls;
    std::string marked;
  };
  const split_case cases[] = {
      {"echo -e of a coloured letter", {"\033", "[", "3", "2", "m", "G", "\033", "[", "0", "m", "\n"},
       "\033[32mG\033[0m\n"},
      {"a character over two calls", {"D", "a", " ", "\xc3", "\xbc", "!"}, "{D}{a}{ }{\xc3\xbc}{!}"},
      {"a four-byte character a byte at a time", {"\xf0", "\x9d", "\x84", "\x9e"}, "{\xf0\x9d\x84\x9e}"},
      {"text, then an unfinished sequence", {"ab\033[3", "1mred\033[0m ok"}, "{ab}\033[31mred\033[0m{ ok}"},
      {"an unfinished sequence that is no colour", {"ab\033[", "Kcd"}, "{ab}\033[K{cd}"},
      {"ST split from its OSC", {"\033]0;t\033", "\\x"}, "\033]0;t\033\\{x}"},
      {"a broken character ended by ESC", {"a\xc3", "\033[31mr"}, "{a\xc3}\033[31mr"},
      {"colour set and reset over calls", {"\033[33m", "warn", "\033[39m", " plain"},
       "\033[33mwarn\033[39m{ plain}"},
      // 0xC2 at the end of a call is taken for the text it nearly always is
      // (U+00A0-U+00BF: the degree sign...); when a C1 CSI follows instead,
      // the program's colour takes over the open run, whose post marker
      // would fall inside the sequence: the run ends before the program's
      // next attribute sequence, its reset.
      {"a C1 CSI split after its first byte", {"x\xc2", "\x9b" "1mb\033[0my"}, "{x\xc2\x9b" "1mb}\033[0m{y}"},
      {"a degree sign split after its first byte", {"25\xc2", "\xb0" "C"}, "{25\xc2\xb0" "C}"},
  };
  for (const split_case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(marked_calls(c.calls), c.marked);
  }
}

// ---- the independent check ----

struct token {
  std::size_t begin, end;
  bool text;  // a character (or control) of text; else a sequence
};

// Splits `s` as a terminal reads it: escape sequences (CSI, OSC and the
// other strings up to BEL or ST, ESC with intermediates and a final byte),
// C1 CSI, and characters by their UTF-8 lead byte.
std::vector<token> tokens_of(const std::string &s) {
  std::vector<token> out;
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t begin = i;
    unsigned c = at(i);
    bool text = true;
    if (c == 0x1b || (c == 0xc2 && at(i + 1) == 0x9b)) {
      text = false;
      bool csi = c == 0xc2 || at(i + 1) == '[';
      i += csi && c == 0x1b ? 2 : c == 0xc2 ? 2 : 1;
      if (csi) {
        while (i < s.size() && !(at(i) >= 0x40 && at(i) <= 0x7e))
          ++i;
        ++i;
      } else if (at(i) == ']' || at(i) == 'P' || at(i) == '_' || at(i) == '^' || at(i) == 'X') {
        bool osc = at(i) == ']';
        ++i;
        while (i < s.size() && !(osc && at(i) == 0x07) && !(at(i) == 0x1b && at(i + 1) == '\\'))
          ++i;
        i += at(i) == 0x07 ? 1 : 2;
      } else {
        while (i < s.size() && at(i) >= 0x20 && at(i) <= 0x2f)
          ++i;
        ++i;
      }
    } else if (c >= 0xf0) {
      i += 4;
    } else if (c >= 0xe0) {
      i += 3;
    } else if (c >= 0xc2) {
      i += 2;
    } else {
      i += 1;
    }
    if (i > s.size())
      i = s.size();
    out.push_back({begin, i, text});
  }
  return out;
}

// The input offset of every marker in `marked`, and whether each input byte
// was inside a run.
struct marker_map {
  std::string bytes;  // without markers
  std::vector<std::size_t> at;
  std::vector<bool> inside;
  bool nested = false;
};

marker_map map_markers(const std::string &marked) {
  marker_map m;
  bool open = false;
  for (char c : marked) {
    if (c == pre || c == post) {
      m.nested |= (c == pre) == open;
      open = c == pre;
      m.at.push_back(m.bytes.size());
      continue;
    }
    m.bytes += c;
    m.inside.push_back(open);
  }
  return m;
}

// Checks `marked` against `input`: same bytes, markers at token boundaries
// only, every printable character outside the program's colours and the
// alternate screen inside a run.
void check_marked(const std::string &input, const std::string &marked, bool line_buffered) {
  marker_map m = map_markers(marked);
  ASSERT_EQ(m.bytes, input) << "bytes changed";
  EXPECT_FALSE(m.nested) << marked;
  std::vector<token> tokens = tokens_of(input);
  std::vector<bool> boundary(input.size() + 1, false);
  for (const token &t : tokens)
    boundary[t.begin] = true;
  boundary[input.size()] = true;
  for (std::size_t at : m.at)
    EXPECT_TRUE(boundary[at]) << "marker inside a sequence or character at byte " << at;
  bool colour = false, alternate = false;
  for (const token &t : tokens) {
    std::string piece = input.substr(t.begin, t.end - t.begin);
    if (!t.text) {
      bool csi = piece.starts_with("\033[") || piece.starts_with("\xc2\x9b");
      if (csi && piece.size() >= 3 && piece.back() == 'm' && piece[2] != '>') {
        std::string params = piece.substr(2, piece.size() - 3);
        colour = !(params.empty() || params == "0" || params.ends_with(";0"));
      }
      if (piece.starts_with("\033[?") && piece.find("1049") != std::string::npos)
        alternate = piece.back() == 'h';
      continue;
    }
    // Controls go with the text around them, but alone they open no run.
    bool control = piece.size() == 1 && (static_cast<unsigned char>(piece[0]) < 0x20 || piece[0] == 0x7f);
    if (colour || alternate || control)
      continue;
    EXPECT_TRUE(m.inside[t.begin]) << "text not marked at byte " << t.begin << " of " << testing::PrintToString(input);
  }
}

const std::string mixed_inputs[] = {
    "Fehler: Datei \xc3\xbc" "bergr\xc3\xb6\xc3\x9f" "e \xe2\x9c\x97\n",
    "\033[1;31merror:\033[0m file not found\n",
    "\033[01m\033[Kbad.c:3:10:\033[m\033[K \033[01;31m\033[Kerror: \033[m\033[Kundeclared\n",
    "plain \033]0;title \xe2\x9c\x93\007 then \033[?25l more\033[?25h\n",
    "\033[?1049h\033[1;1H\033[44m   \033[0m\033[?1049l after\n",
    "a\033P1$r0m\033\\b\xf0\x9f\x98\x80" "c\033[38;5;208mo\033[0m!",
};

// Every mixed input in two calls split at every byte, and a byte per call.
TEST(terminal_text, every_split_keeps_bytes_and_boundaries) {
  for (bool line_buffered : {false, true}) {
    for (const std::string &input : mixed_inputs) {
      SCOPED_TRACE(testing::PrintToString(input));
      SCOPED_TRACE(line_buffered ? "line-buffered" : "unbuffered");
      check_marked(input, marked_calls({input}, line_buffered), line_buffered);
      for (std::size_t k = 1; k < input.size(); ++k) {
        SCOPED_TRACE("split at " + std::to_string(k));
        check_marked(input, marked_calls({input.substr(0, k), input.substr(k)}, line_buffered), line_buffered);
      }
      std::vector<std::string> bytes;
      for (char c : input)
        bytes.emplace_back(1, c);
      SCOPED_TRACE("a byte per call");
      check_marked(input, marked_calls(bytes, line_buffered), line_buffered);
    }
  }
}

// What a call leaves for the next: mid-character the run stays open; mid-
// sequence nothing is open; the program's colour and the alternate screen
// carry over.
TEST(terminal_text, state_carries_over_between_calls) {
  terminal_text s;
  marked_calls({"ab\xe2\x9c"}, false, &s);
  EXPECT_FALSE(s.at_boundary());
  EXPECT_EQ(s.marker_open, 1);
  marked_calls({"ab\033[3"}, false, &s);
  EXPECT_EQ(s.marker_open, 0);
  EXPECT_EQ(s.state(), parser_state::csi_param);
  marked_calls({"\033[31mred"}, false, &s);
  EXPECT_FALSE(s.markable());
  EXPECT_TRUE(s.clean() == false && s.at_boundary());
  marked_calls({"\033[?1049h"}, false, &s);
  EXPECT_EQ(s.alternate, 1);
  // The packed form holds all of it.
  marked_calls({"\033[38;5", "x"}, false, &s);
  EXPECT_EQ(terminal_text::unpacked(s.packed()).packed(), s.packed());
  EXPECT_EQ(terminal_text::clean(s.packed()), s.clean());
  EXPECT_TRUE(terminal_text::clean(terminal_text{}.packed()));
}

// The scan for plain text stops exactly at the first ESC, non-ASCII byte
// or (asked for) newline, wherever it lies in a word.
TEST(terminal_text, plain_text_end_finds_the_first_stop) {
  auto naive = [](const std::string &text, std::size_t from, bool newline) {
    for (std::size_t i = from; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == 0x1b || c >= 0x80 || (newline && c == '\n'))
        return i;
    }
    return text.size();
  };
  for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 16u, 23u}) {
    for (std::size_t stop = 0; stop <= size; ++stop) {
      for (unsigned char c : {0x1bu, 0x1au, 0x7fu, 0x80u, 0xffu, 0x0au}) {
        std::string text(size, 'x');
        if (stop < size)
          text[stop] = static_cast<char>(c);
        auto *p = reinterpret_cast<const unsigned char *>(text.data());
        for (std::size_t from = 0; from <= size && from < 3; ++from)
          for (bool newline : {false, true})
            EXPECT_EQ(terminal_parser::plain_text_end(p, from, size, newline), naive(text, from, newline))
                << "size " << size << " stop " << stop << " byte " << int(c) << " from " << from;
      }
    }
  }
}

// ---- the state per open file ----

class terminal_files : public ::testing::Test {
 protected:
  void SetUp() override { terminal_files_forget(); }
  void TearDown() override { terminal_files_forget(); }
};

TEST_F(terminal_files, copies_share_the_state_and_other_files_start_afresh) {
  terminal_file *two = terminal_file_of(2);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(terminal_file_of(2), two);
  terminal_text colour;
  marked_calls({"\033[31m"}, false, &colour);
  two->set_text(colour);
  terminal_file_follows(2, 5);  // dup2(2, 5)
  EXPECT_EQ(terminal_file_of(5), two);
  terminal_file_follows(2, 400);  // above the table too
  EXPECT_EQ(terminal_file_of(400), two);
  EXPECT_NE(terminal_file_of(1), two);
  terminal_file_follows(1, 2);  // dup2(1, 2): 2 names 1's file now
  EXPECT_EQ(terminal_file_of(2), terminal_file_of(1));
  terminal_file_follows(9, 5);  // a copy of a file without state
  terminal_file *fresh = terminal_file_of(5);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, two);
  EXPECT_EQ(fresh->bits(), 0u);
  EXPECT_EQ(terminal_file_of(400), two);
  EXPECT_EQ(terminal_file_of(-1), nullptr);
}

// States no descriptor names any more are given back when the pool runs
// out; while every one is named, a new file gets none.
TEST_F(terminal_files, pool_gives_back_unnamed_states) {
  std::vector<terminal_file *> taken;
  for (int fd = 0; fd < static_cast<int>(terminal_files_count); ++fd)
    taken.push_back(terminal_file_of(fd));
  for (terminal_file *file : taken)
    EXPECT_NE(file, nullptr);
  EXPECT_EQ(terminal_file_of(100), nullptr);
  terminal_file_follows(0, 3);  // 3's state is named no more
  terminal_file *again = terminal_file_of(100);
  EXPECT_EQ(again, taken[3]);
  EXPECT_EQ(again->bits(), 0u);
}

}  // namespace
