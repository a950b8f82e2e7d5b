// The output interposers: write, the stream and standard-output functions
// and the formatted-output family, each a marked call.

// Under optimisation glibc's <stdio.h> defines putchar, fputc_unlocked,
// putc_unlocked and putchar_unlocked in line; this library must define them
// as plain exported functions instead.
#include <features.h>
#undef __USE_EXTERN_INLINES

#include <cstdarg>
#include <printf.h>

#include "export.hpp"
#include "marked_streams.hpp"

// Descriptor output.

VANTOREL_EXPORT ssize_t write(int fd, const void *buf, size_t count) {
  return marked_call<real_write>(write_target{fd}, fd, buf, count);
}

// Stream output: the markers go with the text into the same stream, or
// out with it in one write on an unbuffered one (marked_streams.hpp).

VANTOREL_EXPORT size_t fwrite(const void *ptr, size_t size, size_t nmemb, FILE *stream) {
  return marked_call<real_fwrite>(block_target<true>{stream}, ptr, size, nmemb, stream);
}
VANTOREL_EXPORT int fputs(const char *s, FILE *stream) {
  return marked_call<real_fputs>(string_target<true>{stream}, s, stream);
}
VANTOREL_EXPORT int fputc(int c, FILE *stream) {
  return marked_call<real_fputc>(character_target<true>{stream}, c, stream);
}
VANTOREL_EXPORT int putc(int c, FILE *stream) {
  return marked_call<real_putc>(character_target<true>{stream}, c, stream);
}
VANTOREL_EXPORT int _IO_putc(int c, FILE *stream) {
  return marked_call<real_putc>(character_target<true>{stream}, c, stream);
}
VANTOREL_EXPORT int vfprintf(FILE *stream, const char *format, va_list ap) {
  return marked_call<real_vfprintf>(format_target{stream}, stream, format, ap);
}
VANTOREL_EXPORT int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list ap) {
  return marked_call<real___vfprintf_chk>(format_target{stream}, stream, flag, format, ap);
}
VANTOREL_EXPORT size_t fwrite_unlocked(const void *ptr, size_t size, size_t nmemb, FILE *stream) {
  return marked_call<real_fwrite_unlocked>(block_target<false>{stream}, ptr, size, nmemb, stream);
}
VANTOREL_EXPORT int fputs_unlocked(const char *s, FILE *stream) {
  return marked_call<real_fputs_unlocked>(string_target<false>{stream}, s, stream);
}
VANTOREL_EXPORT int fputc_unlocked(int c, FILE *stream) {
  return marked_call<real_fputc_unlocked>(character_target<false>{stream}, c, stream);
}
VANTOREL_EXPORT int putc_unlocked(int c, FILE *stream) {
  return marked_call<real_putc_unlocked>(character_target<false>{stream}, c, stream);
}
VANTOREL_EXPORT int __overflow(FILE *f, int ch) {
  return marked_call<real___overflow>(overflow_target{f}, f, ch);
}

// Standard output, as `stdout` holds it at the time of the call.

VANTOREL_EXPORT int putchar(int c) {
  return marked_call<real_putchar>(character_target<true>{stdout}, c);
}
VANTOREL_EXPORT int puts(const char *s) {
  return marked_call<real_puts>(line_target{stdout}, s);
}
VANTOREL_EXPORT int vprintf(const char *format, va_list ap) {
  return marked_call<real_vprintf>(format_target{stdout}, format, ap);
}
VANTOREL_EXPORT int __vprintf_chk(int flag, const char *format, va_list ap) {
  return marked_call<real___vprintf_chk>(format_target{stdout}, flag, format, ap);
}
VANTOREL_EXPORT int putchar_unlocked(int c) {
  return marked_call<real_putchar_unlocked>(character_target<false>{stdout}, c);
}

// Our own v forms, for the variadic shells below and the reporters.
VANTOREL_OWN_NAME(vprintf);
VANTOREL_OWN_NAME(vfprintf);
VANTOREL_OWN_NAME(__vprintf_chk);
VANTOREL_OWN_NAME(__vfprintf_chk);

// Variadic shells: our own v form tests and marks, once per call.

VANTOREL_EXPORT int printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int result = own_vprintf(format, ap);
  va_end(ap);
  return result;
}
VANTOREL_EXPORT int fprintf(FILE *stream, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int result = own_vfprintf(stream, format, ap);
  va_end(ap);
  return result;
}
VANTOREL_EXPORT int __printf_chk(int flag, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int result = own___vprintf_chk(flag, format, ap);
  va_end(ap);
  return result;
}
VANTOREL_EXPORT int __fprintf_chk(FILE *stream, int flag, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int result = own___vfprintf_chk(stream, flag, format, ap);
  va_end(ap);
  return result;
}

// Conversions of the program's own: from then on the C library formats each
// marked call into the stream itself, so that their handlers run once, on
// the program's stream, as without the library.
VANTOREL_EXPORT int register_printf_specifier(int spec, printf_function *render, printf_arginfo_size_function *arginfo) {
  printf_handlers_registered.store(1, std::memory_order_relaxed);
  return real_register_printf_specifier.get()(spec, render, arginfo);
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
VANTOREL_EXPORT int register_printf_function(int spec, printf_function *render, printf_arginfo_function *arginfo) {
  printf_handlers_registered.store(1, std::memory_order_relaxed);
  return real_register_printf_function.get()(spec, render, arginfo);
}
#pragma GCC diagnostic pop
