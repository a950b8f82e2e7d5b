/* Cancelling a thread while it is blocked inside an output call, for the
 * unwind probes (C and C++).
 *
 * The thread writes into a pipe that nobody reads and that is already full,
 * so its call blocks in write(). The pipe is made first thing in main, on the
 * lowest free descriptors: the harness leaves only 0 to 3 open, so the write
 * end is descriptor 5 and a test can track it with VANTOREL_FDS=5,.
 *
 * The thread runs with cancellation disabled until just before the call, so
 * the cancellation can only act inside that call: on a cancel already
 * pending when its write() starts, or on the blocked write() itself, which
 * is what normally happens (the main thread waits until the thread sleeps). */
#ifndef VANTOREL_CANCEL_H
#define VANTOREL_CANCEL_H

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "probe.h"

#define CANCEL_PIPE_FD 5

static int cancel_pipe[2];
static sem_t cancel_ready;
static volatile pid_t cancel_tid;

/* Makes the full pipe; reports its descriptors ("pipe 4 5"). */
static inline int cancel_make_full_pipe(void) {
  if (pipe2(cancel_pipe, O_NONBLOCK) != 0) {
    report("pipe2: %s\n", errno_name(errno));
    return -1;
  }
  report("pipe %d %d\n", cancel_pipe[0], cancel_pipe[1]);
  static const char fill[4096] = {0};
  while (syscall(SYS_write, cancel_pipe[1], fill, sizeof fill) > 0) {
  }
  if (errno != EAGAIN) {
    report("fill: %s\n", errno_name(errno));
    return -1;
  }
  /* Blocking again, so that the next write waits for a reader. */
  if (fcntl(cancel_pipe[1], F_SETFL, 0) != 0) {
    report("F_SETFL: %s\n", errno_name(errno));
    return -1;
  }
  return 0;
}

/* The thread's first step: no cancellation before cancel_arm(). */
static inline void cancel_hold(void) { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL); }

/* Called by the thread right before the blocking call. */
static inline void cancel_arm(void) {
  cancel_tid = (pid_t)syscall(SYS_gettid);
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
  sem_post(&cancel_ready);
}

/* Whether thread `tid` of this process is sleeping (state S). */
static inline int cancel_thread_sleeps(pid_t tid) {
  char path[64], buf[512];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
  int fd = open(path, O_RDONLY);
  if (fd < 0)
    return 0;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0)
    return 0;
  buf[n] = '\0';
  const char *end = strrchr(buf, ')');
  return end != NULL && end[1] == ' ' && end[2] == 'S';
}

/* Starts `body` on a thread, cancels it once it sleeps in its call (after at
 * most about 5 s, cancels anyway), joins it and reports how it ended. The
 * thread's stream and the pipe are left as they are: the caller ends the
 * process with _exit, since flushing a stream into the full pipe would
 * block. */
static inline void cancel_run(void *(*body)(void *)) {
  sem_init(&cancel_ready, 0, 0);
  pthread_t thread;
  if (pthread_create(&thread, NULL, body, NULL) != 0) {
    report("pthread_create failed\n");
    return;
  }
  while (sem_wait(&cancel_ready) != 0) {
  }
  const struct timespec tick = {0, 1000000};
  for (int i = 0; i < 5000 && !cancel_thread_sleeps(cancel_tid); ++i)
    nanosleep(&tick, NULL);
  pthread_cancel(thread);
  void *result = NULL;
  pthread_join(thread, &result);
  report("joined: %s\n", result == PTHREAD_CANCELED ? "cancelled" : "returned");
}

/* The stream a thread is cancelled in: fully buffered on the pipe, so that
 * one large fprintf blocks in its write. */
static FILE *pipe_stream;
static char pipe_stream_buffer[4096];

/* Fills the pipe, then runs the thread of `call` ("fprintf": in_fprintf on
 * pipe_stream; anything else: in_write) and cancels it inside its call. */
static inline void cancel_case(const char *call, void *(*in_fprintf)(void *),
                               void *(*in_write)(void *)) {
  if (cancel_make_full_pipe() != 0)
    _exit(1);
  if (strcmp(call, "fprintf") == 0) {
    pipe_stream = fdopen(CANCEL_PIPE_FD, "w");
    setvbuf(pipe_stream, pipe_stream_buffer, _IOFBF, sizeof pipe_stream_buffer);
    cancel_run(in_fprintf);
  } else {
    cancel_run(in_write);
  }
}

#endif
