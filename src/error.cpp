// error() and error_at_line(), written here as the C library has them, so
// that one pair of markers goes around the whole message: the program's
// name or callback, the position, the caller's message, the error text and
// the newline. The rest is the C library's own behaviour, piece by piece:
// cancellation held off, stdout flushed, stderr's lock held for the whole
// message, the counter raised after the caller's text, the repeat rule of
// error_one_per_line, the exit while the lock is held, and the errno that
// the pieces leave. The caller's message is formatted by the C library
// straight into the stream, as there, so it needs no memory of ours and
// prints on a wide-oriented stream as there.

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <error.h>
#include <pthread.h>

#include "export.hpp"
#include "markers.hpp"
#include "reporter_support.hpp"

namespace {

// The last position error_at_line printed while error_one_per_line was set.
// The C library keeps it in plain variables; atomic here, so that threads
// reporting at once race only as they do there.
constinit std::atomic<const char *> last_file_name{nullptr};
constinit std::atomic<unsigned int> last_line_number{0};

// The repeat rule: the same line and the same file (by pointer, or by text
// when both are named) as the last message printed under it.
bool repeats_last_position(const char *file_name, unsigned int line_number) noexcept {
  const char *last = last_file_name.load(std::memory_order_relaxed);
  if (last_line_number.load(std::memory_order_relaxed) == line_number &&
      (file_name == last || (last != nullptr && file_name != nullptr && std::strcmp(last, file_name) == 0)))
    return true;
  last_file_name.store(file_name, std::memory_order_relaxed);
  last_line_number.store(line_number, std::memory_order_relaxed);
  return false;
}

// The message itself, from the program name to the exit.
void error_message(FILE *stream, int status, int errnum, const char *file_name, unsigned int line_number,
                   bool at_line, const char *format, va_list ap) noexcept {
  const program_globals &globals = c_library_globals();
  reporter_marked(stream, [&] {
    if (void (*callback)() = __atomic_load_n(globals.error_print_progname, __ATOMIC_RELAXED))
      callback();
    else
      reporter_printf(stream, at_line ? "%s:" : "%s: ", *globals.invocation_name);
    // The line goes out as the C library prints it, with %d.
    if (at_line)
      reporter_printf(stream, file_name != nullptr ? "%s:%d: " : " ", file_name, static_cast<int>(line_number));
    if (reporter_vprintf(stream, format, ap) < 0 && errno == ENOMEM && fwide(stream, 0) > 0)
      fputws_unlocked(L"out of memory\n", stream);
    // Under stderr's lock, as in the C library; atomic here too, which
    // costs nothing and keeps threads that print to other streams exact.
    __atomic_fetch_add(globals.error_message_count, 1u, __ATOMIC_RELAXED);
    if (errnum != 0) {
      // The C library's text of any error number fits: "Unknown error "
      // with the number is the longest.
      char text[128];
      reporter_printf(stream, ": %s", strerror_r(errnum, text, sizeof text));
    }
    reporter_printf(stream, "\n");
  });
  fflush(stream);
  if (status != 0)
    exit(status);
}

void error_vararg(int status, int errnum, const char *file_name, unsigned int line_number, bool at_line,
                  const char *format, va_list ap) noexcept {
  // Held off before the start-up too, which may reach a cancellation point.
  int cancel_state;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  output_next(real_vfprintf);
  if (!(at_line && __atomic_load_n(c_library_globals().error_one_per_line, __ATOMIC_RELAXED) != 0 &&
        repeats_last_position(file_name, line_number))) {
    fflush(stdout);
    FILE *stream = program_stderr();
    flockfile(stream);
    error_message(stream, status, errnum, file_name, line_number, at_line, format, ap);
    funlockfile(stream);
  }
  pthread_setcancelstate(cancel_state, nullptr);
}

}  // namespace

VANTOREL_EXPORT void error(int status, int errnum, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  error_vararg(status, errnum, nullptr, 0, false, format, ap);
  va_end(ap);
}
VANTOREL_EXPORT void error_at_line(int status, int errnum, const char *filename, unsigned int linenum,
                                   const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  error_vararg(status, errnum, filename, linenum, true, format, ap);
  va_end(ap);
}
