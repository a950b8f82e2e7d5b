/* Supervised-mode benchmark programs, built static so that only the
 * supervisor can mark them:
 *   static_writes writes N                N one-line writes to standard error
 *   static_writes walk DIR                every path under DIR on standard
 *                                         output, errors on standard error,
 *                                         like find DIR */
#define _GNU_SOURCE
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int visit(const char *path, const struct stat *st, int kind, struct FTW *ftw) {
  (void)st, (void)ftw;
  if (kind == FTW_DNR || kind == FTW_NS)
    fprintf(stderr, "walk: '%s': cannot read\n", path);
  else
    puts(path);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "writes") == 0) {
    long n = atol(argv[2]);
    static const char line[] = "a line of standard error output\n";
    for (long i = 0; i < n; ++i)
      if (write(2, line, sizeof line - 1) != (ssize_t)(sizeof line - 1))
        return 1;
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "walk") == 0)
    return nftw(argv[2], visit, 64, FTW_PHYS) == 0 ? 0 : 1;
  return 2;
}
