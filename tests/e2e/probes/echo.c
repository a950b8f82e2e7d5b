/* Harness self-test probe.
 *
 *   probe_echo TEXT [FD...]
 *
 * Writes TEXT with write() to each FD (default 2), then reports "ok" and a
 * line "tty FD=0|1" per FD. Knobs, from the environment:
 *   ECHO_REPEAT=n   write TEXT n times to each FD
 *   ECHO_THREADS=n  n threads do those writes at once (each all of them),
 *                   and the program exits as soon as they are done
 *   ECHO_STDIN=1    first copy descriptor 0 to descriptor 1 until EOF
 *   ECHO_FDS=1      report the open descriptors: "fds=0,1,2,3"
 *   ECHO_ENV=1      report each environment entry: "env NAME=value"
 *   ECHO_MAPS=1     report "mapped=1" if libvantorel is mapped
 *   ECHO_FORK=ms    fork: the parent exits at once, the child writes after ms
 *   ECHO_SLEEP=s    sleep s seconds before exiting
 *   ECHO_SIGNAL=n   end by raising signal n
 *   ECHO_EXIT=n     exit status n */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "probe.h"

extern char **environ;

static int knob(const char *name) {
  const char *v = getenv(name);
  return v != NULL ? atoi(v) : 0;
}

static void write_all(int fd, const char *s, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, s, len);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      report("write fd %d failed: %s\n", fd, errno_name(errno));
      return;
    }
    s += n;
    len -= (size_t)n;
  }
}

struct writes {
  int argc;
  char **argv;
  int repeat;
  pthread_barrier_t *start;
};

static void *write_text(void *arg) {
  const struct writes *w = arg;
  if (w->start != NULL)
    pthread_barrier_wait(w->start);
  int nfds = w->argc > 2 ? w->argc - 2 : 1;
  size_t len = strlen(w->argv[1]);
  for (int i = 0; i < nfds; ++i) {
    int fd = w->argc > 2 ? atoi(w->argv[2 + i]) : 2;
    for (int r = 0; r < w->repeat; ++r)
      write_all(fd, w->argv[1], len);
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    report("usage: probe_echo TEXT [FD...]\n");
    return 2;
  }

  if (knob("ECHO_STDIN")) {
    char buf[4096];
    ssize_t n, total = 0;
    while ((n = read(0, buf, sizeof buf)) > 0) {
      write_all(1, buf, (size_t)n);
      total += n;
    }
    report("stdin=%zd\n", total);
  }

  int fork_ms = knob("ECHO_FORK");
  if (fork_ms > 0) {
    pid_t pid = fork();
    if (pid < 0) {
      report("fork failed: %s\n", errno_name(errno));
      return 2;
    }
    if (pid > 0)
      return knob("ECHO_EXIT");
    struct timespec ts = {fork_ms / 1000, (fork_ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
  }

  int nfds = argc > 2 ? argc - 2 : 1;
  struct writes w = {argc, argv, knob("ECHO_REPEAT") > 0 ? knob("ECHO_REPEAT") : 1, NULL};
  int threads = knob("ECHO_THREADS");
  if (threads > 0) {
    enum { most_threads = 64 };
    pthread_t ids[most_threads];
    pthread_barrier_t start;
    if (threads > most_threads)
      threads = most_threads;
    pthread_barrier_init(&start, NULL, (unsigned)threads);
    w.start = &start;
    for (int t = 0; t < threads; ++t)
      if (pthread_create(&ids[t], NULL, write_text, &w) != 0) {
        report("pthread_create failed\n");
        return 2;
      }
    for (int t = 0; t < threads; ++t)
      pthread_join(ids[t], NULL);
  } else {
    write_text(&w);
  }
  report("ok\n");
  for (int i = 0; i < nfds; ++i) {
    int fd = argc > 2 ? atoi(argv[2 + i]) : 2;
    report("tty %d=%d\n", fd, isatty(fd));
  }

  if (knob("ECHO_FDS")) {
    char list[4096] = "";
    size_t used = 0;
    for (int fd = 0; fd < 1024; ++fd)
      if (fcntl(fd, F_GETFD) >= 0 && used < sizeof list - 16)
        used += (size_t)snprintf(list + used, sizeof list - used, "%s%d", used ? "," : "", fd);
    report("fds=%s\n", list);
  }
  if (knob("ECHO_ENV"))
    for (char **e = environ; *e != NULL; ++e)
      report("env %s\n", *e);
  if (knob("ECHO_MAPS")) {
    int mapped = 0;
    FILE *maps = fopen("/proc/self/maps", "r");
    char line[4096];
    while (maps != NULL && fgets(line, sizeof line, maps) != NULL)
      if (strstr(line, "/libvantorel.so") != NULL)
        mapped = 1;
    if (maps != NULL)
      fclose(maps);
    report("mapped=%d\n", mapped);
  }

  if (knob("ECHO_SLEEP") > 0)
    sleep((unsigned)knob("ECHO_SLEEP"));
  if (knob("ECHO_SIGNAL") > 0)
    raise(knob("ECHO_SIGNAL"));
  return knob("ECHO_EXIT");
}
