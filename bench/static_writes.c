/* Supervised-mode benchmark programs, built static so that only the
 * supervisor can mark them:
 *   static_writes writes N                N one-line writes to standard error
 *   static_writes walk DIR                every path under DIR on standard
 *                                         output, errors on standard error,
 *                                         like find DIR
 *   static_writes eintr N                 N one-line writes to standard error
 *                                         while another thread sends the
 *                                         writer a signal, handled without
 *                                         SA_RESTART, after each of them;
 *                                         "eintr=E short=S" on standard
 *                                         output: the writes that failed with
 *                                         EINTR or went out in part */
#define _GNU_SOURCE
#include <errno.h>
#include <ftw.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int visit(const char *path, const struct stat *st, int kind, struct FTW *ftw) {
  (void)st, (void)ftw;
  if (kind == FTW_DNR || kind == FTW_NS)
    fprintf(stderr, "walk: '%s': cannot read\n", path);
  else
    puts(path);
  return 0;
}

static volatile long written;
static volatile int done;
static pid_t writer;
static long pause_us;

static void on_signal(int sig) { (void)sig; }

static void *signaller(void *arg) {
  (void)arg;
  while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE)) {
    long before = __atomic_load_n(&written, __ATOMIC_ACQUIRE);
    syscall(SYS_tgkill, getpid(), writer, SIGUSR1);
    if (pause_us > 0) {
      struct timespec t = {0, pause_us * 1000L};
      nanosleep(&t, NULL);
      continue;
    }
    while (__atomic_load_n(&written, __ATOMIC_ACQUIRE) == before && !__atomic_load_n(&done, __ATOMIC_ACQUIRE))
      sched_yield();
  }
  return NULL;
}

static int eintr(long n) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;  /* no SA_RESTART */
  sigaction(SIGUSR1, &sa, NULL);
  writer = (pid_t)syscall(SYS_gettid);
  pthread_t t;
  pthread_create(&t, NULL, signaller, NULL);
  static const char line[] = "a line of standard error output\n";
  long failed = 0, cut = 0;
  for (long i = 0; i < n; ++i) {
    ssize_t r = write(2, line, sizeof line - 1);
    if (r < 0 && errno == EINTR)
      ++failed;
    else if (r >= 0 && r != (ssize_t)(sizeof line - 1))
      ++cut;
    else if (r < 0)
      return 1;
    __atomic_add_fetch(&written, 1, __ATOMIC_ACQ_REL);
  }
  __atomic_store_n(&done, 1, __ATOMIC_RELEASE);
  pthread_join(t, NULL);
  printf("eintr=%ld short=%ld\n", failed, cut);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "writes") == 0) {
    long n = atol(argv[2]);
    static const char line[] = "a line of standard error output\n";
    for (long i = 0; i < n; ++i)
      if (write(2, line, sizeof line - 1) != (ssize_t)(sizeof line - 1))
        return 1;
    return 0;
  }
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "eintr") == 0) {
    pause_us = argc == 4 ? atol(argv[3]) : 0;
    return eintr(atol(argv[2]));
  }
  if (argc == 3 && strcmp(argv[1], "walk") == 0)
    return nftw(argv[2], visit, 64, FTW_PHYS) == 0 ? 0 : 1;
  return 2;
}
