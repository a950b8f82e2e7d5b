// How the bytes written to a terminal read to it, and where markers may go
// among them. A terminal emulator parses its input with one small state
// machine (the DEC/ECMA-48 parser design: ground, escape, control sequence,
// OSC/DCS/SOS strings) after decoding UTF-8; a marker put where that machine
// is not in ground, or between the bytes of a character, would break the
// sequence or the character. The state here follows that machine over the
// bytes already written to one open file, together with what the program
// itself has set: its own character attributes (SGR) and the alternate
// screen of full-screen programs.
//
// Marking rules, per call:
// - a pre marker goes right before text that starts in ground (a printable
//   character: controls go with the text around them but open no run),
//   never before an escape sequence, and only while the program has no
//   attributes of its own in force and the alternate screen is not shown;
// - the run of marked text ends (post marker) at the end of the call, or
//   before a sequence that sets or resets attributes, switches to the
//   alternate screen or is still unfinished when the call ends; other
//   complete sequences (cursor moves, erasing, titles) stay inside the run;
// - a call that ends inside a character leaves the run open: the next call
//   continues it without a new pre marker;
// - where a newline flushes the stream (line-buffered), the run ends before
//   each newline, so that whatever the stream flushes carries both markers.
#pragma once

#include <cstddef>
#include <cstdint>

enum class parser_state : unsigned char {
  ground,
  escape,
  escape_intermediate,
  csi_entry,
  csi_param,
  csi_intermediate,
  csi_ignore,
  osc_string,
  dcs_string,  // DCS entry, parameters and passthrough: all end with ST
  sos_string,  // SOS, PM and APC
  string_escape,  // ESC inside a string: ST when '\' follows
};

// The whole state of one open file; kept packed in eight bytes, so that it
// is loaded and stored in one piece.
struct terminal_text {
  unsigned char parser = 0;  // parser_state
  unsigned char utf8_left = 0;  // continuation bytes the character still needs (0-3)
  unsigned char utf8_c2 = 0;  // it began with 0xC2: a C1 control when 0x80-0x9F follows
  unsigned char alternate = 0;  // the alternate screen is shown
  unsigned char marker_open = 0;  // a pre marker went out, its post is still due
  unsigned char csi_question = 0;  // the control sequence began with '?'
  unsigned char csi_other = 0;  // another private marker or an intermediate byte
  unsigned char csi_alternate = 0;  // a parameter was 47, 1047 or 1049
  unsigned char csi_sub = 0;  // the current parameter has sub-parameters (':')
  unsigned char sgr_skip = 0;  // parameters of an extended colour still to pass over (0-4)
  std::uint16_t param = 0;  // the current parameter, capped
  std::uint16_t attributes = 0;  // the program's SGR attribute groups in force
  std::uint16_t pending = 0;  // the groups as the SGR being read would leave them

  parser_state state() const noexcept { return static_cast<parser_state>(parser); }
  // Between two characters and outside every sequence.
  bool at_boundary() const noexcept { return parser == 0 && utf8_left == 0; }
  // Text starting here may be marked.
  bool markable() const noexcept { return attributes == 0 && alternate == 0; }
  // Ground and markable with no run open: plain text after it that begins
  // with a printable character is one run.
  bool clean() const noexcept { return at_boundary() && markable() && marker_open == 0; }

  std::uint64_t packed() const noexcept {
    unsigned flags = parser | utf8_left << 4 | utf8_c2 << 6 | alternate << 7 | marker_open << 8 |
                     csi_question << 9 | csi_other << 10 | csi_alternate << 11 | csi_sub << 12 | sgr_skip << 13;
    return flags | std::uint64_t{param} << 16 | std::uint64_t{attributes} << 32 | std::uint64_t{pending} << 48;
  }
  // clean() of the packed form.
  static bool clean(std::uint64_t bits) noexcept { return (bits & 0x0000ffff000001bfu) == 0; }
  static terminal_text unpacked(std::uint64_t bits) noexcept {
    terminal_text s;
    unsigned flags = static_cast<unsigned>(bits);
    s.parser = flags & 0xf;
    s.utf8_left = flags >> 4 & 3;
    s.utf8_c2 = flags >> 6 & 1;
    s.alternate = flags >> 7 & 1;
    s.marker_open = flags >> 8 & 1;
    s.csi_question = flags >> 9 & 1;
    s.csi_other = flags >> 10 & 1;
    s.csi_alternate = flags >> 11 & 1;
    s.csi_sub = flags >> 12 & 1;
    s.sgr_skip = flags >> 13 & 7;
    s.param = static_cast<std::uint16_t>(bits >> 16);
    s.attributes = static_cast<std::uint16_t>(bits >> 32);
    s.pending = static_cast<std::uint16_t>(bits >> 48);
    return s;
  }
};

namespace terminal_parser {

// What a byte did to the sequence being read.
enum class step : unsigned char {
  inside,  // the sequence goes on
  restarted,  // it was cut off and a new one began at this byte
  ended,  // it ended, leaving attributes and screen alone
  attributes,  // it ended, and set or reset the program's attributes
  alternate,  // it ended, and switched to the alternate screen
};

inline constexpr unsigned char escape_byte = 0x1b;

// The SGR attribute groups; a parameter sets or clears one or all.
inline std::uint16_t sgr_apply(std::uint16_t groups, unsigned value) noexcept {
  enum : std::uint16_t {
    intensity = 1 << 0, italic = 1 << 1, underline = 1 << 2, blink = 1 << 3, inverse = 1 << 4,
    conceal = 1 << 5, strike = 1 << 6, font = 1 << 7, foreground = 1 << 8, background = 1 << 9,
    frame = 1 << 10, overline = 1 << 11, underline_colour = 1 << 12, ideogram = 1 << 13,
    script = 1 << 14, spacing = 1 << 15,
  };
  auto set = [&](std::uint16_t group) { return static_cast<std::uint16_t>(groups | group); };
  auto clear = [&](std::uint16_t group) { return static_cast<std::uint16_t>(groups & ~group); };
  if ((value >= 30 && value <= 38) || (value >= 90 && value <= 97))
    return set(foreground);
  if ((value >= 40 && value <= 48) || (value >= 100 && value <= 107))
    return set(background);
  if (value >= 11 && value <= 20)
    return set(font);
  if (value >= 60 && value <= 64)
    return set(ideogram);
  switch (value) {
    case 0: return 0;
    case 1: case 2: return set(intensity);
    case 22: return clear(intensity);
    case 3: return set(italic);
    case 23: return clear(italic | font);
    case 4: case 21: return set(underline);
    case 24: return clear(underline);
    case 5: case 6: return set(blink);
    case 25: return clear(blink);
    case 7: return set(inverse);
    case 27: return clear(inverse);
    case 8: return set(conceal);
    case 28: return clear(conceal);
    case 9: return set(strike);
    case 29: return clear(strike);
    case 10: return clear(font);
    case 26: return set(spacing);
    case 50: return clear(spacing);
    case 39: return clear(foreground);
    case 49: return clear(background);
    case 51: case 52: return set(frame);
    case 54: return clear(frame);
    case 53: return set(overline);
    case 55: return clear(overline);
    case 58: return set(underline_colour);
    case 59: return clear(underline_colour);
    case 65: return clear(ideogram);
    case 73: case 74: return set(script);
    case 75: return clear(script);
    default: return groups;
  }
}

// The end of one parameter of a control sequence (';' or the final byte):
// what it would do as an SGR parameter, and whether it names the alternate
// screen as a mode. An extended colour (38;5;N, 38;2;R;G;B and the same for
// 48 and 58) passes over its own parameters; its colon form carries them as
// sub-parameters.
inline void finish_param(terminal_text &s) noexcept {
  constexpr unsigned char selector_next = 4;
  unsigned value = s.param;
  if (s.sgr_skip == selector_next) {
    s.sgr_skip = value == 5 ? 1 : value == 2 ? 3 : 0;
  } else if (s.sgr_skip != 0) {
    --s.sgr_skip;
  } else {
    s.pending = sgr_apply(s.pending, value);
    if (s.csi_sub == 0 && (value == 38 || value == 48 || value == 58))
      s.sgr_skip = selector_next;
  }
  if (value == 47 || value == 1047 || value == 1049)
    s.csi_alternate = 1;
  s.param = 0;
  s.csi_sub = 0;
}

inline void enter(terminal_text &s, parser_state state) noexcept { s.parser = static_cast<unsigned char>(state); }

inline void enter_csi(terminal_text &s) noexcept {
  enter(s, parser_state::csi_entry);
  s.csi_question = 0;
  s.csi_other = 0;
  s.csi_alternate = 0;
  s.csi_sub = 0;
  s.sgr_skip = 0;
  s.param = 0;
  s.pending = s.attributes;
}

// The final byte of a control sequence.
inline step csi_dispatch(terminal_text &s, unsigned char final_byte) noexcept {
  finish_param(s);
  enter(s, parser_state::ground);
  if (s.csi_other != 0)
    return step::ended;
  if (final_byte == 'm' && s.csi_question == 0) {
    s.attributes = s.pending;
    return step::attributes;
  }
  if (s.csi_question != 0 && s.csi_alternate != 0 && (final_byte == 'h' || final_byte == 'l')) {
    s.alternate = final_byte == 'h' ? 1 : 0;
    return final_byte == 'h' ? step::alternate : step::ended;
  }
  return step::ended;
}

// A parameter byte (0x30-0x3B) in a control sequence.
inline void csi_param_byte(terminal_text &s, unsigned char c) noexcept {
  if (c == ';') {
    finish_param(s);
  } else if (c == ':') {
    s.csi_sub = 1;
  } else if (s.csi_sub == 0) {
    unsigned value = s.param * 10u + (c - '0');
    s.param = static_cast<std::uint16_t>(value > 9999 ? 9999 : value);
  }
  enter(s, parser_state::csi_param);
}

// A byte after ESC.
inline step escape_byte_step(terminal_text &s, unsigned char c) noexcept {
  if (c >= 0x20 && c <= 0x2f) {
    enter(s, parser_state::escape_intermediate);
    return step::inside;
  }
  switch (c) {
    case '[': enter_csi(s); return step::inside;
    case ']': enter(s, parser_state::osc_string); return step::inside;
    case 'P': enter(s, parser_state::dcs_string); return step::inside;
    case 'X': case '^': case '_': enter(s, parser_state::sos_string); return step::inside;
    default: break;
  }
  if (c < 0x30 || c == 0x7f)
    return step::inside;  // a control executed, or DEL ignored, inside the sequence
  enter(s, parser_state::ground);
  if (c == 'c') {  // full reset: attributes and the normal screen
    s.attributes = 0;
    s.alternate = 0;
    return step::attributes;
  }
  return step::ended;
}

// An ASCII byte (below 0x80) read while not in ground. ESC, CAN and SUB act
// in every state.
inline step sequence_byte(terminal_text &s, unsigned char c) noexcept {
  parser_state state = s.state();
  if (c == escape_byte) {
    bool in_string = state == parser_state::osc_string || state == parser_state::dcs_string ||
                     state == parser_state::sos_string;
    enter(s, in_string ? parser_state::string_escape : parser_state::escape);
    // The ESC of a string's terminator still belongs to the string.
    return in_string ? step::inside : step::restarted;
  }
  if (c == 0x18 || c == 0x1a) {  // CAN, SUB: the sequence is cut off
    enter(s, parser_state::ground);
    return step::ended;
  }
  switch (state) {
    case parser_state::escape:
      return escape_byte_step(s, c);
    case parser_state::escape_intermediate:
      if (c >= 0x30 && c <= 0x7e) {
        enter(s, parser_state::ground);
        return step::ended;
      }
      return step::inside;
    case parser_state::csi_entry:
      if (c >= 0x3c && c <= 0x3f) {
        (c == '?' ? s.csi_question : s.csi_other) = 1;
        enter(s, parser_state::csi_param);
        return step::inside;
      }
      [[fallthrough]];
    case parser_state::csi_param:
      if (c >= 0x30 && c <= 0x3b) {
        csi_param_byte(s, c);
        return step::inside;
      }
      if (c >= 0x3c && c <= 0x3f) {
        enter(s, parser_state::csi_ignore);
        return step::inside;
      }
      [[fallthrough]];
    case parser_state::csi_intermediate:
      if (c >= 0x20 && c <= 0x2f) {
        s.csi_other = 1;
        enter(s, parser_state::csi_intermediate);
        return step::inside;
      }
      if (c >= 0x30 && c <= 0x3f) {
        enter(s, parser_state::csi_ignore);
        return step::inside;
      }
      if (c >= 0x40 && c <= 0x7e)
        return csi_dispatch(s, c);
      return step::inside;
    case parser_state::csi_ignore:
      if (c >= 0x40 && c <= 0x7e) {
        enter(s, parser_state::ground);
        return step::ended;
      }
      return step::inside;
    case parser_state::osc_string:
      if (c == 0x07) {  // BEL ends an OSC string, as xterm has it
        enter(s, parser_state::ground);
        return step::ended;
      }
      return step::inside;
    case parser_state::string_escape:
      if (c == '\\') {
        enter(s, parser_state::ground);
        return step::ended;
      }
      // The string ended at the ESC, which began a sequence of its own.
      enter(s, parser_state::escape);
      return escape_byte_step(s, c);
    default:  // DCS and SOS/PM/APC strings: everything until ST
      return step::inside;
  }
}

// A C1 control, U+0080 to U+009F (UTF-8 0xC2 0x80-0x9F), in any state; in
// ground only the ones that open a sequence are not text.
inline step c1_control(terminal_text &s, unsigned char code) noexcept {
  switch (code) {
    case 0x90: enter(s, parser_state::dcs_string); return step::restarted;
    case 0x9b: enter_csi(s); return step::restarted;
    case 0x9d: enter(s, parser_state::osc_string); return step::restarted;
    case 0x98: case 0x9e: case 0x9f: enter(s, parser_state::sos_string); return step::restarted;
    default: enter(s, parser_state::ground); return step::ended;
  }
}

inline bool opens_sequence(unsigned char code) noexcept {
  return code == 0x90 || code == 0x9b || code == 0x9d || code == 0x98 || code == 0x9e || code == 0x9f;
}

// Whether a run may open at byte `c` in ground.
inline bool opens_run(unsigned char c) noexcept { return c >= 0x20 && c != 0x7f; }

// Where the plain ASCII text from `i` on ends: at the first ESC, byte of
// 0x80 or above, or (with `newline`) newline, or at `n`. Eight bytes at a
// time (a byte equal to x is a zero byte of the word xor x), the last eight
// read again rather than one by one.
inline std::size_t plain_text_end(const unsigned char *p, std::size_t i, std::size_t n, bool newline) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u, lows = 0x7f7f7f7f7f7f7f7fu;
  auto stops = [&](std::size_t at) {
    std::uint64_t word;
    __builtin_memcpy(&word, p + at, 8);
    auto zero_bytes = [](std::uint64_t v) { return ~(((v & lows) + lows) | v) & highs; };
    std::uint64_t found = (word & highs) | zero_bytes(word ^ (ones * escape_byte));
    if (newline)
      found |= zero_bytes(word ^ (ones * '\n'));
    return found;
  };
  if (n >= 8) {
    for (; n - i >= 8; i += 8)
      if (std::uint64_t found = stops(i))
        return i + static_cast<std::size_t>(__builtin_ctzll(found)) / 8;
    if (i == n)
      return n;
    std::size_t from = n - 8;
    std::uint64_t found = stops(from) & (~std::uint64_t{0} << (8 * (i - from)));
    return found != 0 ? from + static_cast<std::size_t>(__builtin_ctzll(found)) / 8 : n;
  }
  for (; i < n; ++i) {
    unsigned char c = p[i];
    if (c == escape_byte || c >= 0x80 || (c == '\n' && newline))
      break;
  }
  return i;
}

// strlen, eight bytes at a time once aligned, without a call into the C
// library (whose first call through the PLT costs a symbol lookup). An
// aligned word never crosses into the next page, but it may read past the
// string, which AddressSanitizer must not check.
[[gnu::no_sanitize_address]] inline std::size_t string_length(const char *s) noexcept {
  constexpr std::uint64_t highs = 0x8080808080808080u, lows = 0x7f7f7f7f7f7f7f7fu;
  std::size_t n = 0;
  while (reinterpret_cast<std::uintptr_t>(s + n) % 8 != 0) {
    if (s[n] == '\0')
      return n;
    ++n;
  }
  for (;; n += 8) {
    std::uint64_t word;
    __builtin_memcpy(&word, s + n, 8);  // aligned: never past the page the string ends in
    if (std::uint64_t zero = ~(((word & lows) + lows) | word) & highs)
      return n + static_cast<std::size_t>(__builtin_ctzll(zero)) / 8;
  }
}

inline unsigned char utf8_continuations(unsigned char lead) noexcept {
  if (lead >= 0xc2 && lead <= 0xdf)
    return 1;
  if (lead >= 0xe0 && lead <= 0xef)
    return 2;
  if (lead >= 0xf0 && lead <= 0xf4)
    return 3;
  return 0;  // a stray continuation byte or an invalid one: a character by itself
}

}  // namespace terminal_parser

// A sink that takes nothing: for following the state alone.
struct no_markers {
  void text(std::size_t, std::size_t) noexcept {}
  void marker(bool) noexcept {}
};

// Works out where markers go in `n` bytes at `p` written after state `s`,
// and returns the state after them. The sink receives, in order, the
// program's bytes as ranges of offsets, text(from, to) with from < to, and
// the markers between them, marker(true) for pre and marker(false) for
// post; together the ranges are all `n` bytes, in order. The program's bytes
// are never held back: a run still open at the end stays open in the state
// returned. `last`: the call's text ends here (false for the first of two
// pieces of one call, such as puts's text before its newline: the run then
// goes on into the next piece).
template <typename Sink>
terminal_text place_markers(terminal_text s, const unsigned char *p, std::size_t n,
                            bool newline_ends_run, Sink &sink, bool last = true) noexcept {
  using namespace terminal_parser;
  std::size_t done = 0;  // bytes handed to the sink
  std::size_t sequence_start = 0;  // where the sequence being read began
  bool sequence_in_call = false;  // it began in this call (not before it)
  bool open = s.marker_open != 0;
  auto emit_to = [&](std::size_t at) {
    if (at > done)
      sink.text(done, at);
    done = at;
  };
  auto open_at = [&](std::size_t at) {
    emit_to(at);
    sink.marker(true);
    open = true;
  };
  auto close_before_sequence = [&] {
    // A run cannot be closed inside the sequence: when the sequence began
    // before this call, the program's attributes take over from the marker.
    if (open && sequence_in_call) {
      emit_to(sequence_start);
      sink.marker(false);
    }
    open = false;
  };
  auto sequence_step = [&](step what, std::size_t at) {
    if (what == step::restarted) {
      sequence_start = at;
      sequence_in_call = true;
    } else if (what == step::attributes || what == step::alternate) {
      close_before_sequence();
    }
  };
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (s.utf8_left != 0) {
      if ((c & 0xc0) == 0x80) {
        --s.utf8_left;
        if (s.utf8_c2 != 0) {
          s.utf8_c2 = 0;
          if (c < 0xa0 && (s.parser != 0 || opens_sequence(c)))
            sequence_step(c1_control(s, c), i > 0 ? i - 1 : 0);
          if (i == 0 && s.parser != 0)
            sequence_in_call = false;  // its 0xC2 was in an earlier call
        }
        ++i;
        continue;
      }
      // A broken character: the terminal drops it and reads this byte anew.
      s.utf8_left = 0;
      s.utf8_c2 = 0;
    }
    if (s.parser != 0) {
      if (c < 0x80) {
        sequence_step(sequence_byte(s, c), i);
      } else {
        s.utf8_left = utf8_continuations(c) & 3;
        s.utf8_c2 = c == 0xc2 ? 1 : 0;
      }
      ++i;
      continue;
    }
    // Ground, between characters.
    if (c == escape_byte) {
      sequence_start = i;
      sequence_in_call = true;
      enter(s, parser_state::escape);
      ++i;
      continue;
    }
    if (c == 0xc2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] < 0xa0 && opens_sequence(p[i + 1])) {
      sequence_step(c1_control(s, p[i + 1]), i);
      i += 2;
      continue;
    }
    if (c == '\n' && newline_ends_run) {
      if (open) {
        emit_to(i);
        sink.marker(false);
        open = false;
      }
      ++i;
      continue;
    }
    if (!open && s.markable()) {
      if (c < 0x20 || c == 0x7f) {
        ++i;  // a control alone (a carriage return, a backspace) opens no run
        continue;
      }
      open_at(i);
    }
    ++i;
    if (c >= 0x80) {
      s.utf8_left = utf8_continuations(c) & 3;
      s.utf8_c2 = c == 0xc2 ? 1 : 0;
      continue;
    }
    // The common case: plain ASCII text and controls, all in ground.
    i = plain_text_end(p, i, n, newline_ends_run);
  }
  if (open && last) {
    if (s.at_boundary()) {
      emit_to(n);
      sink.marker(false);
      open = false;
    } else if (s.parser != 0) {
      close_before_sequence();  // unfinished: it may yet set attributes
    }
    // Inside a character: the run stays open for the call that finishes it.
  }
  emit_to(n);
  s.marker_open = open ? 1 : 0;
  return s;
}

// The state after `n` bytes written outside any marked call.
inline terminal_text follow_text(terminal_text s, const unsigned char *p, std::size_t n) noexcept {
  no_markers none;
  s.marker_open = 0;
  return place_markers(s, p, n, false, none);
}
