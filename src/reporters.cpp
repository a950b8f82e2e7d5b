// The diagnostic reporters: perror, the warn and err families, error and
// error_at_line.

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cwchar>
#include <err.h>
#include <error.h>
#include <pthread.h>

#include "call_buffer.hpp"
#include "export.hpp"
#include "ldpreload.hpp"
#include "markers.hpp"
#include "once.hpp"

namespace {

// The C library's error-reporting globals and `stderr`, looked up when a
// reporter is first used rather than bound in every process at load time. The program's own
// copies, where it has them, are the ones found.
struct {
  unsigned int *message_count;
  void (**print_progname)();
  char **invocation_name;
  FILE **stream;
} error_globals;
constinit once_state error_globals_loaded{0};

void load_error_globals() noexcept {
  error_globals.message_count = static_cast<unsigned int *>(dlsym_data("error_message_count"));
  error_globals.print_progname = reinterpret_cast<void (**)()>(dlsym_data("error_print_progname"));
  error_globals.invocation_name = static_cast<char **>(dlsym_data("program_invocation_name"));
  error_globals.stream = static_cast<FILE **>(dlsym_data("stderr"));
}

// What `stderr` holds now. Looked up rather than bound at load time, which
// would cost every process a symbol lookup at its start.
FILE *program_stderr() noexcept {
  run_once(error_globals_loaded, load_error_globals);
  return *error_globals.stream;
}

}  // namespace

// perror and the warn family write their text through `stderr`: they are
// tested on its descriptor and marked in the stream itself.

VANTOREL_EXPORT void perror(const char *s) {
  marked_call<real_perror>(reporter_target{program_stderr()}, s);
}
VANTOREL_EXPORT void vwarn(const char *fmt, va_list args) {
  marked_call<real_vwarn>(reporter_target{program_stderr()}, fmt, args);
}
VANTOREL_EXPORT void vwarnx(const char *fmt, va_list args) {
  marked_call<real_vwarnx>(reporter_target{program_stderr()}, fmt, args);
}
VANTOREL_OWN_NAME(vwarn);
VANTOREL_OWN_NAME(vwarnx);
VANTOREL_EXPORT void warn(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  own_vwarn(fmt, ap);
  va_end(ap);
}
VANTOREL_EXPORT void warnx(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  own_vwarnx(fmt, ap);
  va_end(ap);
}
// The post marker is out before exit: vwarn and vwarnx write it on return.
VANTOREL_EXPORT void verr(int eval, const char *fmt, va_list args) {
  own_vwarn(fmt, args);
  exit(eval);
}
VANTOREL_EXPORT void verrx(int eval, const char *fmt, va_list args) {
  own_vwarnx(fmt, args);
  exit(eval);
}
// The argument list is ended before exit, as every va_start needs its
// va_end.
VANTOREL_EXPORT void err(int eval, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  own_vwarn(fmt, ap);
  va_end(ap);
  exit(eval);
}
VANTOREL_EXPORT void errx(int eval, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  own_vwarnx(fmt, ap);
  va_end(ap);
  exit(eval);
}

// error() and error_at_line(): the C library prints the message itself, with
// its own rules (repeats, callback, orientation, counter). The library
// formats the caller's message once and hands it on as "%s"; when stderr is
// marked, the pre marker comes from a program-name callback put in place for
// the call, so that it is written exactly when the C library prints, after
// its flush of stdout, and the status is applied only after the post marker.

namespace {

// One marked error() or error_at_line() call of this thread.
struct error_call {
  bool at_line;
  FILE *stream;
  void (*callback)();  // the program's error_print_progname
  bool pre_written;
  reporter_marker how;
};
constinit thread_local error_call *current_error_call [[gnu::tls_model("initial-exec")]];

// While marked calls run, error_print_progname holds error_progname_hook
// and the program's own callback waits here. Threads calling error() at once
// read and write that variable of the program's: atomically (plain moves on
// x86-64), so that the library's side of it is free of data races.
constinit std::atomic<void (*)()> program_callback{nullptr};
constinit std::atomic<int> marked_error_calls{0};

void stream_printf(FILE *stream, const char *format, ...) noexcept {
  va_list ap;
  va_start(ap, format);
  real_vfprintf.get()(stream, format, ap);
  va_end(ap);
}

// The C library calls this when it prints the message, in place of the
// program name: the pre marker, then the program's callback, or the name as
// the C library prints it when there is none ("name: " for error, "name:"
// before error_at_line's position).
void error_progname_hook() {
  error_call *call = current_error_call;
  FILE *stream = call != nullptr ? call->stream : *error_globals.stream;
  void (*callback)() = call != nullptr ? call->callback : program_callback.load(std::memory_order_relaxed);
  const char *format = call != nullptr && call->at_line ? "%s%s:" : "%s%s: ";
  const char *name = *error_globals.invocation_name;
  if (call != nullptr && !call->pre_written) {
    call->pre_written = true;
    if (callback == nullptr && handle_recursive == 0 && fwide(stream, 0) <= 0) {
      // The name goes out in byte form anyway: marker and name in one write.
      ++handle_recursive;
      call->how = reporter_marker::stream;
      stream_printf(stream, format, pre_string, name);
      return;
    }
    call->how = reporter_pre(stream);
  }
  if (callback != nullptr)
    callback();
  else if (fwide(stream, 0) > 0)
    fwprintf(stream, call != nullptr && call->at_line ? L"%s:" : L"%s: ", name);
  else
    stream_printf(stream, format, "", name);
}

// The caller's message, formatted once: on the stack when it fits, else in
// a mapping; cut to the stack's room when that cannot be had.
template <std::size_t N>
const char *formatted(call_buffer<char, N> &room, const char *format, va_list ap) noexcept {
  va_list again;
  va_copy(again, ap);
  char *text = room.get(N);
  int length = vsnprintf(text, N, format, ap);
  if (length >= static_cast<int>(N)) {
    if (char *whole = room.get(static_cast<std::size_t>(length) + 1)) {
      vsnprintf(whole, static_cast<std::size_t>(length) + 1, format, again);
      text = whole;
    }
  }
  va_end(again);
  return text;
}

void error_vararg(int status, int errnum, const char *filename, unsigned int linenum, bool at_line,
                  const char *format, va_list ap) noexcept {
  int *error = &errno;
  const int saved_errno = *error;
  // As the C library's error() does around its output, and here also around
  // the markers and the formatting.
  int cancel_state;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  auto next_error = output_next(real_error);
  auto next_error_at_line = output_next(real_error_at_line);
  call_buffer<char, 256> room;
  const char *message = formatted(room, format, ap);
  FILE *stream = program_stderr();
  auto print = [&](int with_status) {
    *error = saved_errno;
    if (at_line)
      next_error_at_line(with_status, errnum, filename, linenum, "%s", message);
    else
      next_error(with_status, errnum, "%s", message);
  };
  if (!marking_test(stream_descriptor(stream))) {
    print(status);
    pthread_setcancelstate(cancel_state, nullptr);
    return;
  }

  error_call call{at_line, stream, nullptr, false, reporter_marker::none};
  void (*current)() = __atomic_load_n(error_globals.print_progname, __ATOMIC_RELAXED);
  marked_error_calls.fetch_add(1, std::memory_order_relaxed);
  if (current == error_progname_hook) {
    call.callback = program_callback.load(std::memory_order_relaxed);
  } else {
    call.callback = current;
    program_callback.store(current, std::memory_order_relaxed);
    __atomic_store_n(error_globals.print_progname, &error_progname_hook, __ATOMIC_RELAXED);
  }
  error_call *outer = current_error_call;
  current_error_call = &call;
  unsigned int count_before = *error_globals.message_count;
  print(0);
  const int printed_errno = *error;
  current_error_call = outer;
  if (marked_error_calls.fetch_sub(1, std::memory_order_relaxed) == 1 &&
      __atomic_load_n(error_globals.print_progname, __ATOMIC_RELAXED) == error_progname_hook)
    __atomic_store_n(error_globals.print_progname, program_callback.load(std::memory_order_relaxed),
                     __ATOMIC_RELAXED);
  if (call.pre_written)
    reporter_post(stream, call.how);
  *error = printed_errno;
  // The C library exits only when it printed: a repeat it skipped goes on.
  if (status != 0 && *error_globals.message_count != count_before)
    exit(status);
  pthread_setcancelstate(cancel_state, nullptr);
}

}  // namespace

VANTOREL_EXPORT void error(int status, int errnum, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  error_vararg(status, errnum, nullptr, 0, false, format, ap);
  va_end(ap);
}
VANTOREL_EXPORT void error_at_line(int status, int errnum, const char *filename,
                                           unsigned int linenum, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  error_vararg(status, errnum, filename, linenum, true, format, ap);
  va_end(ap);
}
