/* Output cases where markers or errno used to go astray.
 *
 *   probe_output_mends first
 *     16 threads, released together by a barrier, each make 20 calls to fd 2
 *     (write, fputs, fprintf in turn; stderr is left as it starts,
 *     unbuffered), writing "t<i>.<j>;". These are the very first output
 *     calls of the process. After the joins, reports per thread "ok <i>" when
 *     every call succeeded and kept errno at 0, and "first <i> <enter>
 *     <leave>": CLOCK_MONOTONIC nanoseconds around its first call.
 *
 *   probe_output_mends percent_m KIND
 *     errno = ENOENT, then fprintf(f, "open: %m") into a stream of KIND;
 *     reports "errno=E" after the call and "mem=[CONTENT]".
 *
 *   probe_output_mends errno KIND
 *     Each stream member once on a stream of KIND, errno set to EDOM before
 *     each; reports "<member> ret=R errno=E" per call, "mem=[CONTENT]", then
 *     the same line for fclose. Texts: "ab" (string and block members), 'x'
 *     (character members), "v=42;" (formatted members).
 *
 *     KIND: memstream (open_memstream), fmemopen, cookie (fopencookie): the
 *     streams that have no descriptor.
 *
 *   probe_output_mends error SHAPE MODE
 *     MODE buffered: stderr made fully buffered with setvbuf; MODE wide:
 *     stderr made wide-oriented by fwprintf(stderr, L"w;"). Then one
 *     error()/error_at_line() call of SHAPE, a report "count=N" (the rise of
 *     error_message_count) and _exit(0), so nothing flushes stderr after it.
 *     SHAPE: plain, errnum, at_line, callback, at_line_callback, utf8 (in
 *     the C.UTF-8 locale, set before MODE; reports only "nolocale" and exits
 *     when that locale is missing).
 *
 *   probe_output_mends line CALL END
 *     CALL on stdout as it starts, a raw "|" on fd 1 (bypassing the stream),
 *     then END: _exit (_exit(0)), fflush (fflush(stdout), _exit(0)) or exit
 *     (exit(0)). CALL: puts (puts("line one")), printf (printf("x %d\n", 1)),
 *     fputs (fputs("a\n", stdout)), fwrite (fwrite("w\n", 1, 2, stdout)),
 *     all (those four in that order), partial (fputs("a\nb", stdout)),
 *     nonewline (printf("abc")). */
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

/* ---- first ---- */

enum { thread_count = 16, calls_per_thread = 20 };

static pthread_barrier_t barrier;
static long long first_enter[thread_count], first_leave[thread_count];
static int thread_ok[thread_count];

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void *first_worker(void *arg) {
  int i = (int)(long)arg;
  int ok = 1;
  pthread_barrier_wait(&barrier);
  for (int j = 0; j < calls_per_thread; ++j) {
    char text[32];
    int n = snprintf(text, sizeof text, "t%d.%d;", i, j);
    if (j == 0)
      first_enter[i] = now_ns();
    errno = 0;
    switch ((i + j) % 3) {
      case 0:
        ok &= write(2, text, (size_t)n) == n;
        break;
      case 1:
        ok &= fputs(text, stderr) >= 0;
        break;
      default:
        ok &= fprintf(stderr, "t%d.%d;", i, j) == n;
        break;
    }
    if (j == 0)
      first_leave[i] = now_ns();
    ok &= errno == 0;
  }
  thread_ok[i] = ok;
  return NULL;
}

static int run_first(void) {
  pthread_t threads[thread_count];
  pthread_barrier_init(&barrier, NULL, thread_count);
  for (int i = 0; i < thread_count; ++i)
    if (pthread_create(&threads[i], NULL, first_worker, (void *)(long)i) != 0)
      return 3;
  for (int i = 0; i < thread_count; ++i)
    pthread_join(threads[i], NULL);
  for (int i = 0; i < thread_count; ++i) {
    if (thread_ok[i])
      report("ok %d\n", i);
    report("first %d %lld %lld\n", i, first_enter[i], first_leave[i]);
  }
  return 0;
}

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

static char stderr_buffer[4096];
static const char file_name[] = "f.c";

static void progname_callback(void) {
  if (fwide(stderr, 0) > 0)
    fputws(L"CB", stderr);
  else
    fputs("CB", stderr);
}

static int run_error(const char *shape, const char *mode) {
  if (strcmp(shape, "utf8") == 0 && setlocale(LC_ALL, "C.UTF-8") == NULL) {
    report("nolocale\n");
    return 0;
  }
  if (strcmp(mode, "buffered") == 0)
    setvbuf(stderr, stderr_buffer, _IOFBF, sizeof stderr_buffer);
  else if (strcmp(mode, "wide") == 0)
    fwprintf(stderr, L"w;");
  else
    return 2;
  unsigned int count_at_start = error_message_count;
  if (strcmp(shape, "plain") == 0)
    error(0, 0, "m%d", 1);
  else if (strcmp(shape, "errnum") == 0)
    error(0, ENOENT, "m%d", 1);
  else if (strcmp(shape, "at_line") == 0)
    error_at_line(0, EACCES, file_name, 7, "m%d", 1);
  else if (strcmp(shape, "callback") == 0) {
    error_print_progname = progname_callback;
    error(0, ENOENT, "m%d", 1);
  } else if (strcmp(shape, "at_line_callback") == 0) {
    error_print_progname = progname_callback;
    error_at_line(0, 0, file_name, 7, "m%d", 1);
  } else if (strcmp(shape, "utf8") == 0)
    error(0, ENOENT, "caf\xc3\xa9 %s", "\xe2\x82\xac");
  else
    return 2;
  report("count=%u\n", error_message_count - count_at_start);
  return 0;
}

/* ---- line-buffered and fully buffered stdout ---- */

static int run_line(const char *call, const char *end) {
  int all = strcmp(call, "all") == 0;
  if (all || strcmp(call, "puts") == 0)
    puts("line one");
  if (all || strcmp(call, "printf") == 0)
    printf("x %d\n", 1);
  if (all || strcmp(call, "fputs") == 0)
    fputs("a\n", stdout);
  if (all || strcmp(call, "fwrite") == 0)
    fwrite("w\n", 1, 2, stdout);
  if (strcmp(call, "partial") == 0)
    fputs("a\nb", stdout);
  if (strcmp(call, "nonewline") == 0)
    printf("abc");
  probe_raw_write(1, "|", 1);
  if (strcmp(end, "exit") == 0)
    exit(0);
  if (strcmp(end, "fflush") == 0)
    fflush(stdout);
  _exit(0);
}

int main(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "first") == 0)
    return run_first();
  if (argc >= 3 && strcmp(argv[1], "percent_m") == 0)
    return run_percent_m(argv[2]);
  if (argc >= 3 && strcmp(argv[1], "errno") == 0)
    return run_errno(argv[2]);
  if (argc >= 4 && strcmp(argv[1], "error") == 0) {
    int status = run_error(argv[2], argv[3]);
    _exit(status);
  }
  if (argc >= 4 && strcmp(argv[1], "line") == 0)
    return run_line(argv[2], argv[3]);
  report("usage: probe_output_mends first | percent_m KIND | errno KIND | error SHAPE MODE | line CALL END\n");
  return 2;
}
