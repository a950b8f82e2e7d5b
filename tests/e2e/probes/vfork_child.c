/* Probe for exec in a vforked child, which shares its parent's memory until
 * the exec.
 *
 *   probe_vfork_child STEP...
 *
 * Steps, run in order:
 *   setenv NAME VALUE  setenv(NAME, VALUE, 1)
 *   show FD            write(FD, "<FD>"): marked on a terminal when FD is tracked
 *   dup2 OLD NEW       dup2(OLD, NEW)
 *   pid                "pid=P", this process's id
 *   rare               psignal, and a posix_spawn of /bin/true waited for:
 *                      functions whose next definitions are read at their
 *                      first call
 *   streams            one call of each of fputs, fprintf, putc, puts and
 *                      perror to stderr, printf and putchar to stdout,
 *                      fcntl(F_DUPFD) and close of the copy
 *   vfork-exec FUNC TARGET ARG...   vfork(); the child calls FUNC
 *                      (exec_call.h) with TARGET and {TARGET, ARG..., NULL}
 *                      and environ, and _exit(127) when it returns; the
 *                      parent waits: "vfork-exec status=S". Ends the steps
 *                      list's use of the remaining words: ARG... run to the
 *                      end, except that a word "--" ends them and the steps
 *                      go on after it
 *   fork-exec FUNC TARGET ARG...   the same with fork()
 *   vfork-redirect FUNC TARGET ARG...   the same, and the child first
 *                      does what Python's subprocess does there: /dev/null
 *                      opened and put on 1 and 2 with dup2, the original
 *                      closed, close_range(4, ~0U, 0) (3 is the report)
 *   vfork-dup2 OLD NEW FUNC TARGET ARG...   the same as vfork-exec, the
 *                      child making NEW a copy of OLD with dup2 first
 *   many-dups N        the next vforked child first makes N copies of 1,
 *                      on 10, 11, ... with dup2
 *   vfork-close-write  vfork(); the child closes 2 and writes "<c>" to 1,
 *                      its first call into the library, and ends with
 *                      _exit(0); the parent waits: "vfork-close-write
 *                      status=S"
 *   spawns FUNC COUNT ENTRIES   puts ENTRIES variables V0=x... in the
 *                      environment, then COUNT times
 *                      clone(CLONE_VM | CLONE_VFORK), as vfork and
 *                      posix_spawn do, and FUNC on /bin/true ("true" for
 *                      the PATH forms) in the child;
 *                      "spawns FUNC failed=F vmsize_growth=K": children that
 *                      did not exit with 0, and the growth of VmSize in KiB
 *                      from after the first spawn to after the last */
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exec_call.h"
#include "probe.h"

extern char **environ;

static long status_kib(const char *field) {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == NULL)
    return -1;
  char line[256], format[64];
  snprintf(format, sizeof format, "%s: %%ld kB", field);
  long kib = -1;
  while (fgets(line, sizeof line, f) != NULL)
    if (sscanf(line, format, &kib) == 1)
      break;
  fclose(f);
  return kib;
}

static long vmsize_kib(void) { return status_kib("VmSize"); }

static void *spawning_thread(void *arg) {
  (void)arg;
  char *true_argv[] = {"/bin/true", NULL};
  pid_t pid = vfork();
  if (pid == 0) {
    execve("/bin/true", true_argv, environ);
    _exit(127);
  }
  int status = -1;
  if (pid > 0)
    waitpid(pid, &status, 0);
  return (void *)(long)(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
}

static int searches_path(const char *func) {
  return strcmp(func, "execvp") == 0 || strcmp(func, "execlp") == 0 || strcmp(func, "execvpe") == 0;
}

/* vfork, FUNC(target, argv) in the child; the child's exit status (128+signal). */
static int dup2_old = -1, dup2_new = -1;
static int many_dups;

static int vfork_exec(const char *func, char **argv, int count, int redirect, int use_fork) {
  const char *target = argv[0];
  pid_t pid = use_fork ? fork() : vfork();
  if (pid == 0) {
    for (int k = 0; k < many_dups; ++k)
      dup2(1, 10 + k);
    if (dup2_old >= 0)
      dup2(dup2_old, dup2_new);
    if (redirect) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      close(null);
      close_range(4, ~0U, 0);
    }
    int known;
    exec_call(func, target, argv, argv + 1, count - 1, environ, &known);
    _exit(127);
  }
  if (pid < 0)
    return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct clone_exec {
  const char *func;
  char **argv;
};

static int clone_child(void *arg) {
  struct clone_exec *c = arg;
  int known;
  exec_call(c->func, c->argv[0], c->argv, c->argv + 1, 0, environ, &known);
  _exit(127);
}

/* The same through clone(CLONE_VM | CLONE_VFORK) on a stack of its own. */
static int clone_exec(const char *func, char **argv) {
  static char stack[64 * 1024] __attribute__((aligned(16)));
  struct clone_exec c = {func, argv};
  pid_t pid = clone(clone_child, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &c);
  if (pid < 0)
    return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* Out of main, whose frame a vfork shares. */
static void rare_calls(void) {
  psignal(SIGINT, "psignal");
  char *argv_true[] = {"true", NULL};
  pid_t spawned;
  int status = 0;
  if (posix_spawn(&spawned, "/bin/true", NULL, NULL, argv_true, environ) == 0)
    waitpid(spawned, &status, 0);
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *step = argv[i];
    int left = argc - i - 1;
    if (strcmp(step, "setenv") == 0 && left >= 2) {
      setenv(argv[i + 1], argv[i + 2], 1);
      i += 2;
    } else if (strcmp(step, "show") == 0 && left >= 1) {
      char text[32];
      int n = snprintf(text, sizeof text, "<%s>", argv[++i]);
      if (write(atoi(argv[i]), text, (size_t)n) != n)
        report("show %s failed: %s\n", argv[i], errno_name(errno));
    } else if (strcmp(step, "dup2") == 0 && left >= 2) {
      if (dup2(atoi(argv[i + 1]), atoi(argv[i + 2])) < 0)
        report("dup2 failed: %s\n", errno_name(errno));
      i += 2;
    } else if (strcmp(step, "many-dups") == 0 && left >= 1) {
      many_dups = atoi(argv[++i]);
    } else if (strcmp(step, "vfork-close-write") == 0) {
      pid_t pid = vfork();
      if (pid == 0) {
        close(2);
        if (write(1, "<c>", 3) != 3)
          _exit(1);
        _exit(0);
      }
      int status = -1;
      if (pid > 0)
        waitpid(pid, &status, 0);
      report("vfork-close-write status=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    } else if (strcmp(step, "rare") == 0) {
      rare_calls();
    } else if (strcmp(step, "streams") == 0) {
      fputs("<fputs>", stderr);
      fprintf(stderr, "<%s>", "fprintf");
      putc('.', stderr);
      puts("<puts>");
      printf("<%s>", "printf");
      putchar('.');
      fflush(stdout);
      errno = ENOENT;
      perror("perror");
      close(fcntl(2, F_DUPFD, 20));
    } else if (strcmp(step, "pid") == 0) {
      report("pid=%d\n", (int)getpid());
    } else if (strcmp(step, "vfork-dup2") == 0 && left >= 4) {
      dup2_old = atoi(argv[i + 1]);
      dup2_new = atoi(argv[i + 2]);
      argv[i + 2] = "vfork-exec";
      i += 1;
      continue;
    } else if ((strcmp(step, "vfork-exec") == 0 || strcmp(step, "vfork-redirect") == 0 ||
                strcmp(step, "fork-exec") == 0) &&
               left >= 2) {
      const int redirect = strcmp(step, "vfork-redirect") == 0, use_fork = strcmp(step, "fork-exec") == 0;
      const char *func = argv[i + 1];
      int first = i + 2, end = first;
      while (end < argc && strcmp(argv[end], "--") != 0)
        ++end;
      char *child_argv[64];
      int count = end - first < 63 ? end - first : 63;
      for (int k = 0; k < count; ++k)
        child_argv[k] = argv[first + k];
      child_argv[count] = NULL;
      report("%s status=%d\n", step, vfork_exec(func, child_argv, count, redirect, use_fork));
      dup2_old = dup2_new = -1;
      many_dups = 0;
      i = end;
    } else if (strcmp(step, "thread-spawns") == 0 && left >= 2) {
      int count = atoi(argv[i + 1]), entries = atoi(argv[i + 2]);
      i += 2;
      for (int k = 0; k < entries; ++k) {
        char name[32];
        snprintf(name, sizeof name, "V%d", k);
        setenv(name, "x", 1);
      }
      int failed = 0;
      long after_first = -1;
      for (int k = 0; k < count; ++k) {
        pthread_t thread;
        void *result = (void *)1;
        if (pthread_create(&thread, NULL, spawning_thread, NULL) == 0)
          pthread_join(thread, &result);
        failed += result != NULL;
        if (k == 0)
          after_first = status_kib("VmRSS");
      }
      report("thread-spawns failed=%d rss_growth=%ld\n", failed, status_kib("VmRSS") - after_first);
    } else if (strcmp(step, "spawns") == 0 && left >= 3) {
      const char *func = argv[i + 1];
      int count = atoi(argv[i + 2]), entries = atoi(argv[i + 3]);
      i += 3;
      for (int k = 0; k < entries; ++k) {
        char name[32];
        snprintf(name, sizeof name, "V%d", k);
        setenv(name, "x", 1);
      }
      char *true_argv[] = {searches_path(func) ? "true" : "/bin/true", NULL};
      int failed = 0;
      long after_first = -1;
      for (int k = 0; k < count; ++k) {
        failed += clone_exec(func, true_argv) != 0;
        if (k == 0)
          after_first = vmsize_kib();
      }
      report("spawns %s failed=%d vmsize_growth=%ld\n", func, failed, vmsize_kib() - after_first);
    } else {
      report("bad step %s\n", step);
      return 2;
    }
  }
  return 0;
}
