/* Helpers for probe programs run by the end-to-end harness (harness.hpp).
 *
 * A probe tells the test what happened through report(): a printf-like
 * message written with a raw write system call on PROBE_REPORT_FD, a pipe the
 * harness reads. The raw syscall and vsnprintf are not interposed, so the
 * library under test never sees these bytes and cannot disturb them. */
#ifndef VANTOREL_PROBE_H
#define VANTOREL_PROBE_H

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define PROBE_REPORT_FD 3

/* Writes `len` bytes to `fd` with raw syscalls, bypassing the library.
 * Keeps errno. */
static inline void probe_raw_write(int fd, const char *buf, size_t len) {
  int saved = errno;
  while (len > 0) {
    long n = syscall(SYS_write, fd, buf, len);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    buf += n;
    len -= (size_t)n;
  }
  errno = saved;
}

/* printf-like message on descriptor `fd` (report: the report descriptor),
 * at most 4095 bytes each.
 * Keeps errno, so `report("ret=%d errno=%s\n", r, errno_name(errno))` after a
 * call is safe. */
static inline void probe_vreport(int fd, const char *fmt, va_list ap) {
  int saved = errno;
  char buf[4096];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  if (n > (int)sizeof buf - 1)
    n = (int)sizeof buf - 1;
  if (n > 0)
    probe_raw_write(fd, buf, (size_t)n);
  errno = saved;
}

static inline __attribute__((format(printf, 1, 2))) void report(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  probe_vreport(PROBE_REPORT_FD, fmt, ap);
  va_end(ap);
}

/* Symbolic name of an errno value ("EBADF"), "0" for 0. */
static inline const char *errno_name(int err) {
  if (err == 0)
    return "0";
  const char *name = strerrorname_np(err);
  return name != NULL ? name : "E?";
}

#endif
