// The diagnostic reporters: perror, the warn and err families, error and
// error_at_line.

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <err.h>
#include <error.h>
#include <wchar.h>

#include "call_buffer.hpp"
#include "export.hpp"
#include "ldpreload.hpp"
#include "markers.hpp"
#include "once.hpp"

// Diagnostic reporters. perror and the warn family write to descriptor 2
// whatever `stderr` is, so they are marked on descriptor 2 itself.

VANTOREL_EXPORT void perror(const char *s) {
  marked_call<real_perror>(fd_target{2}, s);
}
VANTOREL_EXPORT void vwarn(const char *fmt, va_list args) {
  marked_call<real_vwarn>(fd_target{2}, fmt, args);
}
VANTOREL_EXPORT void vwarnx(const char *fmt, va_list args) {
  marked_call<real_vwarnx>(fd_target{2}, fmt, args);
}
VANTOREL_EXPORT void warn(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwarn(fmt, ap);
  va_end(ap);
}
VANTOREL_EXPORT void warnx(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwarnx(fmt, ap);
  va_end(ap);
}
// The post marker is out before exit: vwarn and vwarnx write it on return.
VANTOREL_EXPORT void verr(int eval, const char *fmt, va_list args) {
  vwarn(fmt, args);
  exit(eval);
}
VANTOREL_EXPORT void verrx(int eval, const char *fmt, va_list args) {
  vwarnx(fmt, args);
  exit(eval);
}
VANTOREL_EXPORT void err(int eval, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  verr(eval, fmt, ap);
}
VANTOREL_EXPORT void errx(int eval, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  verrx(eval, fmt, ap);
}

namespace {

// The C library's error-reporting globals, looked up when error() is first
// used rather than bound in every process at load time. The program's own
// copies, where it has them, are the ones found.
struct {
  unsigned int *message_count;
  int *one_per_line;
  void (**print_progname)();
  char **invocation_name;
  FILE **stream;
} error_globals;
constinit once_state error_globals_loaded{0};

void load_error_globals() noexcept {
  error_globals.message_count = static_cast<unsigned int *>(dlsym_data("error_message_count"));
  error_globals.one_per_line = static_cast<int *>(dlsym_data("error_one_per_line"));
  error_globals.print_progname = reinterpret_cast<void (**)()>(dlsym_data("error_print_progname"));
  error_globals.invocation_name = static_cast<char **>(dlsym_data("program_invocation_name"));
  error_globals.stream = static_cast<FILE **>(dlsym_data("stderr"));
}

// Last file and line that error_at_line printed, for error_one_per_line.
// The caller's pointer is kept and compared, not the text.
const char *last_filename;
unsigned int last_linenum;

// The message on a wide-oriented stderr, where byte output is refused: the
// same pieces through the wide functions, as the C library's error() does.
// Wide output is never marked.
void error_pieces_wide(FILE *stream, int errnum, const char *filename, unsigned int linenum,
                       bool has_position, const char *format, va_list ap) noexcept {
  void (*print_progname)() = *error_globals.print_progname;
  if (print_progname != nullptr)
    print_progname();
  else
    fwprintf(stream, L"%s:", *error_globals.invocation_name);
  if (has_position) {
    fwprintf(stream, L"%s:%u:", filename, linenum);
    if (print_progname != nullptr)
      fputwc(L' ', stream);
  }
  if (print_progname == nullptr)
    fputwc(L' ', stream);
  mbstate_t state{};
  const char *source = format;
  std::size_t length = mbsrtowcs(nullptr, &source, 0, &state);
  call_buffer<wchar_t, 256> wide_format;
  wchar_t *wide = length != static_cast<std::size_t>(-1) ? wide_format.get(length + 1) : nullptr;
  if (wide != nullptr) {
    source = format;
    state = mbstate_t{};
    mbsrtowcs(wide, &source, length + 1, &state);
    vfwprintf(stream, wide, ap);
  }
  if (errnum != 0)
    fwprintf(stream, L": %s", strerror(errnum));
  fputwc(L'\n', stream);
}

// error() and error_at_line() composed here, piece by piece through our own
// stream interposers, so that each piece is marked like any other output.
// stderr is flushed at the end, as the C library does, so that the message
// is out even when stderr is buffered and the program then calls _exit.
void error_vararg(int status, int errnum, const char *filename, unsigned int linenum,
                  const char *format, va_list ap) noexcept {
  run_once(error_globals_loaded, load_error_globals);
  bool has_position = filename != nullptr && linenum != 0;
  bool repeated = *error_globals.one_per_line != 0 && has_position && filename == last_filename &&
                  linenum == last_linenum;
  if (!repeated) {
    last_filename = filename;
    last_linenum = linenum;
    ++*error_globals.message_count;
    fflush(stdout);
    FILE *stream = *error_globals.stream;
    void (*print_progname)() = *error_globals.print_progname;
    if (fwide(stream, 0) > 0) {
      error_pieces_wide(stream, errnum, filename, linenum, has_position, format, ap);
    } else {
      if (print_progname != nullptr)
        print_progname();
      else
        fprintf(stream, "%s:", *error_globals.invocation_name);
      if (has_position) {
        fprintf(stream, "%s:%u:", filename, linenum);
        if (print_progname != nullptr)
          fputc(' ', stream);
      }
      if (print_progname == nullptr)
        fputc(' ', stream);
      vfprintf(stream, format, ap);
      if (errnum != 0)
        fprintf(stream, ": %s", strerror(errnum));
      fputc('\n', stream);
    }
    fflush(stream);
  }
  if (status != 0)
    exit(status);
}

}  // namespace

VANTOREL_EXPORT_DEFAULT void error(int status, int errnum, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  error_vararg(status, errnum, nullptr, 0, format, ap);
  va_end(ap);
}
VANTOREL_EXPORT_DEFAULT void error_at_line(int status, int errnum, const char *filename,
                                           unsigned int linenum, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  error_vararg(status, errnum, filename, linenum, format, ap);
  va_end(ap);
}
