/* Diagnostic reporter probe.
 *
 *   probe_reporters SCENARIO [STDERR]
 *
 * perror, warn, warnx, vwarn, vwarnx: one call with errno ENOENT and the
 *   text "ctx" (perror) or "w%d" with 1.
 * err, errx, verr, verrx: one call with eval 3 and "e%d" with 1; an atexit
 *   handler reports "atexit".
 * error_*: error / error_at_line shapes (see the table in main); each reports
 *   "count=N", the rise of error_message_count, on return or at exit.
 *
 * STDERR, when given, is what `stderr` is pointed at before the call:
 * "pipe5" (fdopen(5)) or "fd300" (fdopen(300)), both unbuffered. */
#include <err.h>
#include <error.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "probe.h"

static unsigned int count_at_start;

static void report_atexit(void) { report("atexit\ncount=%u\n", error_message_count - count_at_start); }

static void (*volatile p_vwarn)(const char *, va_list) = vwarn;
static void (*volatile p_vwarnx)(const char *, va_list) = vwarnx;
static void (*volatile p_verr)(int, const char *, va_list) = verr;
static void (*volatile p_verrx)(int, const char *, va_list) = verrx;

static void via_vwarn(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  p_vwarn(fmt, ap);
  va_end(ap);
}
static void via_vwarnx(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  p_vwarnx(fmt, ap);
  va_end(ap);
}
static void via_verr(int eval, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  p_verr(eval, fmt, ap);
}
static void via_verrx(int eval, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  p_verrx(eval, fmt, ap);
}

/* The callback writes through an interposed stream function. */
static void progname_callback(void) { fputs("CB", stderr); }

static const char file_name[] = "f.c";

static int run(const char *s) {
  char file_copy[] = "f.c"; /* same text, another address */

  errno = ENOENT;
  if (strcmp(s, "perror") == 0)
    perror("ctx");
  else if (strcmp(s, "warn") == 0)
    warn("w%d", 1);
  else if (strcmp(s, "warnx") == 0)
    warnx("w%d", 1);
  else if (strcmp(s, "vwarn") == 0)
    via_vwarn("w%d", 1);
  else if (strcmp(s, "vwarnx") == 0)
    via_vwarnx("w%d", 1);
  else if (strcmp(s, "err") == 0)
    err(3, "e%d", 1);
  else if (strcmp(s, "errx") == 0)
    errx(3, "e%d", 1);
  else if (strcmp(s, "verr") == 0)
    via_verr(3, "e%d", 1);
  else if (strcmp(s, "verrx") == 0)
    via_verrx(3, "e%d", 1);

  /* Shapes the C library's error() and error_at_line() share. */
  else if (strcmp(s, "error_plain") == 0)
    error(0, 0, "m%d", 1);
  else if (strcmp(s, "error_errnum") == 0)
    error(0, ENOENT, "m%d", 1);
  else if (strcmp(s, "error_at_line") == 0)
    error_at_line(0, 0, file_name, 7, "m%d", 1);
  else if (strcmp(s, "error_at_line_errnum") == 0)
    error_at_line(0, EACCES, file_name, 7, "m%d", 1);
  else if (strcmp(s, "error_at_line_no_file") == 0)
    error_at_line(0, ENOENT, NULL, 7, "m%d", 1);
  else if (strcmp(s, "error_flushes_stdout") == 0) {
    fputs("out;", stdout); /* line buffered, no newline: still in the buffer */
    error(0, 0, "m%d", 1);
  } else if (strcmp(s, "error_status") == 0)
    error(4, 0, "m%d", 1);
  else if (strcmp(s, "error_callback") == 0) {
    error_print_progname = progname_callback;
    error(0, 0, "m%d", 1);
  } else if (strcmp(s, "error_at_line_callback") == 0) {
    error_print_progname = progname_callback;
    error_at_line(0, ENOENT, file_name, 7, "m%d", 1);
  } else if (strcmp(s, "once_same_line") == 0) {
    error_one_per_line = 1;
    error_at_line(0, 0, file_name, 7, "a");
    error_at_line(0, 0, file_name, 7, "b");
    error_at_line(0, 0, file_name, 8, "c");
  }

  /* Shapes where this library deliberately differs. */
  else if (strcmp(s, "error_at_line_zero") == 0)
    error_at_line(0, 0, file_name, 0, "m%d", 1);
  else if (strcmp(s, "once_same_text") == 0) {
    error_one_per_line = 1;
    error_at_line(0, 0, file_name, 7, "a");
    error_at_line(0, 0, file_copy, 7, "b");
  } else if (strcmp(s, "once_reset_by_error") == 0) {
    error_one_per_line = 1;
    error_at_line(0, 0, file_name, 7, "a");
    error(0, 0, "b");
    error_at_line(0, 0, file_name, 7, "c");
  } else if (strcmp(s, "once_skipped_exit") == 0) {
    error_one_per_line = 1;
    error_at_line(0, 0, file_name, 7, "a");
    error_at_line(5, 0, file_name, 7, "b");
  } else {
    report("unknown scenario %s\n", s);
    return 2;
  }
  report("count=%u\n", error_message_count - count_at_start);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    report("usage: probe_reporters SCENARIO [pipe5|fd300]\n");
    return 2;
  }
  if (argc > 2) {
    FILE *s = fdopen(strcmp(argv[2], "fd300") == 0 ? 300 : 5, "w");
    if (s == NULL) {
      report("fdopen: %s\n", errno_name(errno));
      return 2;
    }
    setvbuf(s, NULL, _IONBF, 0);
    stderr = s;
  }
  count_at_start = error_message_count;
  atexit(report_atexit);
  int status = run(argv[1]);
  _exit(status); /* returning scenarios report here, not in the handler */
}
