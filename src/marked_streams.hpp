// Marked calls of the stream functions: the caller's text goes into the
// stream, or straight to the descriptor of an unbuffered one, together with
// its markers, where the terminal text allows them (terminal_text.hpp,
// marker_placement.hpp).
//
// - An unbuffered stream (stderr): one writev of text and markers, made under
//   the stream's lock as the C library writes such a stream; the stream is
//   left as the C library leaves it (orientation, error flag, offset).
// - A line- or fully buffered stream: text and markers go into the buffer in
//   order, so that whatever flushes carries both markers of a run; on a
//   line-buffered stream a run ends before each newline, where the C library
//   flushes. A run that a full buffer cut in two is flushed at its post
//   marker, so the post marker follows at once. A post marker still last in
//   the buffer is taken back when the next call on the same stream begins
//   with a pre marker.
// - A formatted call is formatted first (on the stack, in mapped memory when
//   longer), then written as above. Where that cannot keep the C library's
//   behaviour (conversions the program registered, a failed conversion, no
//   memory), the C library formats into the stream itself: markers around
//   the whole call, or none.
#pragma once

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "marker_placement.hpp"
#include "markers.hpp"

// The caller's text of one stream call; `extra` is the newline puts adds.
struct stream_text {
  const void *data;
  std::size_t size;
  const char *extra = nullptr;
  std::size_t extra_size = 0;
};

// What a marked stream call did.
struct stream_written {
  bool forward;  // nothing done: the caller forwards the call as it came
  bool failed;  // a write failed; errno says why
  std::size_t text;  // the caller's bytes written
};

// Writes `text` into `stream` with its markers; `locking`: the call is one
// of the functions that lock the stream (not an _unlocked one), so the
// stream is locked unless it was set to be locked by its caller. Forwards
// (nothing done) for a nested marked call and a wide stream. errno is kept
// unless a write failed.
stream_written marked_stream_text(FILE *stream, const stream_text &text, bool locking) noexcept;

enum class format_outcome {
  done,  // formatted and written; the result is set
  forward,  // forward the call unmarked
  unseen,  // forward it with markers around it (reporter_target)
};

// A formatted call on `stream`: `flag` is the fortify flag of the _chk
// entries, -1 for the others. `ap` is left as it came.
format_outcome marked_stream_format(FILE *stream, int flag, const char *format, va_list ap,
                                    int &result) noexcept;

// Set once the program registers printf conversions of its own: their
// handlers then run inside the C library's formatting of each call, on the
// program's stream, as without the library.
extern std::atomic<int> printf_handlers_registered;

// The targets of marked_call (markers.hpp) for the stream members. Each
// names the stream it writes; `locking` tells the _unlocked members apart.

template <bool locking>
struct block_target {  // fwrite, fwrite_unlocked
  FILE *stream;
  int descriptor() const noexcept { return stream_descriptor(stream); }
  template <typename Next>
  std::size_t marked(Next next, const void *ptr, std::size_t size, std::size_t nmemb, FILE *) const noexcept {
    std::size_t bytes;
    if (__builtin_mul_overflow(size, nmemb, &bytes) || bytes == 0)
      return next(ptr, size, nmemb, stream);
    stream_written w = marked_stream_text(stream, {ptr, bytes}, locking);
    if (w.forward)
      return next(ptr, size, nmemb, stream);
    return w.text == bytes ? nmemb : w.text / size;
  }
};

template <bool locking>
struct string_target {  // fputs, fputs_unlocked
  FILE *stream;
  int descriptor() const noexcept { return stream_descriptor(stream); }
  template <typename Next>
  int marked(Next next, const char *s, FILE *) const noexcept {
    std::size_t size = terminal_parser::string_length(s);
    stream_written w = size != 0 ? marked_stream_text(stream, {s, size}, locking) : stream_written{true, false, 0};
    if (w.forward)
      return next(s, stream);
    return w.text == size ? 1 : EOF;
  }
};

// fputc, putc, _IO_putc, putchar and their _unlocked forms; the stream
// argument, where there is one, follows the character.
template <bool locking>
struct character_target {
  FILE *stream;
  int descriptor() const noexcept { return stream_descriptor(stream); }
  template <typename Next, typename... Stream>
  int marked(Next next, int c, Stream... rest) const noexcept {
    unsigned char byte = static_cast<unsigned char>(c);
    stream_written w = marked_stream_text(stream, {&byte, 1}, locking);
    if (w.forward)
      return next(c, rest...);
    return w.text == 1 ? byte : EOF;
  }
};

// __overflow: the C library's putc expansions call it with the stream
// locked or not as the caller has it, so it locks nothing; EOF only
// flushes.
struct overflow_target {
  FILE *stream;
  int descriptor() const noexcept { return stream_descriptor(stream); }
  template <typename Next>
  int marked(Next next, FILE *, int ch) const noexcept {
    if (ch == EOF)
      return next(stream, ch);
    unsigned char byte = static_cast<unsigned char>(ch);
    stream_written w = marked_stream_text(stream, {&byte, 1}, false);
    if (w.forward)
      return next(stream, ch);
    return w.text == 1 ? byte : EOF;
  }
};

struct line_target {  // puts, on stdout
  FILE *stream;
  int descriptor() const noexcept { return stream_descriptor(stream); }
  template <typename Next>
  int marked(Next next, const char *s) const noexcept {
    std::size_t size = terminal_parser::string_length(s);
    stream_written w = marked_stream_text(stream, {s, size, "\n", 1}, true);
    if (w.forward)
      return next(s);
    if (w.text != size + 1)
      return EOF;
    return size + 1 < static_cast<std::size_t>(INT_MAX) ? static_cast<int>(size + 1) : INT_MAX;
  }
};

// vfprintf, vprintf and the _chk forms, whose fortify flag goes on as it
// came (-1 stands for none).
struct format_target {
  FILE *stream;
  int descriptor() const noexcept { return stream_descriptor(stream); }

  template <typename Next, typename... Args>
  int call(Next next, int flag, const char *format, va_list ap, Args... args) const noexcept {
    int result;
    switch (marked_stream_format(stream, flag, format, ap, result)) {
      case format_outcome::done:
        return result;
      case format_outcome::forward:
        return next(args...);
      case format_outcome::unseen:
        break;
    }
    reporter_target around{stream};
    int *error = &errno;
    int saved_errno = *error;
    around.pre();
    *error = saved_errno;
    result = next(args...);
    saved_errno = *error;
    around.post();
    *error = saved_errno;
    return result;
  }
  template <typename Next>
  int marked(Next next, FILE *, const char *format, va_list ap) const noexcept {
    return call(next, -1, format, ap, stream, format, ap);
  }
  template <typename Next>
  int marked(Next next, const char *format, va_list ap) const noexcept {
    return call(next, -1, format, ap, format, ap);
  }
  template <typename Next>
  int marked(Next next, FILE *, int flag, const char *format, va_list ap) const noexcept {
    return call(next, flag, format, ap, stream, flag, format, ap);
  }
  template <typename Next>
  int marked(Next next, int flag, const char *format, va_list ap) const noexcept {
    return call(next, flag, format, ap, flag, format, ap);
  }
};
