/* The overflow list above 255 read and changed by threads at once.
 *
 *   probe_list_threads READERS CHANGERS ROUNDS
 *       2 is tracked (marking forced, a pipe). 300..499 and then 600 are
 *       made tracked copies of it. Once all threads are at a barrier,
 *       READERS threads each write "s" to 600 ROUNDS times, while CHANGERS
 *       threads each untrack and track again one of 300..499 (close, then
 *       dup2) and make and close a copy of their own at 700+i, ROUNDS
 *       times (each changer its own numbers): entries before 600 come and
 *       go while the readers scan.
 *       Then every changer at once makes a copy of its own at 800+i, and
 *       once they are joined the main thread writes "a" to each: no copy
 *       may be lost. Every "s" and "a" must come out marked. */
#include <pthread.h>
#include <stdlib.h>

#include "probe.h"

static pthread_barrier_t start, adds;
static int rounds, changers;

static void *reader(void *arg) {
  (void)arg;
  pthread_barrier_wait(&start);
  for (int r = 0; r < rounds; ++r)
    if (write(600, "s", 1) != 1)
      report("write failed: %s\n", errno_name(errno));
  return NULL;
}

static void *changer(void *arg) {
  int i = (int)(long)arg;
  pthread_barrier_wait(&start);
  for (int r = 0; r < rounds; ++r) {
    /* Each changer its own numbers, so that no two threads race on one
     * descriptor (a race of the program's own). */
    const int share = 200 / changers;
    const int fd = 300 + i * share + r % share;
    close(fd);
    dup2(2, fd);
    dup2(2, 700 + i);
    close(700 + i);
  }
  pthread_barrier_wait(&adds);
  dup2(2, 800 + i);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 4)
    return 2;
  int readers = atoi(argv[1]);
  changers = atoi(argv[2]);
  rounds = atoi(argv[3]);
  if (readers < 1 || changers < 1 || readers + changers > 64)
    return 2;
  for (int fd = 300; fd < 500; ++fd)
    dup2(2, fd);
  dup2(2, 600);
  pthread_t threads[64];
  pthread_barrier_init(&start, NULL, (unsigned)(readers + changers));
  pthread_barrier_init(&adds, NULL, (unsigned)changers);
  for (int i = 0; i < readers; ++i)
    pthread_create(&threads[i], NULL, reader, NULL);
  for (int i = 0; i < changers; ++i)
    pthread_create(&threads[readers + i], NULL, changer, (void *)(long)i);
  for (int i = 0; i < readers + changers; ++i)
    pthread_join(threads[i], NULL);
  for (int i = 0; i < changers; ++i)
    if (write(800 + i, "a", 1) != 1)
      report("write to %d failed: %s\n", 800 + i, errno_name(errno));
  return 0;
}
