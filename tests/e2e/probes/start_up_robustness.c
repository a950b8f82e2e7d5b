/* Probe for a start-up that never hangs, spins or crashes. Each mode first
 * sets VANTOREL_FDS to "2," and COUNT descriptors above 255 (none open), so
 * that the start-up takes a while, then makes another thread, process or
 * signal meet the start-up while it runs. Every mode reports whether that
 * meeting happened ("raced=1" or "raced=0"): only runs where it did show
 * anything.
 *
 *   probe_start_up_robustness longjmp COUNT DELAY_US
 *       A SIGALRM DELAY_US after the first write starts leaves it with
 *       siglongjmp ("raced=1": the write never returned); then another thread
 *       writes and closes. "other=done", or "other=hung" after 5 s.
 *   probe_start_up_robustness pidns COUNT main|thread
 *       In a new user and PID namespace, as its PID 1, one thread runs the
 *       start-up (the main thread, or a second one) while the other unshares
 *       a PID namespace again and forks a child, which is PID 1 with thread
 *       id 1 there, and which writes. "child=done", or "child=hung" after
 *       5 s; "pidns unsupported ERRNO" when namespaces cannot be had.
 *   probe_start_up_robustness fifo COUNT DELAY_US
 *       On one CPU: the main thread runs the start-up while a SCHED_FIFO
 *       thread, after sleeping DELAY_US, writes. "voluntary=N": the context
 *       switches the FIFO thread gave up during its write (a waiter that
 *       sleeps gives up at least one, one that spins none); "fifo
 *       unsupported ERRNO" without the privilege.
 *   probe_start_up_robustness clonevm COUNT RUNS
 *       RUNS fresh processes, in each of which a clone(CLONE_VM) child and
 *       its parent make their first dup2 at once. "runs=R overlapped=O crashed=C": O runs
 *       where both were inside their first write together, C where either
 *       died of a signal or hung. */
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "probe.h"

static void set_list(int count) {
  char *text = malloc((size_t)count * 12 + 8);
  char *p = text;
  p += sprintf(p, "2,");
  for (int k = 0; k < count; ++k)
    p += sprintf(p, "%d,", 100000 + k);
  setenv("VANTOREL_FDS", text, 1);
  free(text);
}

/* Waits up to 5 s for `pid`; kills it if it is still there. 1 when it
 * exited by itself. */
static int waited(pid_t pid, int *status) {
  for (int i = 0; i < 5000; ++i) {
    pid_t w = waitpid(pid, status, WNOHANG);
    if (w == pid)
      return 1;
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
  }
  kill(pid, SIGKILL);
  waitpid(pid, status, 0);
  return 0;
}

/* ---- longjmp ---- */

static sigjmp_buf jump;

static void leave(int sig) {
  (void)sig;
  siglongjmp(jump, 1);
}

static atomic_int other_done;

static void *other_thread(void *arg) {
  (void)arg;
  write(2, "other", 5);
  close(dup(2));
  atomic_store(&other_done, 1);
  return NULL;
}

static int mode_longjmp(int count, long delay_us) {
  set_list(count);
  signal(SIGALRM, leave);
  volatile int returned = 0;
  if (sigsetjmp(jump, 1) == 0) {
    struct itimerval timer = {{0, 0}, {0, delay_us}};
    setitimer(ITIMER_REAL, &timer, NULL);
    write(2, "first", 5);
    returned = 1;
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, NULL);
  }
  report("raced=%d\n", !returned);
  pthread_t t;
  pthread_create(&t, NULL, other_thread, NULL);
  for (int i = 0; i < 5000 && !atomic_load(&other_done); ++i) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
  }
  report("other=%s\n", atomic_load(&other_done) ? "done" : "hung");
  _exit(0);
}

/* ---- pidns ---- */

static atomic_int start_up_begun, start_up_over;

static void *start_up_thread(void *arg) {
  (void)arg;
  atomic_store(&start_up_begun, 1);
  write(2, "s", 1);
  atomic_store(&start_up_over, 1);
  return NULL;
}

/* Unshares a PID namespace and forks its PID 1, which writes, while the
 * start-up runs on another thread; reports on the child. */
static void fork_pid1_child(void) {
  while (!atomic_load(&start_up_begun))
    ;
  if (unshare(CLONE_NEWPID) != 0) {
    report("pidns unsupported %s\n", errno_name(errno));
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    int raced = atomic_load(&start_up_begun) && !atomic_load(&start_up_over);
    write(2, "c", 1);
    report("raced=%d pid=%d\n", raced, (int)getpid());
    _exit(0);
  }
  int status = 0;
  report("child=%s\n", waited(pid, &status) ? "done" : "hung");
}

static void *forking_thread(void *arg) {
  (void)arg;
  fork_pid1_child();
  return NULL;
}

static int mode_pidns(int count, const char *owner) {
  if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
    report("pidns unsupported %s\n", errno_name(errno));
    return 0;
  }
  pid_t pid = fork();
  if (pid != 0) {
    int status = 0;
    if (!waited(pid, &status))
      report("pid 1 hung\n");
    /* No exit handlers: a leak checker's cannot stop the world from inside
     * a user namespace. */
    _exit(0);
  }
  /* PID 1 of the new namespace. */
  set_list(count);
  pthread_t t;
  if (strcmp(owner, "main") == 0) {
    pthread_create(&t, NULL, forking_thread, NULL);
    start_up_thread(NULL);
  } else {
    pthread_create(&t, NULL, start_up_thread, NULL);
    fork_pid1_child();
  }
  pthread_join(t, NULL);
  _exit(0);
}

/* ---- fifo ---- */

static long fifo_delay_us;
static atomic_int fifo_result = -1, fifo_raced;

static void *fifo_thread(void *arg) {
  (void)arg;
  struct timespec pause = {fifo_delay_us / 1000000, (fifo_delay_us % 1000000) * 1000};
  nanosleep(&pause, NULL);
  atomic_store(&fifo_raced, atomic_load(&start_up_begun) && !atomic_load(&start_up_over));
  struct rusage before, after;
  getrusage(RUSAGE_THREAD, &before);
  write(2, "f", 1);
  getrusage(RUSAGE_THREAD, &after);
  atomic_store(&fifo_result, (int)(after.ru_nvcsw - before.ru_nvcsw));
  return NULL;
}

static int mode_fifo(int count, long delay_us) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) {
    report("fifo unsupported %s\n", errno_name(errno));
    return 0;
  }
  set_list(count);
  fifo_delay_us = delay_us;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
  struct sched_param param = {.sched_priority = 1};
  pthread_attr_setschedparam(&attr, &param);
  pthread_t t;
  int e = pthread_create(&t, &attr, fifo_thread, NULL);
  if (e != 0) {
    report("fifo unsupported %s\n", errno_name(e));
    return 0;
  }
  start_up_thread(NULL);
  pthread_join(t, NULL);
  report("raced=%d voluntary=%d\n", atomic_load(&fifo_raced), atomic_load(&fifo_result));
  return 0;
}

/* ---- clonevm ---- */

struct meeting {
  atomic_int inside;
  atomic_int both;
};

static struct meeting *meeting;

/* dup2 runs the start-up. Its slot was filled before the clone: a child
 * that shares the parent's thread block (no CLONE_SETTLS) and the parent
 * looking up a symbol at once can deadlock in the dynamic linker's lock,
 * with or without this library. */
static void first_write(void) {
  atomic_fetch_add(&meeting->inside, 1);
  dup2(2, 9);
  if (atomic_load(&meeting->inside) == 2)
    atomic_store(&meeting->both, 1);
  atomic_fetch_sub(&meeting->inside, 1);
}

static int clone_child(void *arg) {
  (void)arg;
  first_write();
  return 0;
}

static int mode_clonevm(int count, int runs) {
  meeting = mmap(NULL, sizeof *meeting, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  int overlapped = 0, crashed = 0, done = 0;
  for (; done < runs; ++done) {
    atomic_store(&meeting->inside, 0);
    atomic_store(&meeting->both, 0);
    pid_t pid = fork();
    if (pid == 0) {
      set_list(count);
      dup2(-1, -1); /* fills the slot; a failing dup2 runs no start-up */
      size_t stack_size = 256 * 1024;
      char *stack = mmap(NULL, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      pid_t child = clone(clone_child, stack + stack_size, CLONE_VM | SIGCHLD, NULL);
      first_write();
      int status = 0;
      if (child < 0 || waitpid(child, &status, __WALL) != child)
        _exit(3);
      _exit(WIFSIGNALED(status) ? 100 + WTERMSIG(status) : 0);
    }
    int status = 0;
    int exited = waited(pid, &status);
    if (!exited || WIFSIGNALED(status) || WEXITSTATUS(status) >= 100) {
      ++crashed;
      report("crash: %s status=%d\n", exited ? "ended" : "hung", status);
    }
    overlapped += atomic_load(&meeting->both);
  }
  report("runs=%d overlapped=%d crashed=%d\n", done, overlapped, crashed);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "longjmp") == 0)
    return mode_longjmp(atoi(argv[2]), atol(argv[3]));
  if (argc == 4 && strcmp(argv[1], "pidns") == 0)
    return mode_pidns(atoi(argv[2]), argv[3]);
  if (argc == 4 && strcmp(argv[1], "fifo") == 0)
    return mode_fifo(atoi(argv[2]), atol(argv[3]));
  if (argc == 4 && strcmp(argv[1], "clonevm") == 0)
    return mode_clonevm(atoi(argv[2]), atoi(argv[3]));
  report("usage\n");
  return 2;
}
