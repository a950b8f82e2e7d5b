/* Diagnostic reporter probe.
 *
 *   probe_reporters SCENARIO [STDERR]
 *
 * perror, warn, warnx, vwarn, vwarnx: one call with errno ENOENT and the
 *   text "ctx" (perror) or "w%d" with 1.
 * err, errx, verr, verrx: one call with eval 3 and "e%d" with 1; an atexit
 *   handler reports "atexit".
 * error_*, once_*, callback_*, cancel_pending, error_threads (4 threads, 50
 *   messages each): error / error_at_line shapes
 *   (see the table in run); each reports "count=N", the rise of
 *   error_message_count, and "errno=NAME" on return or at exit.
 * error_fork_inside: a thread's error() on `stderr` pointed at descriptor 5
 *   (a full pipe, so the thread is held inside the call, writing); meanwhile
 *   the main thread forks, and the child points `stderr` at descriptor 2 and
 *   calls error_at_line(0, 0, "f.c", 1, "m"). Reports "child=STATUS" and
 *   "thread done". Descriptor 5 must not be open when the probe starts.
 *
 * STDERR, when given, is what `stderr` is pointed at before the call:
 * "pipe5" (fdopen(5)) or "fd300" (fdopen(300)), both unbuffered; or
 * "buffered": stderr itself made fully buffered, "a;" written into it
 * before the call and the stream flushed after it (at exit for err);
 * or "orientation": stderr left as it is, and its orientation reported as
 * "fwide=N" after the call. */
#include <err.h>
#include <error.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "probe.h"

static unsigned int count_at_start;

static void report_atexit(void) {
  int e = errno;
  report("atexit\ncount=%u\nerrno=%s\n", error_message_count - count_at_start, errno_name(e));
}

static void (*volatile p_vwarn)(const char *, va_list) = vwarn;
static void (*volatile p_vwarnx)(const char *, va_list) = vwarnx;
static void (*volatile p_verr)(int, const char *, va_list) = verr;
static void (*volatile p_verrx)(int, const char *, va_list) = verrx;

static void via_vwarn(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  p_vwarn(fmt, ap);
  va_end(ap);
}
static void via_vwarnx(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  p_vwarnx(fmt, ap);
  va_end(ap);
}
static void via_verr(int eval, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  p_verr(eval, fmt, ap);
}
static void via_verrx(int eval, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  p_verrx(eval, fmt, ap);
}

/* The callback writes through an interposed stream function. */
static void progname_callback(void) { fputs("CB", stderr); }
/* What the callback sees of the counter. */
static void counting_callback(void) {
  report("cb count=%u\n", error_message_count - count_at_start);
  fputs("CB", stderr);
}
/* Wide output on a stderr without orientation yet makes it wide. */
static void wide_callback(void) { fwprintf(stderr, L"[cb]"); }

/* A thread that calls error() with a cancel pending: the message is out,
 * and the thread is cancelled at its next cancellation point. */
static void *cancelled_thread(void *arg) {
  (void)arg;
  pthread_cancel(pthread_self());
  error(0, 0, "m%d", 1);
  report("after error\n");
  pthread_testcancel();
  report("not cancelled\n");
  return NULL;
}

/* Threads calling error() at once, each 50 times. */
static void *error_thread(void *arg) {
  for (int i = 0; i < 50; ++i)
    error(0, 0, "t%d m%d", (int)(long)arg, i);
  return NULL;
}

/* A thread held inside error(), writing to a full pipe, while the main
 * thread forks: the child's error_at_line prints as the C library's. */
static int inside_tid;
static int thread_done;

static void *blocked_error_thread(void *arg) {
  (void)arg;
  __atomic_store_n(&inside_tid, (int)syscall(SYS_gettid), __ATOMIC_RELEASE);
  error(0, 0, "inside");
  __atomic_store_n(&thread_done, 1, __ATOMIC_RELEASE);
  return NULL;
}

/* Whether thread `tid` is blocked in a write or writev on descriptor 5, as
 * /proc/self/task/TID/syscall shows it. */
static int writing_to_5(int tid) {
  char path[64], text[128] = "";
  snprintf(path, sizeof path, "/proc/self/task/%d/syscall", tid);
  int fd = (int)syscall(SYS_open, path, O_RDONLY);
  if (fd < 0)
    return 0;
  long n = syscall(SYS_read, fd, text, sizeof text - 1);
  syscall(SYS_close, fd);
  long number = -1;
  char argument[32] = "";
  if (n <= 0 || sscanf(text, "%ld %31s", &number, argument) != 2)
    return 0;
  return (number == SYS_write || number == SYS_writev) && strcmp(argument, "0x5") == 0;
}

static int error_fork_inside(void) {
  static char chunk[4096];
  int ends[2];
  if (syscall(SYS_pipe2, ends, O_NONBLOCK) != 0 || syscall(SYS_dup2, ends[0], 40) != 40 ||
      syscall(SYS_dup2, ends[1], 5) != 5)
    return 2;
  if (ends[0] != 5)
    syscall(SYS_close, ends[0]);
  if (ends[1] != 5)
    syscall(SYS_close, ends[1]);
  ends[0] = 40;
  while (syscall(SYS_write, 5, chunk, sizeof chunk) > 0)
    ;
  syscall(SYS_fcntl, 5, F_SETFL, 0);
  FILE *full = fdopen(5, "w");
  if (full == NULL)
    return 2;
  setvbuf(full, NULL, _IONBF, 0);
  stderr = full;
  pthread_t thread;
  if (pthread_create(&thread, NULL, blocked_error_thread, NULL) != 0)
    return 2;
  while (__atomic_load_n(&inside_tid, __ATOMIC_ACQUIRE) == 0 || !writing_to_5(inside_tid))
    sched_yield();
  pid_t child = fork();
  if (child == 0) {
    stderr = fdopen(2, "w");
    setvbuf(stderr, NULL, _IONBF, 0);
    error_at_line(0, 0, "f.c", 1, "m");
    _exit(0);
  }
  int status = -1;
  waitpid(child, &status, 0);
  report("child=%d\n", status);
  while (!__atomic_load_n(&thread_done, __ATOMIC_ACQUIRE))
    if (syscall(SYS_read, ends[0], chunk, sizeof chunk) <= 0)
      sched_yield();
  pthread_join(thread, NULL);
  report("thread done\n");
  return 0;
}

/* Grows the stack by 64 KiB now, so that the calls below need no new
 * stack pages once no address space is left. */
static __attribute__((noinline)) void grow_stack(void) {
  volatile char pad[65536];
  for (size_t i = 0; i < sizeof pad; i += 512)
    pad[i] = 1;
}

static const char file_name[] = "f.c";
/* A status the compiler cannot see: fortified builds declare error() with a
 * constant nonzero status as not returning. */
static volatile int five = 5;

static int run(const char *s) {
  char file_copy[] = "f.c"; /* same text, another address */

  errno = ENOENT;
  if (strcmp(s, "perror") == 0)
    perror("ctx");
  else if (strcmp(s, "warn") == 0)
    warn("w%d", 1);
  else if (strcmp(s, "warnx") == 0)
    warnx("w%d", 1);
  else if (strcmp(s, "vwarn") == 0)
    via_vwarn("w%d", 1);
  else if (strcmp(s, "vwarnx") == 0)
    via_vwarnx("w%d", 1);
  else if (strcmp(s, "err") == 0)
    err(3, "e%d", 1);
  else if (strcmp(s, "errx") == 0)
    errx(3, "e%d", 1);
  else if (strcmp(s, "verr") == 0)
    via_verr(3, "e%d", 1);
  else if (strcmp(s, "verrx") == 0)
    via_verrx(3, "e%d", 1);

  /* Shapes the C library's error() and error_at_line() share. */
  else if (strcmp(s, "error_plain") == 0)
    error(0, 0, "m%d", 1);
  else if (strcmp(s, "error_errnum") == 0)
    error(0, ENOENT, "m%d", 1);
  else if (strcmp(s, "error_at_line") == 0)
    error_at_line(0, 0, file_name, 7, "m%d", 1);
  else if (strcmp(s, "error_at_line_errnum") == 0)
    error_at_line(0, EACCES, file_name, 7, "m%d", 1);
  else if (strcmp(s, "error_at_line_no_file") == 0)
    error_at_line(0, ENOENT, NULL, 7, "m%d", 1);
  else if (strcmp(s, "error_flushes_stdout") == 0) {
    fputs("out;", stdout); /* line buffered, no newline: still in the buffer */
    error(0, 0, "m%d", 1);
  } else if (strcmp(s, "error_status") == 0)
    error(4, 0, "m%d", 1);
  else if (strcmp(s, "error_callback") == 0) {
    error_print_progname = progname_callback;
    error(0, 0, "m%d", 1);
  } else if (strcmp(s, "error_at_line_callback") == 0) {
    error_print_progname = progname_callback;
    error_at_line(0, ENOENT, file_name, 7, "m%d", 1);
  } else if (strcmp(s, "once_same_line") == 0) {
    error_one_per_line = 1;
    error_at_line(0, 0, file_name, 7, "a");
    error_at_line(0, 0, file_name, 7, "b");
    error_at_line(0, 0, file_name, 8, "c");
  }

  /* The repeat rule, the callback and cancellation as the C library has
   * them. */
  else if (strcmp(s, "once_null_file") == 0) {
    error_one_per_line = 1;
    error_at_line(0, 0, NULL, 7, "a");
    error_at_line(0, 0, NULL, 7, "b");
  } else if (strcmp(s, "once_flag_set_later") == 0) {
    error_at_line(0, 0, file_name, 7, "a");
    error_one_per_line = 1;
    error_at_line(0, 0, file_name, 7, "a");
  } else if (strcmp(s, "error_at_line_callback_no_file") == 0) {
    error_print_progname = progname_callback;
    error_at_line(0, 0, NULL, 7, "m%d", 1);
  } else if (strcmp(s, "callback_sees_count") == 0) {
    error_print_progname = counting_callback;
    error(0, 0, "m%d", 1);
  } else if (strcmp(s, "callback_wide") == 0) {
    error_print_progname = wide_callback;
    error(0, 0, "m%d", 1);
  } else if (strcmp(s, "error_threads") == 0) {
    pthread_t threads[4];
    for (long i = 0; i < 4; ++i)
      if (pthread_create(&threads[i], NULL, error_thread, (void *)i) != 0)
        return 2;
    for (int i = 0; i < 4; ++i)
      pthread_join(threads[i], NULL);
    report("callback=%s\n", error_print_progname == NULL ? "none" : "set");
  } else if (strcmp(s, "cancel_pending") == 0) {
    pthread_t thread;
    void *result = NULL;
    if (pthread_create(&thread, NULL, cancelled_thread, NULL) != 0 || pthread_join(thread, &result) != 0) {
      report("thread failed\n");
      return 2;
    }
    report("cancelled=%d\n", result == PTHREAD_CANCELED);
  } else if (strcmp(s, "error_fork_inside") == 0) {
    return error_fork_inside();
  } else if (strcmp(s, "error_wide_unconvertible") == 0) {
    /* The C locale has no é: the wide stream prints '?' for it. */
    fwide(stderr, 1);
    error(0, 0, "a%lsb%lc", L"\u00e9", (wint_t)L'\u00e8');
  } else if (strcmp(s, "error_unconvertible") == 0) {
    error(0, 0, "a%lsb", L"\u00e9");
  } else if (strcmp(s, "error_long_no_memory") == 0) {
    /* No mapping can be had any more; the message is longer than any
     * buffer a formatting library keeps on its stack. */
    static char text[401];
    memset(text, 'x', sizeof text - 1);
    struct rlimit none = {0, RLIM_INFINITY};
    grow_stack();
    if (setrlimit(RLIMIT_AS, &none) != 0)
      return 2;
    error(0, 0, "%s.", text);
  } else if (strcmp(s, "error_at_line_zero") == 0)
    error_at_line(0, 0, file_name, 0, "m%d", 1);
  else if (strcmp(s, "once_same_text") == 0) {
    error_one_per_line = 1;
    error_at_line(0, 0, file_name, 7, "a");
    error_at_line(0, 0, file_copy, 7, "b");
  } else if (strcmp(s, "once_reset_by_error") == 0) {
    error_one_per_line = 1;
    error_at_line(0, 0, file_name, 7, "a");
    error(0, 0, "b");
    error_at_line(0, 0, file_name, 7, "c");
  } else if (strcmp(s, "once_skipped_exit") == 0) {
    error_one_per_line = 1;
    error_at_line(0, 0, file_name, 7, "a");
    error_at_line(five, 0, file_name, 7, "b");
  } else {
    report("unknown scenario %s\n", s);
    return 2;
  }
  int e = errno;
  report("count=%u\nerrno=%s\n", error_message_count - count_at_start, errno_name(e));
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    report("usage: probe_reporters SCENARIO [pipe5|fd300|buffered|orientation]\n");
    return 2;
  }
  const char *stderr_mode = argc > 2 ? argv[2] : "";
  if (strcmp(stderr_mode, "buffered") == 0) {
    setvbuf(stderr, NULL, _IOFBF, BUFSIZ);
    fputs("a;", stderr);
  } else if (argc > 2 && strcmp(stderr_mode, "orientation") != 0) {
    FILE *s = fdopen(strcmp(argv[2], "fd300") == 0 ? 300 : 5, "w");
    if (s == NULL) {
      report("fdopen: %s\n", errno_name(errno));
      return 2;
    }
    setvbuf(s, NULL, _IONBF, 0);
    stderr = s;
  }
  count_at_start = error_message_count;
  atexit(report_atexit);
  int status = run(argv[1]);
  if (strcmp(stderr_mode, "buffered") == 0)
    fflush(stderr);
  else if (strcmp(stderr_mode, "orientation") == 0)
    report("fwide=%d\n", fwide(stderr, 0));
  _exit(status); /* returning scenarios report here, not in the handler */
}
