// C library entry points that its headers do not declare here: the
// fortified ones only in fortified builds, _IO_putc no longer at all.
#pragma once

#include <cstdarg>
#include <cstdio>

extern "C" {
int __printf_chk(int flag, const char *format, ...);
int __fprintf_chk(FILE *stream, int flag, const char *format, ...);
int __vprintf_chk(int flag, const char *format, va_list ap);
int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list ap);
int _IO_putc(int c, FILE *stream);
}
