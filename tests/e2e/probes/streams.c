/* Stream and standard-output probe.
 *
 *   probe_streams call MEMBER STREAM
 *     Sets up STREAM, calls MEMBER once on it through a volatile function
 *     pointer (a standard-output member after `stdout = STREAM`), flushes,
 *     and reports "ret=R\nerrno=E\n" (R and errno right after the call;
 *     errno is EDOM before it) and, for memory streams, "mem=[CONTENT]\n"
 *     (a newline in CONTENT as \n). Texts written: "ab" for the string and
 *     block members, 'x' for the character members, "v=42;" for the
 *     formatted ones (puts adds its newline).
 *     STREAM: err (stderr), out (stdout), fd300 (fdopen(300)), pipe5
 *     (fdopen(5)), mem (fmemopen), memstream (open_memstream), rdonly
 *     (fdopen(2, "r")), full (/dev/full as descriptor 9), closed (a stream on
 *     descriptor 9, a copy of 2, closed under the stream). Streams made here
 *     are unbuffered.
 *   probe_streams buffered
 *     Two writes each into fully buffered stderr and stdout; a raw "|" (fd 2)
 *     or "#" (fd 1) goes out before the flush of each.
 *   probe_streams direct
 *     Plain calls (no pointers, as the compiler builds them) on unbuffered
 *     stdout and stderr, then an empty fputs and fwrite.
 *   probe_streams chk_n MEMBER FLAG
 *     MEMBER (one of the four _chk entries) with FLAG and the writable format
 *     "ab%n;" on stdout; reports "n=N ret=R".
 *
 * Descriptors and the report channel come from the harness (probe.h). */
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "probe.h"

/* Not (or not always) declared by the headers; glibc's signatures. */
int _IO_putc(int c, FILE *stream);
int __overflow(FILE *f, int ch);
int __printf_chk(int flag, const char *format, ...);
int __fprintf_chk(FILE *stream, int flag, const char *format, ...);
int __vprintf_chk(int flag, const char *format, va_list ap);
int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list ap);

/* Every member behind a volatile pointer, so the exported symbol itself is
 * called whatever the headers and the optimiser would make of a plain call. */
static size_t (*volatile p_fwrite)(const void *, size_t, size_t, FILE *) = fwrite;
static int (*volatile p_fputs)(const char *, FILE *) = fputs;
static int (*volatile p_fputc)(int, FILE *) = fputc;
static int (*volatile p_putc)(int, FILE *) = putc;
static int (*volatile p_IO_putc)(int, FILE *) = _IO_putc;
static int (*volatile p_putchar)(int) = putchar;
static int (*volatile p_puts)(const char *) = puts;
static int (*volatile p_printf)(const char *, ...) = printf;
static int (*volatile p_fprintf)(FILE *, const char *, ...) = fprintf;
static int (*volatile p_vprintf)(const char *, va_list) = vprintf;
static int (*volatile p_vfprintf)(FILE *, const char *, va_list) = vfprintf;
static int (*volatile p_printf_chk)(int, const char *, ...) = __printf_chk;
static int (*volatile p_fprintf_chk)(FILE *, int, const char *, ...) = __fprintf_chk;
static int (*volatile p_vprintf_chk)(int, const char *, va_list) = __vprintf_chk;
static int (*volatile p_vfprintf_chk)(FILE *, int, const char *, va_list) = __vfprintf_chk;
static size_t (*volatile p_fwrite_unlocked)(const void *, size_t, size_t, FILE *) = fwrite_unlocked;
static int (*volatile p_fputs_unlocked)(const char *, FILE *) = fputs_unlocked;
static int (*volatile p_fputc_unlocked)(int, FILE *) = fputc_unlocked;
static int (*volatile p_putc_unlocked)(int, FILE *) = putc_unlocked;
static int (*volatile p_putchar_unlocked)(int) = putchar_unlocked;
static int (*volatile p_overflow)(FILE *, int) = __overflow;

static int via_vprintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = p_vprintf(fmt, ap);
  va_end(ap);
  return r;
}
static int via_vfprintf(FILE *s, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = p_vfprintf(s, fmt, ap);
  va_end(ap);
  return r;
}
static int via_vprintf_chk(int flag, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = p_vprintf_chk(flag, fmt, ap);
  va_end(ap);
  return r;
}
static int via_vfprintf_chk(FILE *s, int flag, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = p_vfprintf_chk(s, flag, fmt, ap);
  va_end(ap);
  return r;
}

static int is_stdout_member(const char *m) {
  static const char *const names[] = {"putchar",      "puts",          "printf", "vprintf",
                                      "__printf_chk", "__vprintf_chk", "putchar_unlocked"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
    if (strcmp(m, names[i]) == 0)
      return 1;
  return 0;
}

/* Calls `m` once on `s` (standard-output members on `stdout`). Returns 0 and
 * sets *ret, or -1 for an unknown member. */
static int call_member(const char *m, FILE *s, long long *ret) {
  if (strcmp(m, "fwrite") == 0)
    *ret = (long long)p_fwrite("ab", 1, 2, s);
  else if (strcmp(m, "fputs") == 0)
    *ret = p_fputs("ab", s);
  else if (strcmp(m, "fputc") == 0)
    *ret = p_fputc('x', s);
  else if (strcmp(m, "putc") == 0)
    *ret = p_putc('x', s);
  else if (strcmp(m, "_IO_putc") == 0)
    *ret = p_IO_putc('x', s);
  else if (strcmp(m, "putchar") == 0)
    *ret = p_putchar('x');
  else if (strcmp(m, "puts") == 0)
    *ret = p_puts("ab");
  else if (strcmp(m, "printf") == 0)
    *ret = p_printf("v=%d;", 42);
  else if (strcmp(m, "fprintf") == 0)
    *ret = p_fprintf(s, "v=%d;", 42);
  else if (strcmp(m, "vprintf") == 0)
    *ret = via_vprintf("v=%d;", 42);
  else if (strcmp(m, "vfprintf") == 0)
    *ret = via_vfprintf(s, "v=%d;", 42);
  else if (strcmp(m, "__printf_chk") == 0)
    *ret = p_printf_chk(1, "v=%d;", 42);
  else if (strcmp(m, "__fprintf_chk") == 0)
    *ret = p_fprintf_chk(s, 1, "v=%d;", 42);
  else if (strcmp(m, "__vprintf_chk") == 0)
    *ret = via_vprintf_chk(1, "v=%d;", 42);
  else if (strcmp(m, "__vfprintf_chk") == 0)
    *ret = via_vfprintf_chk(s, 1, "v=%d;", 42);
  else if (strcmp(m, "fwrite_unlocked") == 0)
    *ret = (long long)p_fwrite_unlocked("ab", 1, 2, s);
  else if (strcmp(m, "fputs_unlocked") == 0)
    *ret = p_fputs_unlocked("ab", s);
  else if (strcmp(m, "fputc_unlocked") == 0)
    *ret = p_fputc_unlocked('x', s);
  else if (strcmp(m, "putc_unlocked") == 0)
    *ret = p_putc_unlocked('x', s);
  else if (strcmp(m, "putchar_unlocked") == 0)
    *ret = p_putchar_unlocked('x');
  else if (strcmp(m, "__overflow") == 0)
    *ret = p_overflow(s, 'x');
  else
    return -1;
  return 0;
}

static FILE *unbuffered(FILE *s) {
  if (s != NULL)
    setvbuf(s, NULL, _IONBF, 0);
  return s;
}

static char mem_buf[256];
static char *memstream_buf;
static size_t memstream_size;

/* The stream named `kind`, or NULL (reported) when it cannot be made. Raw
 * syscalls for descriptor juggling, so the library's own bookkeeping of
 * dup and close plays no part here. */
static FILE *make_stream(const char *kind) {
  if (strcmp(kind, "err") == 0)
    return stderr;
  if (strcmp(kind, "out") == 0)
    return stdout;
  if (strcmp(kind, "fd300") == 0)
    return unbuffered(fdopen(300, "w"));
  if (strcmp(kind, "pipe5") == 0)
    return unbuffered(fdopen(5, "w"));
  if (strcmp(kind, "mem") == 0)
    return fmemopen(mem_buf, sizeof mem_buf, "w");
  if (strcmp(kind, "memstream") == 0)
    return open_memstream(&memstream_buf, &memstream_size);
  if (strcmp(kind, "rdonly") == 0)
    return fdopen(2, "r");
  if (strcmp(kind, "full") == 0) {
    int fd = (int)syscall(SYS_open, "/dev/full", O_WRONLY);
    if (fd < 0 || syscall(SYS_dup2, fd, 9) != 9)
      return NULL;
    syscall(SYS_close, fd);
    return unbuffered(fdopen(9, "w"));
  }
  if (strcmp(kind, "closed") == 0) {
    if (syscall(SYS_dup2, 2, 9) != 9)
      return NULL;
    FILE *s = unbuffered(fdopen(9, "w"));
    syscall(SYS_close, 9);
    return s;
  }
  return NULL;
}

/* "mem=[CONTENT]" on one line, a newline in CONTENT as the two bytes \n. */
static void report_memory(const char *p, size_t n) {
  char line[600];
  size_t used = 0;
  for (size_t i = 0; i < n && used < sizeof line - 2; ++i) {
    if (p[i] == '\n') {
      line[used++] = '\\';
      line[used++] = 'n';
    } else {
      line[used++] = p[i];
    }
  }
  report("mem=[%.*s]\n", (int)used, line);
}

static int scenario_call(const char *member, const char *kind) {
  FILE *s = make_stream(kind);
  if (s == NULL) {
    report("cannot make stream %s: %s\n", kind, errno_name(errno));
    return 2;
  }
  if (is_stdout_member(member))
    stdout = s;
  long long ret = 0;
  errno = EDOM; /* a success leaves it alone; so must the library */
  if (call_member(member, s, &ret) != 0) {
    report("unknown member %s\n", member);
    return 2;
  }
  int saved = errno;
  fflush(s);
  report("ret=%lld\nerrno=%s\n", ret, errno_name(saved));
  if (strcmp(kind, "mem") == 0)
    report_memory(mem_buf, strlen(mem_buf));
  else if (strcmp(kind, "memstream") == 0)
    report_memory(memstream_buf, memstream_size);
  return 0;
}

static int scenario_buffered(void) {
  static char err_buf[4096], out_buf[4096];
  setvbuf(stderr, err_buf, _IOFBF, sizeof err_buf);
  setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
  fputs("ab", stderr);
  fputs("cd", stderr);
  probe_raw_write(2, "|", 1);
  fflush(stderr);
  printf("v=%d", 1);
  puts("x");
  probe_raw_write(1, "#", 1);
  fflush(stdout);
  return 0;
}

/* What real programs call: the compiler may turn printf("x\n") into puts,
 * printf into __printf_chk under fortify, fputs into fwrite, and so on. */
static int scenario_direct(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  int r1 = printf("v=%d;", 42);
  int r2 = printf("x\n");
  int r3 = fprintf(stderr, "e=%d;", 7);
  int r4 = puts("p");
  int r5 = putchar('c');
  int r6 = fputs("s;", stderr);
  int r7 = fputc('k', stderr);
  size_t r8 = fwrite("w;", 1, 2, stderr);
  /* Calls that output nothing, kept from being folded away. */
  int r9 = p_fputs("", stderr);
  size_t r10 = p_fwrite("", 1, 0, stderr);
  report("%d %d %d %d %d %d %d %zu %d %zu\n", r1, r2, r3, r4, r5, r6, r7, r8, r9, r10);
  return 0;
}

static int scenario_chk_n(const char *member, int flag) {
  char fmt[] = "ab%n;"; /* writable: on the stack */
  int n = -1;
  int ret;
  setvbuf(stdout, NULL, _IONBF, 0);
  if (strcmp(member, "__printf_chk") == 0)
    ret = p_printf_chk(flag, fmt, &n);
  else if (strcmp(member, "__fprintf_chk") == 0)
    ret = p_fprintf_chk(stdout, flag, fmt, &n);
  else if (strcmp(member, "__vprintf_chk") == 0)
    ret = via_vprintf_chk(flag, fmt, &n);
  else if (strcmp(member, "__vfprintf_chk") == 0)
    ret = via_vfprintf_chk(stdout, flag, fmt, &n);
  else {
    report("unknown member %s\n", member);
    return 2;
  }
  report("n=%d ret=%d\n", n, ret);
  return 0;
}

int main(int argc, char **argv) {
  if (argc >= 4 && strcmp(argv[1], "call") == 0)
    return scenario_call(argv[2], argv[3]);
  if (argc >= 2 && strcmp(argv[1], "buffered") == 0)
    return scenario_buffered();
  if (argc >= 2 && strcmp(argv[1], "direct") == 0)
    return scenario_direct();
  if (argc >= 4 && strcmp(argv[1], "chk_n") == 0)
    return scenario_chk_n(argv[2], atoi(argv[3]));
  report("usage: probe_streams call MEMBER STREAM | buffered | direct | chk_n MEMBER FLAG\n");
  return 2;
}
