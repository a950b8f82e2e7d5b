/* A signal handler that writes "H\n" to descriptor 2 while the thread it
 * interrupts is inside a marked call or inside the start-up.
 *
 *   probe_signals specifier  fprintf(stderr, "a%Wb\n") where the %W handler
 *                            raises the signal, so the handler runs inside
 *                            the marked fprintf for sure; %W prints "-"
 *   probe_signals timer N [US]
 *                            the main thread writes "first\n" (so the
 *                            start-up is done and write's next definition
 *                            known), then an interval timer fires every
 *                            US (20) us while it writes lines "w k\n" (write),
 *                            "s k\n" (fputs), "f k\n" (fprintf) to
 *                            descriptor 2; it goes on past N calls until
 *                            the handler has run at least 20 times
 *   probe_signals startup N  a second thread sends the signal to the main
 *                            thread every 50 us from inside its first call
 *                            (which runs the start-up) until it has made
 *                            N + 1 calls as in timer mode, the first being
 *                            write "first\n"; the start-up is held
 *                            (start_up_hold.h) from the first signal until
 *                            it is pending
 *
 * The report is "calls=K handlers=H failures=F\n": the main thread's lines
 * after "first", the handler's runs, and calls with an unexpected result;
 * in startup mode then "during the first call=D\n": the handler's runs
 * while the first call (and so the start-up) was under way. */
#include <pthread.h>
#include <printf.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "probe.h"
#include "start_up_hold.h"

static atomic_int handlers;
static atomic_int failures;
static atomic_int stop;
static pthread_t main_thread;

static void check(int ok) {
  if (!ok)
    atomic_fetch_add(&failures, 1);
}

static void on_signal(int sig) {
  (void)sig;
  int saved = errno;
  check(write(2, "H\n", 2) == 2);
  atomic_fetch_add(&handlers, 1);
  errno = saved;
}

static int print_w(FILE *stream, const struct printf_info *info, const void *const *args) {
  (void)info;
  (void)args;
  raise(SIGUSR1);
  return fputc('-', stream) == '-' ? 1 : -1;
}

static int print_w_arginfo(const struct printf_info *info, size_t n, int *types, int *sizes) {
  (void)info;
  (void)n;
  (void)types;
  (void)sizes;
  return 0;
}

/* Line k of the main thread, by turns through write, fputs and fprintf. */
static void main_line(int k) {
  char line[32];
  int n;
  switch (k % 3) {
    case 0:
      n = snprintf(line, sizeof line, "w %d\n", k);
      check(write(2, line, (size_t)n) == n);
      break;
    case 1:
      snprintf(line, sizeof line, "s %d\n", k);
      check(fputs(line, stderr) >= 0);
      break;
    default:
      check(fprintf(stderr, "f %d\n", k) > 0);
      break;
  }
}

/* The hook in startup mode: the start-up, which runs with its signals
 * blocked, lets the killer start and waits until its signal is pending, so
 * that the handler runs inside the first call, as soon as the start-up is
 * over. (A signal before that would run the handler first, and its write
 * would then be the first call.) */
static atomic_int start_up_held_now;

static void until_a_signal_is_pending(void) {
  atomic_store(&start_up_held_now, 1);
  sigset_t pending;
  while (sigpending(&pending) != 0 || !sigismember(&pending, SIGUSR1))
    hold_pause();
}

static void *killer(void *arg) {
  (void)arg;
  while (!atomic_load(&start_up_held_now))
    hold_pause();
  struct timespec pause = {0, 50000};
  while (!atomic_load(&stop)) {
    pthread_kill(main_thread, SIGUSR1);
    nanosleep(&pause, NULL);
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  int count = argc > 2 ? atoi(argv[2]) : 0;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, NULL);
  sigaction(SIGALRM, &sa, NULL);
  int calls = 0;
  int during_first = -1;

  if (strcmp(argv[1], "specifier") == 0) {
    if (register_printf_specifier('W', print_w, print_w_arginfo) != 0)
      return 3;
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    check(fprintf(stderr, "a%Wb\n", 0) == 4);
    calls = 1;
  } else if (strcmp(argv[1], "timer") == 0) {
    check(write(2, "first\n", 6) == 6);
    long period = argc > 3 ? atol(argv[3]) : 20;
    struct itimerval every = {{0, period}, {0, period}};
    setitimer(ITIMER_REAL, &every, NULL);
    for (; calls < 1000000 && (calls < count || atomic_load(&handlers) < 20); ++calls)
      main_line(calls);
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, NULL);
  } else if (strcmp(argv[1], "startup") == 0) {
    main_thread = pthread_self();
    start_up_held = until_a_signal_is_pending;
    pthread_t thread;
    if (pthread_create(&thread, NULL, killer, NULL) != 0)
      return 3;
    int before = atomic_load(&handlers);
    check(write(2, "first\n", 6) == 6);
    during_first = atomic_load(&handlers) - before;
    for (; calls < count; ++calls)
      main_line(calls);
    atomic_store(&stop, 1);
    pthread_join(thread, NULL);
  } else {
    return 2;
  }
  report("calls=%d handlers=%d failures=%d\n", calls, atomic_load(&handlers), atomic_load(&failures));
  if (during_first >= 0)
    report("during the first call=%d\n", during_first);
  return 0;
}
