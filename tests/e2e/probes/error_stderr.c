/* error() and error_at_line() on a buffered or a wide-oriented stderr.
 *
 *   probe_error_stderr error SHAPE MODE
 *     MODE buffered: stderr made fully buffered with setvbuf; MODE wide:
 *     stderr made wide-oriented by fwprintf(stderr, L"w;"). Then one
 *     error()/error_at_line() call of SHAPE, a report "count=N" (the rise of
 *     error_message_count) and _exit(0), so nothing flushes stderr after it.
 *     SHAPE: plain, errnum, at_line, callback, at_line_callback, utf8 (in
 *     the C.UTF-8 locale, set before MODE; reports only "nolocale" and exits
 *     when that locale is missing).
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

int main(int argc, char **argv) {
  if (argc >= 4 && strcmp(argv[1], "error") == 0) {
    int status = run_error(argv[2], argv[3]);
    _exit(status);
  }
  report("usage: probe_error_stderr error SHAPE MODE\n");
  return 2;
}
