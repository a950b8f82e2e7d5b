/* Probe for the write interposer, the markers and the start-up.
 *
 *   probe_write MODE FD...
 *
 * Calls write() once per FD, in order, with errno set to EDOM before each
 * call, and reports "write(FD)=RESULT ERRNO" per call. The first of these
 * calls is the probe's first call into the library, so it also runs the
 * start-up. MODE says what is written:
 *   x       the single byte "x"
 *   tag     "<FD>", so the bytes show which descriptor they went to
 *   zero    a count of 0
 *   badbuf  5 bytes from the invalid address (void *)1
 *   full    a count of 0, but each FD is first made the write end of a full
 *           non-blocking pipe of the probe's own: a write of 0 bytes still
 *           succeeds there, while the markers' writes fail with EAGAIN */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "probe.h"

/* Puts the write end of a full non-blocking pipe on `fd`, with raw system
 * calls so that the library sees none of it. The read end stays open. */
static void make_full_pipe(int fd) {
  int ends[2];
  static char chunk[4096];
  if (syscall(SYS_pipe2, ends, O_NONBLOCK) != 0 || syscall(SYS_dup2, ends[1], fd) != fd) {
    report("full pipe on %d failed: %s\n", fd, errno_name(errno));
    return;
  }
  syscall(SYS_close, ends[1]);
  while (syscall(SYS_write, fd, chunk, sizeof chunk) > 0 || errno == EINTR)
    ;
  while (syscall(SYS_write, fd, chunk, 1) > 0 || errno == EINTR)
    ;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    report("usage: probe_write MODE FD...\n");
    return 2;
  }
  const char *mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    int fd = atoi(argv[i]);
    char tag[16];
    const void *buf = "x";
    size_t count = 1;
    if (strcmp(mode, "tag") == 0) {
      count = (size_t)snprintf(tag, sizeof tag, "<%d>", fd);
      buf = tag;
    } else if (strcmp(mode, "zero") == 0) {
      count = 0;
    } else if (strcmp(mode, "full") == 0) {
      make_full_pipe(fd);
      count = 0;
    } else if (strcmp(mode, "badbuf") == 0) {
      buf = (const void *)1;
      count = 5;
    } else if (strcmp(mode, "x") != 0) {
      report("unknown mode %s\n", mode);
      return 2;
    }
    errno = EDOM;
    ssize_t r = write(fd, buf, count);
    report("write(%d)=%zd %s\n", fd, r, errno_name(errno));
  }
  return 0;
}
