/* Probe for what reaches a marked terminal: descriptors that come to name
 * another file without the library seeing it, stream calls as one write,
 * markers in buffered streams, and the program's own colours.
 *
 *   probe_terminal_output MODE [ARG]
 *
 * rawdup2      fputs "before\n" to stderr, a raw dup2 system call of 5 (a
 *              pipe) onto 2, then fputs "after\n" and write "w\n" to 2.
 * vfork        a vforked child puts 5 (a pipe: its log) onto 2 with dup2,
 *              fails to exec and calls perror("exec"); then the parent
 *              writes "parent\n" to stderr with fputs.
 * swap PATH    4 threads each write "w\n" with write and "f\n" with fputs
 *              to 2, 2000 times; once every thread has made 50 calls, the
 *              main thread opens PATH and puts it onto 2 with a raw dup2
 *              system call. Reports "swapped".
 * threads      64 threads, each 20 times printf("out T.I\n") and
 *              fprintf(stderr, "err T.I\n"), all started at once.
 * streams      one call each on the unbuffered stderr: fprintf, fputs,
 *              fwrite, fputc, putc and, with stdout unbuffered too, puts.
 * warnx-full   stderr fully buffered: warnx("warned"), a raw "|" on 2,
 *              exit(0).
 * prompt-line  stderr line-buffered: fprintf(stderr, "err\nprompt: "), a raw
 *              "|" on 2, fflush(stderr), _exit(0).
 * own-sgr      the program's own colour in calls of their own on stderr:
 *              "\033[33m", "warning", "\033[0m", ": plain\n". */
#include <err.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "probe.h"

static atomic_int started_calls;

/* write(2, s): the interposed write, its result not needed. */
static void write_2(const char *s) {
  ssize_t r = write(2, s, strlen(s));
  (void)r;
}

static void *swap_writer(void *arg) {
  (void)arg;
  for (int i = 0; i < 2000; ++i) {
    if (i % 2 == 0)
      write_2("w\n");
    else
      fputs("f\n", stderr);
    if (i == 50)
      atomic_fetch_add(&started_calls, 1);
  }
  return NULL;
}

static int swap(const char *path) {
  enum { writers = 4 };
  pthread_t threads[writers];
  for (int i = 0; i < writers; ++i)
    pthread_create(&threads[i], NULL, swap_writer, NULL);
  while (atomic_load(&started_calls) < writers) {
  }
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || syscall(SYS_dup2, fd, 2) != 2) {
    report("open or dup2 failed\n");
    return 1;
  }
  for (int i = 0; i < writers; ++i)
    pthread_join(threads[i], NULL);
  report("swapped\n");
  return 0;
}

static pthread_barrier_t threads_start;

static void *both_streams(void *arg) {
  int t = (int)(long)arg;
  pthread_barrier_wait(&threads_start);
  for (int i = 0; i < 20; ++i) {
    printf("out %d.%d\n", t, i);
    fprintf(stderr, "err %d.%d\n", t, i);
  }
  return NULL;
}

static int threads(void) {
  enum { count = 64 };
  pthread_t all[count];
  pthread_barrier_init(&threads_start, NULL, count);
  for (long t = 0; t < count; ++t)
    pthread_create(&all[t], NULL, both_streams, (void *)t);
  for (int t = 0; t < count; ++t)
    pthread_join(all[t], NULL);
  return 0;
}

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "rawdup2") == 0) {
    fputs("before\n", stderr);
    syscall(SYS_dup2, 5, 2);
    fputs("after\n", stderr);
    write_2("w\n");
    return 0;
  }
  if (strcmp(mode, "vfork") == 0) {
    pid_t child = vfork();
    if (child == 0) {
      dup2(5, 2);
      execl("/nonexistent/program", "program", (char *)NULL);
      perror("exec");
      _exit(127);
    }
    int status;
    waitpid(child, &status, 0);
    fputs("parent\n", stderr);
    return 0;
  }
  if (strcmp(mode, "swap") == 0 && argc > 2)
    return swap(argv[2]);
  if (strcmp(mode, "threads") == 0)
    return threads();
  if (strcmp(mode, "streams") == 0) {
    setvbuf(stdout, NULL, _IONBF, 0);
    fprintf(stderr, "v=%d\n", 42);
    fputs("s\n", stderr);
    fwrite("w\n", 1, 2, stderr);
    fputc('c', stderr);
    putc('p', stderr);
    puts("u");
    return 0;
  }
  if (strcmp(mode, "warnx-full") == 0) {
    setvbuf(stderr, NULL, _IOFBF, 4096);
    warnx("warned");
    probe_raw_write(2, "|", 1);
    exit(0);
  }
  if (strcmp(mode, "prompt-line") == 0) {
    setvbuf(stderr, NULL, _IOLBF, 4096);
    fprintf(stderr, "err\nprompt: ");
    probe_raw_write(2, "|", 1);
    fflush(stderr);
    _exit(0);
  }
  if (strcmp(mode, "own-sgr") == 0) {
    fputs("\033[33m", stderr);
    fputs("warning", stderr);
    fputs("\033[0m", stderr);
    fputs(": plain\n", stderr);
    return 0;
  }
  report("usage: probe_terminal_output MODE [ARG]\n");
  return 2;
}
