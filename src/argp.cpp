// argp's error reporters. Both print to the state's error stream (stderr
// without a state) and may end the process in the same call: argp_error
// after its "Try `prog --help'" line, argp_failure with a non-zero status.
// So the post marker is written before the C library is let exit: the
// message is formatted here once (as the C library formats it first too)
// and handed on as "%s", argp_error with a copy of the state that says not
// to exit and argp_failure with status 0, and the exit follows the markers,
// as the C library would have made it. Nothing is printed, and nothing
// marked, where the C library prints nothing: ARGP_NO_ERRS, or no stream.

#include <argp.h>
#include <cstdarg>
#include <cstdlib>

#include "export.hpp"
#include "markers.hpp"
#include "reporter_support.hpp"

namespace {

FILE *error_stream(const argp_state *state) noexcept {
  return state != nullptr ? state->err_stream : program_stderr();
}

bool prints(const argp_state *state) noexcept {
  return (state == nullptr || (state->flags & ARGP_NO_ERRS) == 0) && error_stream(state) != nullptr;
}

bool exits(const argp_state *state) noexcept {
  return state == nullptr || (state->flags & ARGP_NO_EXIT) == 0;
}

// The C library holds the stream's lock for the message; the markers go
// inside it.
template <typename Print>
void locked_marked(FILE *stream, Print print) noexcept {
  flockfile(stream);
  reporter_marked(stream, print);
  funlockfile(stream);
}

// The caller's message as the C library's vasprintf would give it (null on
// a format error, printed as "(null)"); where our memory runs out, the
// C library's vasprintf itself.
struct message {
  call_buffer<char, 256> room;
  char *allocated = nullptr;
  const char *text = nullptr;
  message(const char *format, va_list ap) noexcept {
    va_list again;
    va_copy(again, ap);
    bool no_room;
    text = formatted_message(room, format, ap, &no_room);
    if (no_room && vasprintf(&allocated, format, again) >= 0)
      text = allocated;
    va_end(again);
  }
  message(const message &) = delete;
  message &operator=(const message &) = delete;
  ~message() { free(allocated); }
};

}  // namespace

VANTOREL_EXPORT void argp_error(const argp_state *state, const char *fmt, ...) {
  auto next = output_next(real_argp_error);
  if (!prints(state))
    return;
  va_list ap;
  va_start(ap, fmt);
  message m(fmt, ap);
  va_end(ap);
  // Without a state the C library's help line has no argp to read and
  // crashes: that is left to it, unmarked.
  FILE *stream = error_stream(state);
  if (state == nullptr || !marking_test(stream_descriptor(stream))) {
    next(state, "%s", m.text);
    return;
  }
  argp_state staying = *state;
  staying.flags |= ARGP_NO_EXIT;
  locked_marked(stream, [&] { next(&staying, "%s", m.text); });
  if (exits(state))
    exit(*c_library_globals().argp_err_exit_status);
}

VANTOREL_EXPORT void argp_failure(const argp_state *state, int status, int errnum, const char *fmt, ...) {
  auto next = output_next(real_argp_failure);
  if (!prints(state))
    return;
  const char *text = nullptr;
  va_list ap;
  va_start(ap, fmt);
  message m(fmt != nullptr ? fmt : "", ap);
  va_end(ap);
  if (fmt != nullptr)
    text = m.text;
  FILE *stream = error_stream(state);
  if (!marking_test(stream_descriptor(stream))) {
    next(state, status, errnum, fmt != nullptr ? "%s" : nullptr, text);
    return;
  }
  locked_marked(stream, [&] { next(state, 0, errnum, fmt != nullptr ? "%s" : nullptr, text); });
  if (status != 0 && exits(state))
    exit(status);
}
