// Failed assertions. The C library prints the message and aborts within one
// call, so no post marker could follow a forwarded call: the message is
// formatted here from the C library's own text (translated through its
// "libc" message domain, as there), printed as the C library prints it,
// inside the markers, then stderr is flushed and abort() called. A message
// whose memory cannot be had here goes to the C library's own function,
// unmarked. Not kept: the copy of the message that the C library leaves for
// a core dump (its private __abort_msg).

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <libintl.h>
#include <locale.h>

#include "export.hpp"
#include "glibc_entries.hpp"
#include "markers.hpp"
#include "reporter_support.hpp"

namespace {

// The message of `format` (a text of the C library's, already translated)
// with the C library's arguments, printed marked; false when it could not
// be formatted.
bool print_assertion(const char *format, ...) noexcept {
  va_list ap;
  va_start(ap, format);
  call_buffer<char, 256> room;
  bool no_room;
  const char *message = formatted_message(room, format, ap, &no_room);
  va_end(ap);
  if (message == nullptr)
    return false;
  output_next(real_vfprintf);
  FILE *stream = program_stderr();
  reporter_marked(stream, [&] { reporter_printf(stream, "%s", message); });
  fflush(stream);
  return true;
}

const char *translated(const char *text) noexcept {
  return dcgettext("libc", text, LC_MESSAGES);
}

// The C library's arguments: the program's short name and ": " (none for an
// empty name), file, line, the function and ": " when there is one, the
// text, and the length the message had (%n).
bool print_failure(const char *format, const char *text, const char *file, unsigned int line,
                   const char *function) noexcept {
  const char *name = *c_library_globals().invocation_short_name;
  int length;
  return print_assertion(translated(format), name, name[0] != '\0' ? ": " : "", file, line,
                         function != nullptr ? function : "", function != nullptr ? ": " : "", text, &length);
}

[[noreturn]] void assertion_failed(const char *assertion, const char *file, unsigned int line,
                                   const char *function) noexcept {
  if (!print_failure("%s%s%s:%u: %s%sAssertion `%s' failed.\n%n", assertion, file, line, function))
    output_next(real___assert_fail)(assertion, file, line, function);
  abort();
}

}  // namespace

VANTOREL_EXPORT void __assert_fail(const char *assertion, const char *file, unsigned int line,
                                   const char *function) noexcept {
  assertion_failed(assertion, file, line, function);
}
VANTOREL_EXPORT void __assert_perror_fail(int errnum, const char *file, unsigned int line,
                                          const char *function) noexcept {
  // Any error number's text fits (see error.cpp).
  char text[128];
  if (!print_failure("%s%s%s:%u: %s%sUnexpected error: %s.\n%n", strerror_r(errnum, text, sizeof text), file,
                     line, function))
    output_next(real___assert_perror_fail)(errnum, file, line, function);
  abort();
}
// The old entry point, as the C library has it: __assert_fail without a
// function name.
VANTOREL_EXPORT void __assert(const char *assertion, const char *file, int line) noexcept {
  assertion_failed(assertion, file, static_cast<unsigned int>(line), nullptr);
}
