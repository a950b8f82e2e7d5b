// What the reporter families share: the C library's globals as the program
// sees them, printing as the C library's own reporters print, and the
// caller's message formatted once.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "call_buffer.hpp"
#include "markers.hpp"
#include "once.hpp"

// The C library's reporting globals and `stderr`, looked up at the first use
// rather than bound in every process at load time. The program's own
// copies, where it has them, are the ones found, as the C library's own
// code uses them.
struct program_globals {
  FILE **stderr_stream;
  unsigned int *error_message_count;
  int *error_one_per_line;
  void (**error_print_progname)();
  char **invocation_name;
  char **invocation_short_name;
  int *argp_err_exit_status;
};

// Hidden, so that the reporters' common case reads them directly.
#pragma GCC visibility push(hidden)
extern program_globals loaded_program_globals;
extern once_state program_globals_loaded;
#pragma GCC visibility pop
void load_program_globals() noexcept;

inline const program_globals &c_library_globals() noexcept {
  run_once(program_globals_loaded, load_program_globals);
  return loaded_program_globals;
}

// What `stderr` holds now.
inline FILE *program_stderr() noexcept {
  return *c_library_globals().stderr_stream;
}

// Prints as the C library prints its own messages (its internal
// __fxprintf): on a wide-oriented stream the format is converted to a wide
// one first, else printed as it is. Results and errno as the C library's.
int reporter_vprintf(FILE *stream, const char *format, va_list ap) noexcept;
int reporter_printf(FILE *stream, const char *format, ...) noexcept;

// The caller's message formatted into `room` (on the stack when it fits,
// else mapped), or null when it cannot be: a format error, or no memory for
// a long text. `*no_room` says whether a null result means that memory was
// short, where the C library, formatting with malloc, could still succeed.
template <std::size_t N>
const char *formatted_message(call_buffer<char, N> &room, const char *format, va_list ap,
                              bool *no_room) noexcept {
  va_list again;
  va_copy(again, ap);
  char *text = room.get(N);
  const int length = vsnprintf(text, N, format, ap);
  *no_room = false;
  if (length < 0) {
    text = nullptr;
  } else if (static_cast<std::size_t>(length) >= N) {
    text = room.get(static_cast<std::size_t>(length) + 1);
    if (text != nullptr)
      vsnprintf(text, static_cast<std::size_t>(length) + 1, format, again);
    else
      *no_room = true;
  }
  va_end(again);
  return text;
}

// `print` inside one pair of markers when output on `stream` is marked, for
// the reporters that print themselves rather than forward in a marked call.
// The markers are the reporters' (markers.hpp); errno is left to `print`.
template <typename Print>
void reporter_marked(FILE *stream, Print print) noexcept {
  if (!marking_test(stream_descriptor(stream))) {
    print();
    return;
  }
  int saved_errno = errno;
  const reporter_marker how = reporter_pre(stream);
  errno = saved_errno;
  print();
  saved_errno = errno;
  reporter_post(stream, how);
  errno = saved_errno;
}
