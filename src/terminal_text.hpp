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
