// Where a marked call's markers go among its bytes, by the rules of
// terminal_text.hpp.
#pragma once

#include <cstddef>

#include "terminal_parser.hpp"
#include "terminal_text.hpp"

// A sink that takes nothing: for following the state alone.
struct no_markers {
  void text(std::size_t, std::size_t) noexcept {}
  void marker(bool) noexcept {}
};

// One call's bytes walked once: the sink gets the program's bytes and the
// markers between them in order (see place_markers).
template <typename Sink>
class marker_placer {
 public:
  marker_placer(terminal_text s, const unsigned char *p, std::size_t n, bool newline_ends_run, Sink &sink) noexcept
      : s_(s), p_(p), n_(n), newline_ends_run_(newline_ends_run), sink_(sink), open_(s.marker_open != 0) {}

  terminal_text run(bool last) noexcept {
    while (i_ < n_) {
      unsigned char c = p_[i_];
      if (s_.utf8_left != 0 && continuation(c))
        continue;
      if (s_.parser != 0)
        in_sequence(c);
      else
        in_ground(c);
    }
    if (open_ && last)
      finish();
    emit_to(n_);
    s_.marker_open = open_ ? 1 : 0;
    return s_;
  }

 private:
  void emit_to(std::size_t at) noexcept {
    if (at > done_)
      sink_.text(done_, at);
    done_ = at;
  }

  // A run cannot be closed inside the sequence: when the sequence began
  // before this call, the run stays open under the program's attributes
  // and ends before the program's next attribute sequence (its reset).
  void close_before_sequence() noexcept {
    if (open_ && sequence_in_call_) {
      emit_to(sequence_start_);
      sink_.marker(false);
      open_ = false;
    }
  }

  void sequence_step(terminal_parser::step what, std::size_t at) noexcept {
    using terminal_parser::step;
    if (what == step::restarted) {
      sequence_start_ = at;
      sequence_in_call_ = true;
    } else if (what == step::attributes || what == step::alternate) {
      close_before_sequence();
    }
  }

  // A byte while a character is unfinished: true when it was a continuation
  // byte (taken), false for a broken character, which the terminal drops to
  // read this byte anew.
  bool continuation(unsigned char c) noexcept {
    if ((c & 0xc0) != 0x80) {
      s_.utf8_left = 0;
      s_.utf8_c2 = 0;
      return false;
    }
    --s_.utf8_left;
    if (s_.utf8_c2 != 0) {
      s_.utf8_c2 = 0;
      if (c < 0xa0 && (s_.parser != 0 || terminal_parser::opens_sequence(c)))
        sequence_step(terminal_parser::c1_control(s_, c), i_ > 0 ? i_ - 1 : 0);
      if (i_ == 0 && s_.parser != 0)
        sequence_in_call_ = false;  // its 0xC2 was in an earlier call
    }
    ++i_;
    return true;
  }

  void begin_character(unsigned char c) noexcept {
    s_.utf8_left = terminal_parser::utf8_continuations(c) & 3;
    s_.utf8_c2 = c == 0xc2 ? 1 : 0;
  }

  void in_sequence(unsigned char c) noexcept {
    if (c < 0x80)
      sequence_step(terminal_parser::sequence_byte(s_, c), i_);
    else
      begin_character(c);
    ++i_;
  }

  // Ground, between characters.
  void in_ground(unsigned char c) noexcept {
    using namespace terminal_parser;
    if (c == escape_byte) {
      sequence_start_ = i_;
      sequence_in_call_ = true;
      enter(s_, parser_state::escape);
      ++i_;
      return;
    }
    if (c == 0xc2 && i_ + 1 < n_ && p_[i_ + 1] >= 0x80 && p_[i_ + 1] < 0xa0 && opens_sequence(p_[i_ + 1])) {
      sequence_step(c1_control(s_, p_[i_ + 1]), i_);
      i_ += 2;
      return;
    }
    if (c == '\n' && newline_ends_run_) {
      if (open_ && s_.markable()) {
        emit_to(i_);
        sink_.marker(false);
        open_ = false;
      }
      ++i_;
      return;
    }
    if (!open_ && s_.markable()) {
      if (!opens_run(c)) {
        ++i_;  // a control alone (a carriage return, a backspace) opens no run
        return;
      }
      emit_to(i_);
      sink_.marker(true);
      open_ = true;
    }
    ++i_;
    if (c >= 0x80)
      begin_character(c);
    else  // the common case: plain ASCII text and controls, all in ground
      i_ = plain_text_end(p_, i_, n_, newline_ends_run_);
  }

  // The end of the call's text with a run open.
  void finish() noexcept {
    if (s_.at_boundary() && s_.markable()) {
      emit_to(n_);
      sink_.marker(false);
      open_ = false;
    } else if (s_.parser != 0) {
      close_before_sequence();  // unfinished: it may yet set attributes
    }
    // Inside a character: the run stays open for the call that finishes it;
    // under the program's attributes, until their next sequence.
  }

  terminal_text s_;
  const unsigned char *p_;
  std::size_t n_;
  bool newline_ends_run_;
  Sink &sink_;
  bool open_;
  std::size_t i_ = 0;
  std::size_t done_ = 0;  // bytes handed to the sink
  std::size_t sequence_start_ = 0;  // where the sequence being read began
  bool sequence_in_call_ = false;  // it began in this call (not before it)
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
terminal_text place_markers(terminal_text s, const unsigned char *p, std::size_t n, bool newline_ends_run,
                            Sink &sink, bool last = true) noexcept {
  return marker_placer<Sink>(s, p, n, newline_ends_run, sink).run(last);
}

// The state after `n` bytes written outside any marked call.
inline terminal_text follow_text(terminal_text s, const unsigned char *p, std::size_t n) noexcept {
  no_markers none;
  s.marker_open = 0;
  return place_markers(s, p, n, false, none);
}
