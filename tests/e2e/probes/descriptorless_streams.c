/* Output into streams that have no descriptor.
 *
 *   probe_descriptorless_streams percent_m KIND
 *     errno = ENOENT, then fprintf(f, "open: %m") into a stream of KIND;
 *     reports "errno=E" after the call and "mem=[CONTENT]".
 *
 *   probe_descriptorless_streams errno KIND
 *     Each stream member once on a stream of KIND, errno set to EDOM before
 *     each; reports "<member> ret=R errno=E" per call, "mem=[CONTENT]", then
 *     the same line for fclose. Texts: "ab" (string and block members), 'x'
 *     (character members), "v=42;" (formatted members).
 *
 *     KIND: memstream (open_memstream), fmemopen, cookie (fopencookie): the
 *     streams that have no descriptor.
 * */
#include <error.h>
#include <locale.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include "probe.h"

/* ---- streams without a descriptor ---- */

int _IO_putc(int c, FILE *stream);
int __overflow(FILE *f, int ch);
int __fprintf_chk(FILE *stream, int flag, const char *format, ...);

/* Behind volatile pointers, so that the exported symbols themselves are
 * called whatever the headers and the optimiser make of a plain call. */
static size_t (*volatile p_fwrite)(const void *, size_t, size_t, FILE *) = fwrite;
static int (*volatile p_fputs)(const char *, FILE *) = fputs;
static int (*volatile p_fputc)(int, FILE *) = fputc;
static int (*volatile p_putc)(int, FILE *) = putc;
static int (*volatile p_IO_putc)(int, FILE *) = _IO_putc;
static int (*volatile p_fprintf)(FILE *, const char *, ...) = fprintf;
static int (*volatile p_vfprintf)(FILE *, const char *, va_list) = vfprintf;
static int (*volatile p_fprintf_chk)(FILE *, int, const char *, ...) = __fprintf_chk;
static size_t (*volatile p_fwrite_unlocked)(const void *, size_t, size_t, FILE *) = fwrite_unlocked;
static int (*volatile p_fputs_unlocked)(const char *, FILE *) = fputs_unlocked;
static int (*volatile p_fputc_unlocked)(int, FILE *) = fputc_unlocked;
static int (*volatile p_putc_unlocked)(int, FILE *) = putc_unlocked;
static int (*volatile p_overflow)(FILE *, int) = __overflow;
static int (*volatile p_fclose)(FILE *) = fclose;

static int via_vfprintf(FILE *s, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = p_vfprintf(s, fmt, ap);
  va_end(ap);
  return r;
}

static char cookie_bytes[256];
static size_t cookie_size;

static ssize_t cookie_write(void *cookie, const char *buf, size_t size) {
  (void)cookie;
  if (size > sizeof cookie_bytes - cookie_size)
    size = sizeof cookie_bytes - cookie_size;
  memcpy(cookie_bytes + cookie_size, buf, size);
  cookie_size += size;
  return (ssize_t)size;
}

static char *memstream_data;
static size_t memstream_size;
static char fmemopen_buffer[256];

/* A stream of KIND, or null. */
static FILE *open_kind(const char *kind) {
  if (strcmp(kind, "memstream") == 0)
    return open_memstream(&memstream_data, &memstream_size);
  if (strcmp(kind, "fmemopen") == 0)
    return fmemopen(fmemopen_buffer, sizeof fmemopen_buffer, "w");
  if (strcmp(kind, "cookie") == 0) {
    cookie_io_functions_t io = {.write = cookie_write};
    return fopencookie(NULL, "w", io);
  }
  return NULL;
}

/* Flushes `f` and reports what it holds. */
static void report_content(FILE *f, const char *kind) {
  fflush(f);
  const char *data = cookie_bytes;
  size_t size = cookie_size;
  if (strcmp(kind, "memstream") == 0) {
    data = memstream_data;
    size = memstream_size;
  } else if (strcmp(kind, "fmemopen") == 0) {
    data = fmemopen_buffer;
    size = (size_t)ftell(f);
  }
  report("mem=[%.*s]\n", (int)size, data);
}

static int run_percent_m(const char *kind) {
  FILE *f = open_kind(kind);
  if (f == NULL)
    return 2;
  errno = ENOENT;
  fprintf(f, "open: %m");
  report("errno=%s\n", errno_name(errno));
  report_content(f, kind);
  return 0;
}

static int run_errno(const char *kind) {
  FILE *f = open_kind(kind);
  if (f == NULL)
    return 2;
#define CALL(name, expr)                                          \
  do {                                                            \
    errno = EDOM;                                                 \
    long r = (long)(expr);                                        \
    report("%s ret=%ld errno=%s\n", name, r, errno_name(errno)); \
  } while (0)
  CALL("fwrite", p_fwrite("ab", 1, 2, f));
  CALL("fputs", p_fputs("ab", f));
  CALL("fputc", p_fputc('x', f));
  CALL("putc", p_putc('x', f));
  CALL("_IO_putc", p_IO_putc('x', f));
  CALL("fprintf", p_fprintf(f, "v=%d;", 42));
  CALL("vfprintf", via_vfprintf(f, "v=%d;", 42));
  CALL("__fprintf_chk", p_fprintf_chk(f, 1, "v=%d;", 42));
  CALL("fwrite_unlocked", p_fwrite_unlocked("ab", 1, 2, f));
  CALL("fputs_unlocked", p_fputs_unlocked("ab", f));
  CALL("fputc_unlocked", p_fputc_unlocked('x', f));
  CALL("putc_unlocked", p_putc_unlocked('x', f));
  CALL("__overflow", p_overflow(f, 'x'));
  report_content(f, kind);
  CALL("fclose", p_fclose(f));
#undef CALL
  return 0;
}

/* ---- error() ---- */

int main(int argc, char **argv) {
  if (argc >= 3 && strcmp(argv[1], "percent_m") == 0)
    return run_percent_m(argv[2]);
  if (argc >= 3 && strcmp(argv[1], "errno") == 0)
    return run_errno(argv[2]);
  report("usage: probe_descriptorless_streams percent_m KIND | errno KIND\n");
  return 2;
}
