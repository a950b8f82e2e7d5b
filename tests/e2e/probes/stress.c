/* Many threads writing at once, marked and unmarked, while others move
 * descriptors around.
 *
 *   probe_stress first|warm WRITERS CALLS CHURNERS
 *
 * first: no output call before every thread is released by one barrier, so
 *        the threads' calls are the very first calls of the process; the
 *        start-up is held (start_up_hold.h) until another writer waits in
 *        its first call, and reports "waiting=N" then.
 * warm:  the main thread writes "m\n" to descriptor 2 before the threads
 *        start.
 *
 * Writer i, call k writes one line to descriptor 2, by turns through
 *   write      "w i k\n"
 *   fputs      "s i k\n"   (stderr, unbuffered)
 *   fprintf    "f i k\n"
 *   perror     "p i k: Success\n"
 * and one line to descriptor 1, by turns through
 *   write      "u i k\n"
 *   fputs      "o i k\n"   (stdout, line-buffered)
 *   printf     "q i k\n"
 * Churner j owns descriptors 10+j, 10+j+CHURNERS, ... up to 20; call k takes
 * the next of them, duplicates 2 onto it (dup2, dup3 by turns), writes
 * "d j k\n" there, duplicates 1 onto it, writes "e j k\n" there and closes
 * it. Every line is a single write of its own.
 *
 * The report ends with "failures=N\n": calls whose result was not the
 * expected one. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "probe.h"
#include "start_up_hold.h"

enum { max_threads = hold_most_callers, lowest_owned = 10, highest_owned = 20 };

static pthread_barrier_t barrier;
static atomic_int failures;
static int calls;
static int churners;

static void check(int ok) {
  if (!ok)
    atomic_fetch_add(&failures, 1);
}

static void *writer(void *arg) {
  int i = (int)(long)arg;
  char line[64];
  pthread_barrier_wait(&barrier);
  for (int k = 0; k < calls; ++k) {
    int n;
    if (k == 0)
      hold_mark_caller(i);
    switch (k % 4) {
      case 0:
        n = snprintf(line, sizeof line, "w %d %d\n", i, k);
        check(write(2, line, (size_t)n) == n);
        break;
      case 1:
        snprintf(line, sizeof line, "s %d %d\n", i, k);
        check(fputs(line, stderr) >= 0);
        break;
      case 2:
        check(fprintf(stderr, "f %d %d\n", i, k) > 0);
        break;
      default:
        snprintf(line, sizeof line, "p %d %d", i, k);
        errno = 0;
        perror(line);
        break;
    }
    switch (k % 3) {
      case 0:
        n = snprintf(line, sizeof line, "u %d %d\n", i, k);
        check(write(1, line, (size_t)n) == n);
        break;
      case 1:
        snprintf(line, sizeof line, "o %d %d\n", i, k);
        check(fputs(line, stdout) >= 0);
        break;
      default:
        check(printf("q %d %d\n", i, k) > 0);
        break;
    }
  }
  return NULL;
}

static void *churner(void *arg) {
  int j = (int)(long)arg;
  int owned[highest_owned - lowest_owned + 1];
  int owned_count = 0;
  for (int fd = lowest_owned + j; fd <= highest_owned; fd += churners)
    owned[owned_count++] = fd;
  char line[64];
  pthread_barrier_wait(&barrier);
  for (int k = 0; k < calls; ++k) {
    int fd = owned[k % owned_count];
    check((k % 2 == 0 ? dup2(2, fd) : dup3(2, fd, 0)) == fd);
    int n = snprintf(line, sizeof line, "d %d %d\n", j, k);
    check(write(fd, line, (size_t)n) == n);
    check(dup2(1, fd) == fd);
    n = snprintf(line, sizeof line, "e %d %d\n", j, k);
    check(write(fd, line, (size_t)n) == n);
    check(close(fd) == 0);
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 5)
    return 2;
  int writers = atoi(argv[2]);
  calls = atoi(argv[3]);
  churners = atoi(argv[4]);
  if (writers < 0 || churners < 0 || churners > highest_owned - lowest_owned + 1 ||
      writers + churners < 1 || writers + churners > max_threads || calls < 1)
    return 2;
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (strcmp(argv[1], "warm") == 0) {
    if (write(2, "m\n", 2) != 2)
      return 3;
  } else if (strcmp(argv[1], "first") == 0) {
    start_up_held = hold_until_callers_wait;
  } else {
    return 2;
  }

  pthread_t threads[max_threads];
  int count = 0;
  pthread_barrier_init(&barrier, NULL, (unsigned)(writers + churners));
  for (int i = 0; i < writers; ++i)
    pthread_create(&threads[count++], NULL, writer, (void *)(long)i);
  for (int j = 0; j < churners; ++j)
    pthread_create(&threads[count++], NULL, churner, (void *)(long)j);
  for (int t = 0; t < count; ++t)
    pthread_join(threads[t], NULL);
  report("failures=%d\n", atomic_load(&failures));
  return 0;
}
