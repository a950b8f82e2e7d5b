/* Probe for descriptors replaced under a tracked number: dup2, dup3 and
 * close_range over a tracked descriptor, and a terminal reopened over
 * itself.
 *
 *   probe_descriptor_replacement window CALL FILE
 *       CALL is dup2, dup3 or close_range. 2 is tracked (marking forced).
 *       dup2/dup3: FILE is opened and put over 2; close_range: 2 is copied
 *       to 7 (4 to 6 hold /dev/null) and 7 is closed. Run with the
 *       call_hook library after libvantorel: right after the kernel's
 *       change, before the call returns, "<in>" is written to the new file
 *       (for close_range, FILE is opened on the freed 7 first), as another
 *       thread could; then "<after>". FILE must hold only those bytes.
 *       Reports "CALL=R".
 *   probe_descriptor_replacement failing CALL
 *       The same call made to fail (a closed source, a bad flag) on a
 *       tracked 2 (dup2/dup3) or 7 (close_range); then "<2>" or "<7>".
 *   probe_descriptor_replacement reopen
 *       What libuv does for each standard descriptor on a terminal: opens
 *       the terminal's path anew and puts it over the descriptor with
 *       dup3(..., O_CLOEXEC), then writes through the new descriptor: 2
 *       and then 1, each written through the copy and the original.
 *       Tags "<2r>" "<2>" "<1r>" "<1>". */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "probe.h"

static const char *file_name;
static int hook_fd = -1; /* where "<in>" goes from the hook */

static void put(int fd, const char *text) {
  if (write(fd, text, strlen(text)) < 0)
    report("write(%d) failed: %s\n", fd, errno_name(errno));
}

/* Called by the call_hook library inside the replacing call. */
__attribute__((visibility("default"))) void probe_after_call(const char *name, int result) {
  (void)name;
  if (file_name == NULL || result < 0)
    return;
  if (hook_fd < 0) { /* close_range: the freed number, taken at once */
    int fd = open(file_name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd != 7)
      report("file opened on %d, not 7\n", fd);
    hook_fd = fd;
  }
  put(hook_fd, "<in>");
}

static void null_on(int fd) {
  int null = open("/dev/null", O_WRONLY);
  if (null != fd) {
    syscall(SYS_dup2, null, fd);
    syscall(SYS_close, null);
  }
}

static int window(const char *call, const char *file) {
  for (int fd = 4; fd <= 6; ++fd)
    null_on(fd);
  put(2, ""); /* the start-up: the program has been writing */
  if (strcmp(call, "close_range") == 0) {
    dup2(2, 7);
    file_name = file;
    report("close_range=%d\n", close_range(7, 7, 0));
    put(hook_fd, "<after>");
    return 0;
  }
  int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  hook_fd = 2;
  file_name = file;
  int r = strcmp(call, "dup3") == 0 ? dup3(fd, 2, 0) : dup2(fd, 2);
  report("%s=%d\n", call, r);
  put(2, "<after>");
  return 0;
}

static int failing(const char *call) {
  if (strcmp(call, "close_range") == 0) {
    dup2(2, 7);
    errno = 0;
    int r = close_range(7, 7, 0x40000000);
    report("close_range=%d %s\n", r, errno_name(errno));
    put(7, "<7>");
    return 0;
  }
  errno = 0;
  int r = strcmp(call, "dup3") == 0 ? dup3(9, 2, 0) : dup2(9, 2);
  report("%s=%d %s\n", call, r, errno_name(errno));
  put(2, "<2>");
  return 0;
}

static int reopen(void) {
  for (int fd = 2; fd >= 1; --fd) {
    const char *path = ttyname(fd);
    if (path == NULL) {
      report("ttyname(%d) failed\n", fd);
      return 1;
    }
    int copy = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (dup3(copy, fd, O_CLOEXEC) != fd)
      report("dup3 failed: %s\n", errno_name(errno));
    put(copy, fd == 2 ? "<2r>" : "<1r>");
    put(fd, fd == 2 ? "<2>" : "<1>");
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "window") == 0)
    return window(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "failing") == 0)
    return failing(argv[2]);
  if (argc == 2 && strcmp(argv[1], "reopen") == 0)
    return reopen();
  report("usage\n");
  return 2;
}
