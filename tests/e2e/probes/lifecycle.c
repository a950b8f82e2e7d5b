/* Probe for the descriptor lifecycle interposers (dup, dup2, dup3, fcntl,
 * fcntl64, close, fclose).
 *
 *   probe_lifecycle SCENARIO [ARG]
 *
 * A scenario is a short sequence of steps. Each call under test is reported
 * as "LABEL=RESULT ERRNO" with errno set to EDOM before the call, so a
 * successful call shows EDOM. show(fd) writes "<fd>" to fd with write(): on
 * a terminal its bytes come out marked exactly when fd is tracked.
 *
 * place(from, to) duplicates with the raw dup2 system call, which the
 * library never sees: it puts a terminal on a descriptor number without
 * changing that number's tracking, so a later show() tells whether an
 * earlier step untracked it. forget(fd) closes with the raw close system
 * call: fd stays tracked while it is closed.
 *
 * Scenarios that take ARG choose the fcntl entry point: "plain" is the
 * direct call as the headers spell it (fcntl64 under -D_FILE_OFFSET_BITS=64),
 * "fcntl" and "fcntl64" call that exported symbol through a volatile pointer.
 * The "first" scenario takes the name of the probe's first call (see
 * first_call). */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "probe.h"

extern int fcntl_symbol(int fd, int cmd, ...) __asm__("fcntl");
extern int fcntl64_symbol(int fd, int cmd, ...) __asm__("fcntl64");

static int (*volatile fcntl_entry)(int, int, ...);

#define FCNTL(...) (fcntl_entry != NULL ? fcntl_entry(__VA_ARGS__) : fcntl(__VA_ARGS__))

static long call_result;

/* Runs `expr` with errno at EDOM and reports its result and errno. */
#define CALL(label, expr)                                                    \
  do {                                                                       \
    errno = EDOM;                                                            \
    call_result = (long)(expr);                                              \
    report("%s=%ld %s\n", label, call_result, errno_name(errno));            \
  } while (0)

static void show(int fd) {
  char tag[16];
  int n = snprintf(tag, sizeof tag, "<%d>", fd);
  int saved = errno;
  if (write(fd, tag, (size_t)n) != n)
    report("show(%d) failed: %s\n", fd, errno_name(errno));
  errno = saved;
}

static void place(int from, int to) {
  if (syscall(SYS_dup2, from, to) != to)
    report("place(%d, %d) failed: %s\n", from, to, errno_name(errno));
}

static void forget(int fd) {
  if (syscall(SYS_close, fd) != 0)
    report("forget(%d) failed: %s\n", fd, errno_name(errno));
}

/* Path of the pty that descriptor 4 is on. */
static const char *tty_path(void) {
  static char path[256];
  if (path[0] == '\0' && ttyname_r(4, path, sizeof path) != 0)
    report("ttyname_r(4) failed\n");
  return path;
}

static void fcntl_dupfd(void) {
  CALL("F_DUPFD(2,10)", FCNTL(2, F_DUPFD, 10));
  show((int)call_result);
  CALL("F_DUPFD(4,10)", FCNTL(4, F_DUPFD, 10));
  show((int)call_result);
  CALL("F_DUPFD_CLOEXEC(2,20)", FCNTL(2, F_DUPFD_CLOEXEC, 20));
  show((int)call_result);
  CALL("F_DUPFD(-1,10)", FCNTL(-1, F_DUPFD, 10));
  CALL("F_DUPFD(2,-1)", FCNTL(2, F_DUPFD, -1));
  show(2);
}

/* Descriptors 12 and 13 are tracked from the environment, then closed
 * behind the library's back. */
static void fcntl_dupfd_onto_tracked(void) {
  forget(12);
  forget(13);
  CALL("F_DUPFD(4,12)", FCNTL(4, F_DUPFD, 12));
  show((int)call_result);
  CALL("F_DUPFD_CLOEXEC(4,13)", FCNTL(4, F_DUPFD_CLOEXEC, 13));
  show((int)call_result);
}

/* Commands that are only forwarded: integer and pointer arguments must
 * arrive, and lock records come back, intact. */
static void fcntl_args(void) {
  CALL("F_GETFD(2)", FCNTL(2, F_GETFD));
  CALL("F_SETFD(2,FD_CLOEXEC)", FCNTL(2, F_SETFD, FD_CLOEXEC));
  CALL("F_GETFD(2)", FCNTL(2, F_GETFD));

  /* In the working directory (the test's build directory), removed at once. */
  char name[] = "vantorel-lifecycle-XXXXXX";
  int t = mkstemp(name);
  if (t < 0) {
    report("mkstemp failed: %s\n", errno_name(errno));
    return;
  }
  unlink(name);
  CALL("F_GETFL(t)&ACCMODE", FCNTL(t, F_GETFL) & O_ACCMODE);
  CALL("F_SETFL(t,APPEND|NONBLOCK)", FCNTL(t, F_SETFL, O_APPEND | O_NONBLOCK));
  CALL("F_GETFL(t)&(APPEND|NONBLOCK)", FCNTL(t, F_GETFL) & (O_APPEND | O_NONBLOCK));

  struct flock lock = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 3, .l_len = 10};
  CALL("F_SETLK(t,WR 3+10)", FCNTL(t, F_SETLK, &lock));
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    /* Another process sees the parent's lock through F_GETLK. */
    struct flock probe = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0};
    CALL("child F_GETLK(t)", FCNTL(t, F_GETLK, &probe));
    report("child lock type=%s start=%ld len=%ld pid=%s\n",
           probe.l_type == F_WRLCK ? "WR" : probe.l_type == F_UNLCK ? "UN" : "?", (long)probe.l_start,
           (long)probe.l_len, probe.l_pid == parent ? "parent" : "other");
    struct flock clash = {.l_type = F_RDLCK, .l_whence = SEEK_SET, .l_start = 5, .l_len = 1};
    CALL("child F_SETLK(t,RD 5+1)", FCNTL(t, F_SETLK, &clash));
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  CALL("F_GETLK after child", FCNTL(t, F_GETLK, &lock));
  report("own lock type=%s\n", lock.l_type == F_UNLCK ? "UN" : "?");

  CALL("cmd 9999", FCNTL(2, 9999, 0));
  CALL("F_GETFD(-1)", FCNTL(-1, F_GETFD));
  show(2);
}

/* The probe's first call into the library, then a change of VANTOREL_FDS:
 * if that first call ran the start-up the change comes too late, otherwise
 * the write of show(2) runs the start-up and sees it. */
static int first_call(const char *name) {
  char buf[16];
  FILE *fp;
  if (strcmp(name, "close(-1)") == 0)
    CALL(name, close(-1));
  else if (strcmp(name, "close(9)") == 0)
    CALL(name, close(9));
  else if (strcmp(name, "dup(-1)") == 0)
    CALL(name, dup(-1));
  else if (strcmp(name, "dup(2)") == 0)
    CALL(name, dup(2));
  else if (strcmp(name, "dup2(9,5)") == 0)
    CALL(name, dup2(9, 5));
  else if (strcmp(name, "dup2(2,5)") == 0)
    CALL(name, dup2(2, 5));
  else if (strcmp(name, "dup3(9,5,0)") == 0)
    CALL(name, dup3(9, 5, 0));
  else if (strcmp(name, "F_DUPFD(9,10)") == 0)
    CALL(name, fcntl(9, F_DUPFD, 10));
  else if (strcmp(name, "F_DUPFD(2,10)") == 0)
    CALL(name, fcntl(2, F_DUPFD, 10));
  else if (strcmp(name, "F_GETFD(2)") == 0)
    CALL(name, fcntl(2, F_GETFD));
  else if (strcmp(name, "F_DUPFD_CLOEXEC(2,10)") == 0)
    CALL(name, fcntl(2, F_DUPFD_CLOEXEC, 10));
  else if (strcmp(name, "fclose(memory)") == 0 && (fp = fmemopen(buf, sizeof buf, "w")) != NULL)
    CALL(name, fclose(fp));
  else if (strcmp(name, "fclose(file)") == 0 && (fp = fopen("/dev/null", "w")) != NULL)
    CALL(name, fclose(fp));
  else
    return 0;
  setenv("VANTOREL_FDS", "2,", 1);
  show(2);
  return 1;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    report("usage: probe_lifecycle SCENARIO [ARG]\n");
    return 2;
  }
  const char *s = argv[1];
  const char *arg = argc > 2 ? argv[2] : "plain";
  if (strcmp(arg, "fcntl") == 0)
    fcntl_entry = fcntl_symbol;
  else if (strcmp(arg, "fcntl64") == 0)
    fcntl_entry = fcntl64_symbol;

  if (strcmp(s, "dup2") == 0) {
    CALL("dup2(2,5)", dup2(2, 5));
    show((int)call_result);
    show(2);
  } else if (strcmp(s, "dup") == 0) {
    CALL("dup(2)", dup(2));
    show((int)call_result);
  } else if (strcmp(s, "dup_untracked") == 0) {
    forget(5);
    CALL("dup(4)", dup(4));
    show((int)call_result);
  } else if (strcmp(s, "place5") == 0) {
    forget(5);
    place(4, 5);
    show(5);
  } else if (strcmp(s, "dup2_self") == 0) {
    CALL("dup2(2,2)", dup2(2, 2));
    show(2);
  } else if (strcmp(s, "dup2_untracked") == 0) {
    show(2);
    CALL("dup2(4,2)", dup2(4, 2));
    show(2);
    show(4);
  } else if (strcmp(s, "dup2_bad") == 0) {
    CALL("dup2(-1,2)", dup2(-1, 2));
    CALL("dup2(9,2)", dup2(9, 2));
    CALL("dup2(2,-1)", dup2(2, -1));
    show(2);
  } else if (strcmp(s, "dup3") == 0) {
    CALL("dup3(2,7,O_CLOEXEC)", dup3(2, 7, O_CLOEXEC));
    show((int)call_result);
    CALL("dup3(4,8,0)", dup3(4, 8, 0));
    show((int)call_result);
    CALL("dup3(2,2,0)", dup3(2, 2, 0));
    CALL("dup3(2,9,-1)", dup3(2, 9, -1));
    show(2);
  } else if (strcmp(s, "fd300") == 0) {
    CALL("dup2(2,300)", dup2(2, 300));
    show(300);
    CALL("close(300)", close(300));
    place(4, 300);
    show(300);
  } else if (strcmp(s, "fd300_twice") == 0) {
    CALL("dup2(2,300)", dup2(2, 300));
    CALL("dup2(2,300)", dup2(2, 300));
    CALL("close(300)", close(300));
    place(4, 300);
    show(300);
  } else if (strcmp(s, "fd300_middle") == 0) {
    CALL("dup2(2,300)", dup2(2, 300));
    CALL("dup2(2,301)", dup2(2, 301));
    CALL("dup2(2,302)", dup2(2, 302));
    CALL("close(301)", close(301));
    place(4, 301);
    show(300);
    show(301);
    show(302);
  } else if (strcmp(s, "fd300_open") == 0) {
    show(300);
    CALL("close(300)", close(300));
    place(4, 300);
    show(300);
  } else if (strcmp(s, "fcntl_dupfd") == 0) {
    fcntl_dupfd();
  } else if (strcmp(s, "fcntl_dupfd_onto_tracked") == 0) {
    fcntl_dupfd_onto_tracked();
  } else if (strcmp(s, "fcntl_args") == 0) {
    fcntl_args();
  } else if (strcmp(s, "close_twice") == 0) {
    CALL("close(2)", close(2));
    CALL("close(2)", close(2));
    place(4, 2);
    show(2);
  } else if (strcmp(s, "close_failing") == 0) {
    forget(5);
    CALL("close(5)", close(5));
    place(4, 5);
    show(5);
  } else if (strcmp(s, "close_reopen") == 0) {
    show(2);
    CALL("close(2)", close(2));
    CALL("open(tty)", open(tty_path(), O_WRONLY | O_NOCTTY));
    show(2);
  } else if (strcmp(s, "fclose_stderr") == 0) {
    show(2);
    CALL("fclose(stderr)", fclose(stderr));
    CALL("open(tty)", open(tty_path(), O_WRONLY | O_NOCTTY));
    show(2);
  } else if (strcmp(s, "close_first") == 0) {
    CALL("close(2)", close(2));
    setenv("VANTOREL_FDS", "", 1);
    show(5);
    place(4, 2);
    show(2);
  } else if (strcmp(s, "first") == 0) {
    if (!first_call(arg)) {
      report("unknown first call %s\n", arg);
      return 2;
    }
  } else {
    report("unknown scenario %s\n", s);
    return 2;
  }
  return 0;
}
