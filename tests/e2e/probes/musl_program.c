/* A program built with musl-gcc (dynamically linked against musl), which the
 * preload library must leave alone: it writes to descriptors 1 and 2 through
 * stdio, write, perror and a duplicate of 2, then exits with status 7. On
 * descriptor 3 it reports whether libvantorel is loaded in it
 * ("preloaded=1\n" or "preloaded=0\n"), so a test can tell that the library
 * was there. */
#define _GNU_SOURCE
#include <errno.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int find_library(struct dl_phdr_info *info, size_t size, void *found) {
  (void)size;
  if (info->dlpi_name != NULL && strstr(info->dlpi_name, "libvantorel.so") != NULL)
    *(int *)found = 1;
  return 0;
}

int main(void) {
  int found = 0;
  dl_iterate_phdr(find_library, &found);
  dprintf(3, "preloaded=%d\n", found);

  printf("out %d\n", 1);
  fflush(stdout);
  fprintf(stderr, "err %s\n", "fprintf");
  fputs("err fputs\n", stderr);
  fputc('c', stderr);
  putc('\n', stderr);
  if (write(2, "err write\n", 10) != 10)
    return 1;
  errno = ENOENT;
  perror("err perror");
  int copy = dup(2);
  if (copy < 0 || write(copy, "err dup\n", 8) != 8)
    return 1;
  if (dup2(copy, 2) != 2 || close(copy) != 0)
    return 1;
  fprintf(stderr, "err after dup2\n");
  puts("out done");
  return 7;
}
