/* Probe for descriptor and exec steps: exec in a forked child of a
 * threaded program, very large environments, small thread stacks,
 * close-on-exec descriptors, close_range and closefrom, long descriptor
 * lists and long executable paths.
 *
 *   probe_descriptor_steps STEP...
 *
 * Steps, run in order (numbers in decimal; "~0" is UINT_MAX):
 *   report-to FD       later reports go to FD instead of the report descriptor
 *   write FD TEXT      write(FD, TEXT); "" runs the library's start-up only
 *   show FD            write(FD, "<FD>"): marked on a terminal when FD is tracked
 *   place FROM TO      raw dup2 system call: the library does not see it
 *   rawclose FD        raw close system call
 *   null FD            /dev/null opened onto FD (raw dup2 when it lands elsewhere)
 *   fill               /dev/null opened on each of 3 and 4 that is not open
 *   dup2 A B / dup3-cloexec A B    dup2(A, B) / dup3(A, B, O_CLOEXEC)
 *   cloexec FD         fcntl(FD, F_SETFD, FD_CLOEXEC)
 *   open-cloexec       open("/dev/null", O_RDONLY | O_CLOEXEC); "open=FD"
 *   close_range FIRST LAST FLAGS   FLAGS: 0, cloexec, unshare or bad;
 *                      "close_range(FIRST,LAST,FLAGS)=R ERRNO" (errno EDOM before)
 *   closefrom FD       closefrom(FD); "closefrom(FD) ERRNO"
 *   freopen PATH MODE  freopen(PATH, MODE, stderr), PATH "-" for a null path;
 *                      "freopen=ok ERRNO" or "freopen=null ERRNO"
 *   fcloseall          fcloseall(); "fcloseall=R"
 *   nofile N           setrlimit(RLIMIT_NOFILE) with N as the soft limit
 *   no-close_range     a seccomp filter makes every later close_range system
 *                      call fail with ENOSYS, as old kernels and some
 *                      container profiles do
 *   data PATH TEXT     opens PATH (created, truncated), "data fd=N", writes
 *                      TEXT with write(), "data write=N", closes it
 *   var NAME           "NAME=value" or "NAME unset"
 *   var-hash NAME      "NAME len=L fnv=H" (64-bit FNV-1a of the value)
 *   envcount           "envcount=N", the number of environment entries
 *   exe                "exe len=N", the length of /proc/self/exe's target
 *   setlist N          setenv VANTOREL_FDS to "2," and N distinct descriptors
 *                      256 + 2 * (k * 7919 % N), k = 0..N-1, then the first
 *                      N / 10 of them once more
 *   exec FUNC STEP...  FUNC (execve, execv, execvp, execl, execlp, execle,
 *                      execvpe, fexecve, execveat) runs this probe again with the remaining
 *                      steps (at most 8 for the list forms); the forms that
 *                      search PATH get the bare file name; execve, execle and
 *                      execvpe pass environ. Ends the steps; on return reports
 *                      "exec=R ERRNO" and exits 1
 *   run PATH ARG...    execv(PATH, {PATH, ARG...}) with the remaining steps as
 *                      arguments; on return "run=R ERRNO", exit 1
 *   forkexec FUNC COUNT    with a second thread looping setenv and unsetenv,
 *                      forks COUNT children one after the other that each
 *                      call FUNC (execv, execvp, execl or execlp) on
 *                      /bin/true ("true" for the PATH forms); a child not
 *                      done within 3 s is killed and counted as hung (the
 *                      run stops at 3 hung). "forkexec FUNC runs=N hung=H
 *                      failed=F" (failed: did not exit with 0)
 *   bigenv COUNT [aslimit]  execve("/bin/true") with COUNT environment
 *                      entries; with aslimit, RLIMIT_AS first leaves only
 *                      8 MiB above the current size. "execve=R ERRNO"
 *   thread-execve COUNT    a thread with a PTHREAD_STACK_MIN stack forks a
 *                      child that calls execve of this probe with COUNT
 *                      entries V0=x... and the steps "envcount var V<COUNT-1>";
 *                      "thread-execve status=S" (exit status, 128+signal) */
#include <fcntl.h>
#include <limits.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "exec_call.h"
#include "probe.h"

extern char **environ;

static int report_to = PROBE_REPORT_FD;

/* report() on the descriptor chosen by report-to. */
static __attribute__((format(printf, 1, 2))) void say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  probe_vreport(report_to, fmt, ap);
  va_end(ap);
}

static unsigned long number(const char *text) {
  if (strcmp(text, "~0") == 0)
    return UINT_MAX;
  return strtoul(text, NULL, 10);
}

static int is_open(int fd) { return syscall(SYS_fcntl, fd, F_GETFD) >= 0; }

static void raw_dup2(int from, int to) {
  if (syscall(SYS_dup2, from, to) != to)
    say("place %d %d failed: %s\n", from, to, errno_name(errno));
}

static void null_onto(int fd) {
  int got = open("/dev/null", O_RDWR);
  if (got < 0) {
    say("open /dev/null failed: %s\n", errno_name(errno));
    return;
  }
  if (got != fd) {
    raw_dup2(got, fd);
    syscall(SYS_close, got);
  }
}

static void show(int fd) {
  char tag[24];
  int n = snprintf(tag, sizeof tag, "<%d>", fd);
  if (write(fd, tag, (size_t)n) != n)
    say("show %d failed: %s\n", fd, errno_name(errno));
}

static uint64_t fnv1a(const char *s) {
  uint64_t h = 14695981039346656037ULL;
  for (; *s != '\0'; ++s) {
    h ^= (unsigned char)*s;
    h *= 1099511628211ULL;
  }
  return h;
}

/* Appends "<fd>," at p; returns the end. */
static char *append_fd(char *p, int fd) {
  char digits[16];
  int n = 0;
  do
    digits[n++] = (char)('0' + fd % 10);
  while ((fd /= 10) > 0);
  while (n > 0)
    *p++ = digits[--n];
  *p++ = ',';
  return p;
}

static void set_list(int n) {
  char *text = malloc((size_t)n * 2 * 8 + 16);
  char *p = text;
  p = append_fd(p, 2);
  for (int k = 0; k < n; ++k)
    p = append_fd(p, 256 + 2 * (int)((long)k * 7919 % n));
  for (int k = 0; k < n / 10; ++k)
    p = append_fd(p, 256 + 2 * (int)((long)k * 7919 % n));
  *p = '\0';
  setenv("VANTOREL_FDS", text, 1);
  free(text);
}

/* Runs `self` again through `func` with the steps args[0..count-1]. */
static void exec_self(const char *self, const char *func, char **args, int count) {
  const char *slash = strrchr(self, '/');
  const char *bare = slash != NULL ? slash + 1 : self;
  char *argv[64];
  if (count > 62) {
    say("too many steps after exec\n");
    _exit(2);
  }
  if ((strncmp(func, "execl", 5) == 0) && count > 8) {
    say("too many steps for %s\n", func);
    _exit(2);
  }
  int searches = strcmp(func, "execvp") == 0 || strcmp(func, "execlp") == 0 || strcmp(func, "execvpe") == 0;
  const char *target = searches ? bare : self;
  argv[0] = (char *)target;
  for (int k = 0; k < count; ++k)
    argv[k + 1] = args[k];
  argv[count + 1] = NULL;
  int known;
  errno = 0;
  int r = exec_call(func, target, argv, args, count, environ, &known);
  if (!known) {
    say("bad function %s\n", func);
    _exit(2);
  }
  say("exec=%d %s\n", r, errno_name(errno));
  _exit(1);
}

/* ---- no-close_range ---- */

/* The probe's own ABI: SYS_close_range below is its number there. */
#if defined(__x86_64__)
#define PROBE_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define PROBE_AUDIT_ARCH AUDIT_ARCH_I386
#endif

static void refuse_close_range(void) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PROBE_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    say("seccomp failed: %s\n", errno_name(errno));
}

/* ---- forkexec ---- */

static volatile int churn_stop;

/* Takes the C library's environment lock again and again, without ever
 * growing the environment vector: the variable exists, the other does not. */
static void *churn(void *arg) {
  (void)arg;
  for (unsigned i = 0; !churn_stop; ++i) {
    setenv("PROBE_CHURN", (i & 1) != 0 ? "a" : "b", 1);
    unsetenv("PROBE_CHURN_ABSENT");
  }
  return NULL;
}

static void exec_true(const char *func) {
  char *argv[] = {"true", NULL};
  if (strcmp(func, "execv") == 0)
    execv("/bin/true", argv);
  else if (strcmp(func, "execvp") == 0)
    execvp("true", argv);
  else if (strcmp(func, "execl") == 0)
    execl("/bin/true", "true", (char *)NULL);
  else if (strcmp(func, "execlp") == 0)
    execlp("true", "true", (char *)NULL);
  _exit(127);
}

static void fork_exec(const char *func, int count) {
  setenv("PROBE_CHURN", "a", 1);
  pthread_t thread;
  if (pthread_create(&thread, NULL, churn, NULL) != 0) {
    say("pthread_create failed\n");
    return;
  }
  int runs = 0, hung = 0, failed = 0;
  for (; runs < count && hung < 3; ++runs) {
    pid_t pid = fork();
    if (pid < 0) {
      say("fork failed: %s\n", errno_name(errno));
      break;
    }
    if (pid == 0)
      exec_true(func);
    int status = 0;
    pid_t w = 0;
    for (int waited_us = 0; waited_us < 3000000 && (w = waitpid(pid, &status, WNOHANG)) == 0; waited_us += 200) {
      struct timespec pause = {0, 200000};
      nanosleep(&pause, NULL);
    }
    if (w == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ++hung;
    } else if (w != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  churn_stop = 1;
  pthread_join(thread, NULL);
  say("forkexec %s runs=%d hung=%d failed=%d\n", func, runs, hung, failed);
}

/* ---- bigenv ---- */

static void big_environment(long count, int limit_address_space) {
  char **envp = malloc(((size_t)count + 1) * sizeof *envp);
  if (envp == NULL) {
    say("malloc failed\n");
    return;
  }
  for (long k = 0; k < count; ++k)
    envp[k] = "V=1";
  envp[count] = NULL;
  if (limit_address_space) {
    long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm == NULL || fscanf(statm, "%ld", &pages) != 1) {
      say("statm unreadable\n");
      return;
    }
    fclose(statm);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = (rlim_t)pages * 4096 + 8 * 1024 * 1024;
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
      say("setrlimit failed: %s\n", errno_name(errno));
      return;
    }
  }
  char *argv[] = {"true", NULL};
  errno = 0;
  int r = execve("/bin/true", argv, envp);
  say("execve=%d %s\n", r, errno_name(errno));
}

/* ---- thread-execve ---- */

struct thread_exec {
  const char *self;
  char **envp;
  char *last_name;
  int status;
};

static void *thread_exec_body(void *arg) {
  struct thread_exec *t = arg;
  pid_t pid = fork();
  if (pid == 0) {
    char *argv[] = {(char *)t->self, "envcount", "var", t->last_name, NULL};
    execve(t->self, argv, t->envp);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid)
    t->status = -1;
  else
    t->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return NULL;
}

static void thread_execve(const char *self, int count) {
  struct thread_exec t = {self, calloc((size_t)count + 1, sizeof(char *)), NULL, -1};
  for (int k = 0; k < count; ++k) {
    char entry[32];
    snprintf(entry, sizeof entry, "V%d=x", k);
    t.envp[k] = strdup(entry);
  }
  char name[32];
  snprintf(name, sizeof name, "V%d", count - 1);
  t.last_name = name;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN) != 0) {
    say("pthread_attr_setstacksize failed\n");
    return;
  }
  pthread_t thread;
  if (pthread_create(&thread, &attr, thread_exec_body, &t) != 0) {
    say("pthread_create failed\n");
    return;
  }
  pthread_join(thread, NULL);
  say("thread-execve status=%d\n", t.status);
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *step = argv[i];
    int left = argc - i - 1; /* arguments after the step's name */
#define ARG(k) argv[i + (k)]
    if (strcmp(step, "report-to") == 0 && left >= 1) {
      report_to = atoi(ARG(1));
      i += 1;
    } else if (strcmp(step, "write") == 0 && left >= 2) {
      size_t n = strlen(ARG(2));
      if (write(atoi(ARG(1)), ARG(2), n) != (ssize_t)n)
        say("write failed: %s\n", errno_name(errno));
      i += 2;
    } else if (strcmp(step, "show") == 0 && left >= 1) {
      show(atoi(ARG(1)));
      i += 1;
    } else if (strcmp(step, "place") == 0 && left >= 2) {
      raw_dup2(atoi(ARG(1)), atoi(ARG(2)));
      i += 2;
    } else if (strcmp(step, "rawclose") == 0 && left >= 1) {
      syscall(SYS_close, atoi(ARG(1)));
      i += 1;
    } else if (strcmp(step, "null") == 0 && left >= 1) {
      null_onto(atoi(ARG(1)));
      i += 1;
    } else if (strcmp(step, "fill") == 0) {
      for (int fd = 3; fd <= 4; ++fd)
        if (!is_open(fd))
          null_onto(fd);
    } else if (strcmp(step, "dup2") == 0 && left >= 2) {
      if (dup2(atoi(ARG(1)), atoi(ARG(2))) < 0)
        say("dup2 failed: %s\n", errno_name(errno));
      i += 2;
    } else if (strcmp(step, "dup3-cloexec") == 0 && left >= 2) {
      if (dup3(atoi(ARG(1)), atoi(ARG(2)), O_CLOEXEC) < 0)
        say("dup3 failed: %s\n", errno_name(errno));
      i += 2;
    } else if (strcmp(step, "cloexec") == 0 && left >= 1) {
      if (fcntl(atoi(ARG(1)), F_SETFD, FD_CLOEXEC) != 0)
        say("cloexec failed: %s\n", errno_name(errno));
      i += 1;
    } else if (strcmp(step, "open-cloexec") == 0) {
      say("open=%d\n", open("/dev/null", O_RDONLY | O_CLOEXEC));
    } else if (strcmp(step, "close_range") == 0 && left >= 3) {
      const char *f = ARG(3);
      int flags = strcmp(f, "cloexec") == 0   ? CLOSE_RANGE_CLOEXEC
                  : strcmp(f, "unshare") == 0 ? CLOSE_RANGE_UNSHARE
                  : strcmp(f, "bad") == 0     ? 1
                                              : 0;
      errno = EDOM;
      int r = close_range((unsigned)number(ARG(1)), (unsigned)number(ARG(2)), flags);
      say("close_range(%s,%s,%s)=%d %s\n", ARG(1), ARG(2), f, r, errno_name(errno));
      i += 3;
    } else if (strcmp(step, "closefrom") == 0 && left >= 1) {
      errno = EDOM;
      closefrom(atoi(ARG(1)));
      say("closefrom(%s) %s\n", ARG(1), errno_name(errno));
      i += 1;
    } else if (strcmp(step, "freopen") == 0 && left >= 2) {
      errno = EDOM;
      FILE *f = freopen(strcmp(ARG(1), "-") == 0 ? NULL : ARG(1), ARG(2), stderr);
      say("freopen=%s %s\n", f != NULL ? "ok" : "null", errno_name(errno));
      i += 2;
    } else if (strcmp(step, "fcloseall") == 0) {
      say("fcloseall=%d\n", fcloseall());
    } else if (strcmp(step, "nofile") == 0 && left >= 1) {
      struct rlimit limit;
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = (rlim_t)atol(ARG(1));
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        say("setrlimit failed: %s\n", errno_name(errno));
      i += 1;
    } else if (strcmp(step, "no-close_range") == 0) {
      refuse_close_range();
    } else if (strcmp(step, "data") == 0 && left >= 2) {
      int fd = open(ARG(1), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      say("data fd=%d\n", fd);
      if (fd >= 0) {
        say("data write=%zd\n", write(fd, ARG(2), strlen(ARG(2))));
        syscall(SYS_close, fd);
      }
      i += 2;
    } else if (strcmp(step, "var") == 0 && left >= 1) {
      const char *value = getenv(ARG(1));
      if (value != NULL)
        say("%s=%s\n", ARG(1), value);
      else
        say("%s unset\n", ARG(1));
      i += 1;
    } else if (strcmp(step, "var-hash") == 0 && left >= 1) {
      const char *value = getenv(ARG(1));
      if (value != NULL)
        say("%s len=%zu fnv=%016llx\n", ARG(1), strlen(value), (unsigned long long)fnv1a(value));
      else
        say("%s unset\n", ARG(1));
      i += 1;
    } else if (strcmp(step, "envcount") == 0) {
      int n = 0;
      for (char **e = environ; *e != NULL; ++e)
        ++n;
      say("envcount=%d\n", n);
    } else if (strcmp(step, "exe") == 0) {
      char path[PATH_MAX];
      ssize_t n = readlink("/proc/self/exe", path, sizeof path);
      say("exe len=%zd\n", n);
    } else if (strcmp(step, "setlist") == 0 && left >= 1) {
      set_list(atoi(ARG(1)));
      i += 1;
    } else if (strcmp(step, "exec") == 0 && left >= 1) {
      exec_self(argv[0], ARG(1), argv + i + 2, left - 1);
    } else if (strcmp(step, "run") == 0 && left >= 1) {
      errno = 0;
      int r = execv(ARG(1), argv + i + 1);
      say("run=%d %s\n", r, errno_name(errno));
      return 1;
    } else if (strcmp(step, "forkexec") == 0 && left >= 2) {
      fork_exec(ARG(1), atoi(ARG(2)));
      i += 2;
    } else if (strcmp(step, "bigenv") == 0 && left >= 1) {
      int limit = left >= 2 && strcmp(ARG(2), "aslimit") == 0;
      big_environment(atol(ARG(1)), limit);
      i += 1 + limit;
    } else if (strcmp(step, "thread-execve") == 0 && left >= 1) {
      thread_execve(argv[0], atoi(ARG(1)));
      i += 1;
    } else {
      say("bad step %s\n", step);
      return 2;
    }
#undef ARG
  }
  return 0;
}
