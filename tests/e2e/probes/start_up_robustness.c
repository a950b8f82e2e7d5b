/* Probe for a start-up that never hangs, spins or crashes. In each mode
 * another thread, process or signal meets the start-up while it runs: the
 * start-up is held (start_up_hold.h) until the meeting has happened, so
 * every run has it.
 *
 *   probe_start_up_robustness longjmp
 *       The start-up raises SIGALRM on its own thread (held back: the
 *       start-up blocks signals), whose handler leaves the first write with
 *       siglongjmp ("raced=1": the write never returned); then another
 *       thread writes and closes. "other=done", or "other=hung" after 5 s.
 *   probe_start_up_robustness pidns main|thread
 *       In a new user and PID namespace, as its PID 1, one thread runs the
 *       start-up (the main thread, or a second one) while the other unshares
 *       a PID namespace again and forks a child, which is PID 1 with thread
 *       id 1 there, and which writes: "raced=1 pid=1" from the child when
 *       the start-up was under way at the fork, then "child=done", or
 *       "child=hung" after 5 s; "pidns unsupported ERRNO" when namespaces
 *       cannot be had.
 *   probe_start_up_robustness fifo
 *       On one CPU: the main thread runs the start-up, which releases a
 *       SCHED_FIFO thread that writes. "raced=1 waiter=slept" when the FIFO
 *       thread's write began while the start-up ran and gave up the CPU (a
 *       waiter that sleeps gives it up, one that spins does not: "spun");
 *       "fifo unsupported ERRNO" without the privilege.
 *   probe_start_up_robustness clonevm RUNS
 *       RUNS fresh processes, in each of which a clone(CLONE_VM) child and
 *       its parent make their first dup2 at once: the parent's start-up
 *       waits until the child's dup2 is over or asleep. "runs=R met=M
 *       crashed=C": M runs where the child's dup2 met the parent's start-up,
 *       C where either died of a signal or hung.
 *   probe_start_up_robustness clonevm-write RUNS
 *       The same with the child's first call a write, whose slot is still
 *       empty: it waits for the parent's start-up, which fills it. */
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <setjmp.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "probe.h"
#include "start_up_hold.h"

/* Waits up to 5 s for `pid`; kills it if it is still there. 1 when it
 * exited by itself. */
static int waited(pid_t pid, int *status) {
  for (int i = 0; i < 5000; ++i) {
    pid_t w = waitpid(pid, status, WNOHANG | __WALL);
    if (w == pid)
      return 1;
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
  }
  kill(pid, SIGKILL);
  waitpid(pid, status, __WALL);
  return 0;
}

/* ---- longjmp ---- */

static sigjmp_buf jump;

static void leave(int sig) {
  (void)sig;
  siglongjmp(jump, 1);
}

static void raise_alarm(void) { syscall(SYS_tgkill, getpid(), hold_gettid(), SIGALRM); }

static atomic_int other_done;

static void *other_thread(void *arg) {
  (void)arg;
  (void)!write(2, "other", 5);
  close(dup(2));
  atomic_store(&other_done, 1);
  return NULL;
}

static int mode_longjmp(void) {
  signal(SIGALRM, leave);
  volatile int returned = 0;
  if (sigsetjmp(jump, 1) == 0) {
    start_up_held = raise_alarm;
    (void)!write(2, "first", 5);
    returned = 1;
  }
  start_up_held = NULL;
  report("raced=%d\n", !returned);
  pthread_t t;
  pthread_create(&t, NULL, other_thread, NULL);
  for (int i = 0; i < 5000 && !atomic_load(&other_done); ++i) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
  }
  if (!atomic_load(&other_done)) {
    report("other=hung\n");
    _exit(0);
  }
  pthread_join(t, NULL);
  report("other=done\n");
  _exit(0);
}

/* ---- pidns ---- */

static atomic_int start_up_begun, start_up_over, forked, in_child;

/* The hook: the start-up waits until the other thread has forked. */
static void wait_for_the_fork(void) {
  if (atomic_load(&in_child))
    return;
  atomic_store(&start_up_begun, 1);
  while (!atomic_load(&forked))
    hold_pause();
}

static void *start_up_thread(void *arg) {
  (void)arg;
  (void)!write(2, "s", 1);
  atomic_store(&start_up_over, 1);
  return NULL;
}

/* Unshares a PID namespace and forks its PID 1, which writes, while the
 * start-up is held on another thread; reports on the child. */
static void fork_pid1_child(void) {
  while (!atomic_load(&start_up_begun))
    hold_pause();
  if (unshare(CLONE_NEWPID) != 0) {
    report("pidns unsupported %s\n", errno_name(errno));
    atomic_store(&forked, 1);
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    atomic_store(&in_child, 1);
    int raced = atomic_load(&start_up_begun) && !atomic_load(&start_up_over);
    (void)!write(2, "c", 1);
    report("raced=%d pid=%d\n", raced, (int)getpid());
    _exit(0);
  }
  atomic_store(&forked, 1);
  int status = 0;
  report("child=%s\n", waited(pid, &status) ? "done" : "hung");
}

static void *forking_thread(void *arg) {
  (void)arg;
  fork_pid1_child();
  return NULL;
}

static int mode_pidns(const char *owner) {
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
  start_up_held = wait_for_the_fork;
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

static sem_t fifo_go;
static atomic_int fifo_tid, fifo_entered, fifo_voluntary = -1, fifo_raced;

/* The hook: releases the FIFO thread, which takes the CPU at once, and
 * goes on once it sleeps in its write. */
static void release_the_fifo_thread(void) {
  atomic_store(&start_up_begun, 1);
  sem_post(&fifo_go);
  while (!atomic_load(&fifo_entered) || !sleeps_in_futex(atomic_load(&fifo_tid)))
    hold_pause();
}

static void *fifo_thread(void *arg) {
  (void)arg;
  atomic_store(&fifo_tid, hold_gettid());
  while (sem_wait(&fifo_go) != 0)
    ;
  atomic_store(&fifo_raced, atomic_load(&start_up_begun) && !atomic_load(&start_up_over));
  struct rusage before, after;
  getrusage(RUSAGE_THREAD, &before);
  atomic_store(&fifo_entered, 1);
  (void)!write(2, "f", 1);
  getrusage(RUSAGE_THREAD, &after);
  atomic_store(&fifo_voluntary, (int)(after.ru_nvcsw - before.ru_nvcsw));
  return NULL;
}

static int mode_fifo(void) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) {
    report("fifo unsupported %s\n", errno_name(errno));
    return 0;
  }
  sem_init(&fifo_go, 0, 0);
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
  start_up_held = release_the_fifo_thread;
  start_up_thread(NULL);
  pthread_join(t, NULL);
  report("raced=%d waiter=%s\n", atomic_load(&fifo_raced), atomic_load(&fifo_voluntary) > 0 ? "slept" : "spun");
  return 0;
}

/* ---- clonevm ---- */

static atomic_int clone_tid, clone_done;
static atomic_int *met; /* shared with the probe's first process */

/* The hook, in the parent (and in its clone(CLONE_VM) child, which shares
 * this memory, should it run a start-up of its own): the parent's start-up
 * goes on once the child's dup2 is over or asleep. */
static void wait_for_the_clone(void) {
  int self = hold_gettid();
  int child;
  while ((child = atomic_load(&clone_tid)) == 0)
    hold_pause();
  if (child == self)
    return;
  while (!atomic_load(&clone_done) && !sleeps_in_futex(child))
    hold_pause();
  atomic_store(met, 1);
}

/* dup2 runs the start-up. Its slot was filled before the clone: a child
 * that shares the parent's thread block (no CLONE_SETTLS) and the parent
 * looking up a symbol at once can deadlock in the dynamic linker's lock,
 * with or without this library. */
static int child_writes; /* the child writes instead of its dup2 */

static int clone_child(void *arg) {
  (void)arg;
  atomic_store(&clone_tid, hold_gettid());
  if (child_writes) {
    if (write(2, "c", 1) != 1)
      return 1;
  } else {
    dup2(2, 9);
  }
  atomic_store(&clone_done, 1);
  return 0;
}

static int mode_clonevm(int runs, int writes) {
  child_writes = writes;
  met = mmap(NULL, sizeof *met, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  int meetings = 0, crashed = 0, done = 0;
  for (; done < runs; ++done) {
    atomic_store(met, 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(-1, -1); /* fills the slot; a failing dup2 runs no start-up */
      start_up_held = wait_for_the_clone;
      size_t stack_size = 256 * 1024;
      char *stack = mmap(NULL, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      pid_t child = clone(clone_child, stack + stack_size, CLONE_VM | SIGCHLD, NULL);
      dup2(2, 9);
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
    meetings += atomic_load(met);
  }
  report("runs=%d met=%d crashed=%d\n", done, meetings, crashed);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "longjmp") == 0)
    return mode_longjmp();
  if (argc == 3 && strcmp(argv[1], "pidns") == 0)
    return mode_pidns(argv[2]);
  if (argc == 2 && strcmp(argv[1], "fifo") == 0)
    return mode_fifo();
  if (argc == 3 && strcmp(argv[1], "clonevm") == 0)
    return mode_clonevm(atoi(argv[2]), 0);
  if (argc == 3 && strcmp(argv[1], "clonevm-write") == 0)
    return mode_clonevm(atoi(argv[2]), 1);
  report("usage\n");
  return 2;
}
