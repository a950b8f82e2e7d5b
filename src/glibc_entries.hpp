// C library entry points that its headers do not declare here: the
// fortified ones only in fortified builds, _IO_putc no longer at all,
// __posix_getopt, which <unistd.h> names for getopt only in strict POSIX
// builds, and the assertion functions, which <assert.h> leaves out under
// NDEBUG.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

extern "C" {
int __printf_chk(int flag, const char *format, ...);
int __fprintf_chk(FILE *stream, int flag, const char *format, ...);
int __vprintf_chk(int flag, const char *format, va_list ap);
int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list ap);
int _IO_putc(int c, FILE *stream);
// Weak: a musl program that preloads the library (and only passes through)
// must be able to load it without this glibc-only entry.
[[gnu::weak]] int __vsnprintf_chk(char *s, size_t maxlen, int flag, size_t slen, const char *format, va_list ap);
int __posix_getopt(int argc, char *const *argv, const char *shortopts) noexcept;
[[noreturn]] void __assert_fail(const char *assertion, const char *file, unsigned int line,
                                const char *function) noexcept;
[[noreturn]] void __assert_perror_fail(int errnum, const char *file, unsigned int line,
                                       const char *function) noexcept;
[[noreturn]] void __assert(const char *assertion, const char *file, int line) noexcept;
}
