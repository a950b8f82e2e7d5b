/* Marked output from several threads at once.
 *
 *   probe_threads first N   N threads make their very first calls into the
 *                           library at the same moment (slot filling and
 *                           start-up race); each writes "t<i>." to fd 2. The
 *                           start-up is held (start_up_hold.h) until another
 *                           thread waits in its first call, and reports
 *                           "waiting=K" then
 *   probe_threads marked N  the main thread writes "m" first (start-up done),
 *                           then N threads each write "t<i>." to fd 2 at once,
 *                           half of them through write, half through fputs
 *                           on an unbuffered stderr */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "probe.h"
#include "start_up_hold.h"

static pthread_barrier_t barrier;
static int use_stream;

static void *worker(void *arg) {
  int i = (int)(long)arg;
  char text[16];
  int n = snprintf(text, sizeof text, "t%d.", i);
  pthread_barrier_wait(&barrier);
  if (!use_stream)
    hold_mark_caller(i);
  errno = 0;
  int ok;
  if (use_stream && i % 2 == 1)
    ok = fputs(text, stderr) >= 0;
  else
    ok = write(2, text, (size_t)n) == n;
  report("%d %s errno=%s\n", i, ok ? "ok" : "failed", errno_name(errno));
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 3)
    return 2;
  int count = atoi(argv[2]);
  if (strcmp(argv[1], "marked") == 0) {
    setvbuf(stderr, NULL, _IONBF, 0);
    if (write(2, "m", 1) != 1)
      return 3;
    use_stream = 1;
  } else {
    start_up_held = hold_until_callers_wait;
  }
  pthread_t threads[hold_most_callers];
  if (count < 1 || count > hold_most_callers)
    return 2;
  pthread_barrier_init(&barrier, NULL, (unsigned)count);
  for (int i = 0; i < count; ++i)
    pthread_create(&threads[i], NULL, worker, (void *)(long)i);
  for (int i = 0; i < count; ++i)
    pthread_join(threads[i], NULL);
  return 0;
}
