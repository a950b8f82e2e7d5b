/* Probe for very large and malformed configuration values.
 *
 *   probe_hostile STEP...
 *
 * Steps, run in order:
 *   setenv-file NAME PATH  NAME := the bytes of the file PATH. A value above
 *                          the kernel's 128 KiB limit for one environment
 *                          string cannot reach a program through execve, so
 *                          the probe sets it itself. The file is read with
 *                          raw system calls: nothing the library interposes
 *                          runs before the first `tag`, so the start-up
 *                          reads the values set here.
 *   tag FD                 write(FD, "<FD>") (marked if FD is tracked);
 *                          reports "write(FD)=RESULT ERRNO" on failure only
 *   show NAME              reports "NAME=value" or "NAME unset", however
 *                          long the value (report() stops at 4 KiB)
 *   exec PATH ARG...       execv(PATH, {PATH, ARG..., NULL}); ends the
 *                          steps. On failure reports "exec failed: ERRNO"
 *                          and exits 2. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "probe.h"

/* The whole file as a NUL-terminated string (malloc'd), or NULL. */
static char *read_file(const char *path) {
  long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return NULL;
  size_t size = 0, space = 1 << 16;
  char *buf = malloc(space);
  for (;;) {
    if (buf == NULL)
      break;
    if (space - size < 2) {
      space *= 2;
      char *bigger = realloc(buf, space);
      if (bigger == NULL) {
        free(buf);
        buf = NULL;
        break;
      }
      buf = bigger;
    }
    long n = syscall(SYS_read, fd, buf + size, space - size - 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      free(buf);
      buf = NULL;
      break;
    }
    if (n == 0) {
      buf[size] = '\0';
      break;
    }
    size += (size_t)n;
  }
  syscall(SYS_close, fd);
  return buf;
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *step = argv[i];
    if (strcmp(step, "setenv-file") == 0 && i + 2 < argc) {
      const char *name = argv[i + 1], *path = argv[i + 2];
      i += 2;
      char *value = read_file(path);
      if (value == NULL || setenv(name, value, 1) != 0) {
        report("setenv-file %s %s failed: %s\n", name, path, errno_name(errno));
        return 2;
      }
      free(value);
    } else if (strcmp(step, "tag") == 0 && i + 1 < argc) {
      int fd = atoi(argv[++i]);
      char tag[16];
      int length = snprintf(tag, sizeof tag, "<%d>", fd);
      errno = 0;
      ssize_t r = write(fd, tag, (size_t)length);
      if (r != length)
        report("write(%d)=%zd %s\n", fd, r, errno_name(errno));
    } else if (strcmp(step, "show") == 0 && i + 1 < argc) {
      const char *name = argv[++i];
      const char *value = getenv(name);
      probe_raw_write(PROBE_REPORT_FD, name, strlen(name));
      if (value != NULL) {
        probe_raw_write(PROBE_REPORT_FD, "=", 1);
        probe_raw_write(PROBE_REPORT_FD, value, strlen(value));
        probe_raw_write(PROBE_REPORT_FD, "\n", 1);
      } else {
        probe_raw_write(PROBE_REPORT_FD, " unset\n", 7);
      }
    } else if (strcmp(step, "exec") == 0 && i + 1 < argc) {
      execv(argv[i + 1], argv + i + 1);
      report("exec failed: %s\n", errno_name(errno));
      return 2;
    } else {
      report("bad step %s\n", step);
      return 2;
    }
  }
  return 0;
}
