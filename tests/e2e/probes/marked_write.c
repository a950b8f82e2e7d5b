/* Probe for the marked write as one system call.
 *
 *   probe_marked_write MODE [ARG]
 *
 * line      write(2, "hello\n") once; reports "ret=N errno=E".
 * twice     the same twice.
 * retarget  write(2, "a\n"), dup2(1, 2), write(2, "b\n").
 * short WHAT  a write on descriptor 7, the write end of a pipe of the
 *           probe's own, whose reader (a child) takes 64 KiB, sends the
 *           writer SIGUSR1 (a handler without SA_RESTART), then reads to the
 *           end and copies every byte to descriptor 5. WHAT "text": 1 MiB of
 *           text, so that the signal cuts the text short; "marker": "x" with
 *           a 1 MiB pre marker set by the probe before its first call, so
 *           that the signal cuts the marker short. Reports "ret=N errno=E".
 * clobber   a first call (an empty write on 1) runs the start-up, then every byte of
 *           the initial environment block is overwritten, as programs that
 *           reuse it for their process title do; then write(2, "x").
 * race N    a child writes N lines "o<i>\n" to descriptor 1 while the
 *           probe writes N lines "e<i>\n" to descriptor 2, both with write.
 *           The library's marked write calls writev, which the probe
 *           defines and exports: there it lets the child write its next
 *           line and waits for it, so that every marked write meets a line
 *           of the other process (the child writes the rest at the end). */
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "probe.h"

extern char **environ;

static void on_signal(int sig) { (void)sig; }

static void report_write(ssize_t r) { report("ret=%zd errno=%s\n", r, errno_name(errno)); }

static int short_write(const char *what) {
  const size_t big = 1 << 20;
  char *text = malloc(big);
  if (text == NULL)
    return 2;
  for (size_t i = 0; i < big; ++i)
    text[i] = (char)('a' + i % 26);
  if (strcmp(what, "marker") == 0) {
    char *pre = malloc(big + 1);
    if (pre == NULL)
      return 2;
    for (size_t i = 0; i < big; ++i)
      pre[i] = (char)('A' + i % 26);
    pre[big] = '\0';
    setenv("VANTOREL_PRE", pre, 1);
  }
  int ends[2];
  if (syscall(SYS_pipe2, ends, 0) != 0 || syscall(SYS_dup2, ends[1], 7) != 7) {
    report("pipe failed\n");
    return 2;
  }
  syscall(SYS_close, ends[1]);
  pid_t writer = getpid();
  pid_t child = fork();
  if (child == 0) {
    syscall(SYS_close, 7);
    static char chunk[65536];
    size_t got = 0;
    int signalled = 0;
    for (;;) {
      long n = syscall(SYS_read, ends[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      probe_raw_write(5, chunk, (size_t)n);
      got += (size_t)n;
      if (!signalled && got >= 65536) {
        signalled = 1;
        kill(writer, SIGUSR1);
      }
    }
    _exit(0);
  }
  syscall(SYS_close, ends[0]);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigaction(SIGUSR1, &action, NULL);
  errno = EDOM;
  ssize_t r = strcmp(what, "marker") == 0 ? write(7, "x", 1) : write(7, text, big);
  report_write(r);
  syscall(SYS_close, 7);
  waitpid(child, NULL, 0);
  return 0;
}

/* race: the probe's end of the two pipes to the child, -1 elsewhere. */
static int turn_to_child = -1, turn_done = -1;

ssize_t writev(int fd, const struct iovec *iov, int count) {
  char token = 't';
  if (turn_to_child >= 0 && syscall(SYS_write, turn_to_child, &token, 1) == 1)
    (void)syscall(SYS_read, turn_done, &token, 1);
  return syscall(SYS_writev, fd, iov, count);
}

static int race(int lines) {
  int turn[2], done[2];
  if (pipe(turn) != 0 || pipe(done) != 0)
    return 2;
  pid_t child = fork();
  if (child < 0)
    return 2;
  char line[32];
  if (child == 0) {
    syscall(SYS_close, turn[1]);
    syscall(SYS_close, done[0]);
    int i = 0;
    for (char token; i < lines && syscall(SYS_read, turn[0], &token, 1) == 1; ++i) {
      (void)!write(1, line, (size_t)snprintf(line, sizeof line, "o%d\n", i));
      (void)syscall(SYS_write, done[1], &token, 1);
    }
    for (; i < lines; ++i)
      (void)!write(1, line, (size_t)snprintf(line, sizeof line, "o%d\n", i));
    _exit(0);
  }
  syscall(SYS_close, turn[0]);
  syscall(SYS_close, done[1]);
  turn_to_child = turn[1];
  turn_done = done[0];
  for (int i = 0; i < lines; ++i)
    (void)!write(2, line, (size_t)snprintf(line, sizeof line, "e%d\n", i));
  turn_to_child = -1;
  syscall(SYS_close, turn[1]);
  int status;
  waitpid(child, &status, 0);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    report("usage: probe_marked_write MODE [ARG]\n");
    return 2;
  }
  const char *mode = argv[1];
  errno = EDOM;
  if (strcmp(mode, "line") == 0) {
    report_write(write(2, "hello\n", 6));
  } else if (strcmp(mode, "twice") == 0) {
    report_write(write(2, "hello\n", 6));
    report_write(write(2, "hello\n", 6));
  } else if (strcmp(mode, "retarget") == 0) {
    report_write(write(2, "a\n", 2));
    dup2(1, 2);
    report_write(write(2, "b\n", 2));
  } else if (strcmp(mode, "short") == 0 && argc > 2) {
    return short_write(argv[2]);
  } else if (strcmp(mode, "clobber") == 0) {
    (void)!write(1, "", 0);
    for (char **env = environ; *env != NULL; ++env)
      memset(*env, 'Z', strlen(*env));
    errno = EDOM;
    report_write(write(2, "x", 1));
  } else if (strcmp(mode, "race") == 0 && argc > 2) {
    return race(atoi(argv[2]));
  } else {
    report("unknown mode %s\n", mode);
    return 2;
  }
  return 0;
}
