/* The very first output calls of a process, from many threads at once.
 *
 *   probe_first_calls first one|all
 *     16 threads, released together by a barrier, each make 20 calls to fd 2
 *     (write, fputs, fprintf in turn; stderr is left as it starts,
 *     unbuffered), writing "t<i>.<j>;". These are the very first output
 *     calls of the process. The start-up is held (start_up_hold.h) until
 *     one other thread, or all of them, wait inside their first call, and
 *     then reports "waiting=N". After the joins, reports per thread "ok <i>"
 *     when every call succeeded and kept errno at 0.
 * */
#include <error.h>
#include <locale.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include "probe.h"
#include "start_up_hold.h"

/* ---- first ---- */

enum { thread_count = 16, calls_per_thread = 20 };

static pthread_barrier_t barrier;
static int thread_ok[thread_count];

static void *first_worker(void *arg) {
  int i = (int)(long)arg;
  int ok = 1;
  pthread_barrier_wait(&barrier);
  for (int j = 0; j < calls_per_thread; ++j) {
    char text[32];
    int n = snprintf(text, sizeof text, "t%d.%d;", i, j);
    if (j == 0)
      hold_mark_caller(i);
    errno = 0;
    switch ((i + j) % 3) {
      case 0:
        ok &= write(2, text, (size_t)n) == n;
        break;
      case 1:
        ok &= fputs(text, stderr) >= 0;
        break;
      default:
        ok &= fprintf(stderr, "t%d.%d;", i, j) == n;
        break;
    }
    ok &= errno == 0;
  }
  thread_ok[i] = ok;
  return NULL;
}

static int run_first(const char *wanted) {
  hold_wanted = strcmp(wanted, "all") == 0 ? thread_count - 1 : 1;
  start_up_held = hold_until_callers_wait;
  pthread_t threads[thread_count];
  pthread_barrier_init(&barrier, NULL, thread_count);
  for (int i = 0; i < thread_count; ++i)
    if (pthread_create(&threads[i], NULL, first_worker, (void *)(long)i) != 0)
      return 3;
  for (int i = 0; i < thread_count; ++i)
    pthread_join(threads[i], NULL);
  for (int i = 0; i < thread_count; ++i)
    if (thread_ok[i])
      report("ok %d\n", i);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "first") == 0)
    return run_first(argv[2]);
  report("usage: probe_first_calls first one|all\n");
  return 2;
}
