// The terminal's parser, a byte at a time, and the scans for plain text
// (terminal_text.hpp says what the state is).
#pragma once

#include <cstddef>
#include <cstdint>

#include "terminal_text.hpp"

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
