// The output interposers: write, the stream and standard-output functions
// and the formatted-output family, each a marked call.

// Under optimisation glibc's <stdio.h> defines putchar, fputc_unlocked,
// putc_unlocked and putchar_unlocked in line; this library must define them
// as plain exported functions instead.
#include <features.h>
#undef __USE_EXTERN_INLINES

#include <cstdarg>

#include "export.hpp"
#include "markers.hpp"

// Descriptor output.

VANTOREL_EXPORT ssize_t write(int fd, const void *buf, size_t count) {
  return marked_call<real_write>(write_target{fd}, fd, buf, count);
}

// Stream output: the markers go into the same stream, in order with the text.

VANTOREL_EXPORT size_t fwrite(const void *ptr, size_t size, size_t nmemb, FILE *stream) {
  return marked_call<real_fwrite>(stream_target{stream}, ptr, size, nmemb, stream);
}
VANTOREL_EXPORT int fputs(const char *s, FILE *stream) {
  return marked_call<real_fputs>(stream_target{stream}, s, stream);
}
VANTOREL_EXPORT int fputc(int c, FILE *stream) {
  return marked_call<real_fputc>(stream_target{stream}, c, stream);
}
VANTOREL_EXPORT int putc(int c, FILE *stream) {
  return marked_call<real_putc>(stream_target{stream}, c, stream);
}
VANTOREL_EXPORT int _IO_putc(int c, FILE *stream) {
  return marked_call<real_putc>(stream_target{stream}, c, stream);
}
VANTOREL_EXPORT int vfprintf(FILE *stream, const char *format, va_list ap) {
  return marked_call<real_vfprintf>(stream_target{stream}, stream, format, ap);
}
VANTOREL_EXPORT int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list ap) {
  return marked_call<real___vfprintf_chk>(stream_target{stream}, stream, flag, format, ap);
}
VANTOREL_EXPORT size_t fwrite_unlocked(const void *ptr, size_t size, size_t nmemb, FILE *stream) {
  return marked_call<real_fwrite_unlocked>(stream_target{stream}, ptr, size, nmemb, stream);
}
VANTOREL_EXPORT int fputs_unlocked(const char *s, FILE *stream) {
  return marked_call<real_fputs_unlocked>(stream_target{stream}, s, stream);
}
VANTOREL_EXPORT int fputc_unlocked(int c, FILE *stream) {
  return marked_call<real_fputc_unlocked>(stream_target{stream}, c, stream);
}
VANTOREL_EXPORT int putc_unlocked(int c, FILE *stream) {
  return marked_call<real_putc_unlocked>(stream_target{stream}, c, stream);
}
VANTOREL_EXPORT int __overflow(FILE *f, int ch) {
  return marked_call<real___overflow>(stream_target{f}, f, ch);
}

// Standard output, as `stdout` holds it at the time of the call.

VANTOREL_EXPORT int putchar(int c) {
  return marked_call<real_putchar>(stdout_target{}, c);
}
VANTOREL_EXPORT int puts(const char *s) {
  return marked_call<real_puts>(stdout_target{}, s);
}
VANTOREL_EXPORT int vprintf(const char *format, va_list ap) {
  return marked_call<real_vprintf>(stdout_target{}, format, ap);
}
VANTOREL_EXPORT int __vprintf_chk(int flag, const char *format, va_list ap) {
  return marked_call<real___vprintf_chk>(stdout_target{}, flag, format, ap);
}
VANTOREL_EXPORT int putchar_unlocked(int c) {
  return marked_call<real_putchar_unlocked>(stdout_target{}, c);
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
