/* The post marker of output on standard output that has already left, or
 * stays in, the stream's buffer.
 *
 *   probe_post_marker line CALL END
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
  if (argc >= 4 && strcmp(argv[1], "line") == 0)
    return run_line(argv[2], argv[3]);
  report("usage: probe_post_marker line CALL END\n");
  return 2;
}
