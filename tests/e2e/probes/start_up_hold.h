/* Holding the library's start-up where the probe wants it, so that a test
 * of what meets the start-up always has it under way (no luck involved).
 *
 * With VANTOREL_IGNORED_BINARIES set (the tests pass start_up_hold_env of
 * harness.hpp, which names no program), the start-up reads the program's
 * path with readlink("/proc/self/exe"). This file defines readlink in the
 * probe, exported (vantorel_probe_exports(NAME readlink) in CMakeLists.txt),
 * so that the library's call binds to it: while `start_up_held` is set, it
 * runs that hook inside the start-up, on the thread that runs it, with that
 * thread's signals blocked, before it reads the link with a raw system call.
 *
 * The hook runs inside the library: it may call neither the library's
 * interposers (write, close, printf, ...) nor anything that takes a lock the
 * probe's other threads may hold. Raw system calls, atomics, snprintf and
 * report() are safe. */
#ifndef VANTOREL_START_UP_HOLD_H
#define VANTOREL_START_UP_HOLD_H

#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "probe.h"

static void (*volatile start_up_held)(void);

ssize_t readlink(const char *restrict path, char *restrict buffer, size_t size) {
  void (*hook)(void) = start_up_held;
  if (hook != NULL && strcmp(path, "/proc/self/exe") == 0)
    hook();
  return syscall(SYS_readlink, path, buffer, size);
}

static inline int hold_gettid(void) { return (int)syscall(SYS_gettid); }

/* Pauses the calling thread for a moment, without any lock. */
static inline void hold_pause(void) {
  struct timespec pause = {0, 200 * 1000};
  syscall(SYS_nanosleep, &pause, NULL);
}

/* 1 when thread `tid` (of this process, or of one that shares its memory)
 * is asleep in a futex: waiting for a one-time step or a lock, as a thread
 * that meets the held start-up does. */
static inline int sleeps_in_futex(int tid) {
  char path[64], text[64];
  snprintf(path, sizeof path, "/proc/%d/syscall", tid);
  int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  long got = syscall(SYS_read, fd, text, sizeof text - 1);
  syscall(SYS_close, fd);
  if (got <= 0)
    return 0;
  text[got] = '\0';
  /* "running", or the number of the system call the thread sleeps in. */
  long number = strtol(text, NULL, 10);
#ifdef SYS_futex_time64
  if (number == SYS_futex_time64)
    return 1;
#endif
  return text[0] != 'r' && number == SYS_futex;
}

/* Threads that make a first call: each marks itself just before its call,
 * and hold_until_callers_wait, as the hook, keeps the start-up until
 * `hold_wanted` of the other marked threads sleep (inside their own first
 * call: waiting for the start-up, or for a lock that a thread waiting for it
 * holds), then reports "waiting=N". */
enum { hold_most_callers = 64 };
static atomic_int hold_callers[hold_most_callers];
static int hold_wanted = 1;

static inline void hold_mark_caller(int i) { atomic_store(&hold_callers[i], hold_gettid()); }

static inline void hold_until_callers_wait(void) {
  const int self = hold_gettid();
  for (;;) {
    int waiting = 0;
    for (int i = 0; i < hold_most_callers; ++i) {
      int tid = atomic_load(&hold_callers[i]);
      waiting += tid != 0 && tid != self && sleeps_in_futex(tid);
    }
    if (waiting >= hold_wanted) {
      report("waiting=%d\n", waiting);
      return;
    }
    hold_pause();
  }
}

#endif
