/* A second preload library, after libvantorel in LD_PRELOAD, so that the
 * library's write forwards to this one. For every write to descriptor 2 it
 * takes a backtrace() and reports "write N bytes: main reached" when one of
 * the frames is in main (the probe is linked with -rdynamic), "main missing"
 * otherwise, then forwards to the next write; writev the same, with its
 * total. */
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/uio.h>

#include "probe.h"

static void report_backtrace(const char *call, size_t count) {
  static __thread int busy;
  if (busy)
    return;
  busy = 1;
  void *frames[128];
  int n = backtrace(frames, 128);
  int reached = 0;
  for (int i = 0; i < n && !reached; ++i) {
    Dl_info info;
    reached = dladdr(frames[i], &info) != 0 && info.dli_sname != NULL &&
              strcmp(info.dli_sname, "main") == 0;
  }
  report("%s %zu bytes: main %s\n", call, count, reached ? "reached" : "missing");
  busy = 0;
}

ssize_t write(int fd, const void *buf, size_t count) {
  ssize_t (*next)(int, const void *, size_t) =
      (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  if (fd == 2)
    report_backtrace("write", count);
  return next(fd, buf, count);
}

ssize_t writev(int fd, const struct iovec *iov, int iovcnt) {
  ssize_t (*next)(int, const struct iovec *, int) =
      (ssize_t(*)(int, const struct iovec *, int))dlsym(RTLD_NEXT, "writev");
  if (fd == 2) {
    size_t total = 0;
    for (int i = 0; i < iovcnt; ++i)
      total += iov[i].iov_len;
    report_backtrace("writev", total);
  }
  return next(fd, iov, iovcnt);
}
