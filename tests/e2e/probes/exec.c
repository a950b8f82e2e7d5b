/* Exec probe: runs setup steps, then one call of the exec family.
 *
 *   probe_exec STEP... call FUNC TARGET [ARG...]
 *
 * Steps:
 *   write FD TEXT   write(FD, TEXT) (an output call: runs the library's start-up)
 *   dup2 OLD NEW    dup2(OLD, NEW)
 *   setenv NAME VALUE / unsetenv NAME
 *   dumpenv LABEL   one "LABEL ENTRY" line per entry of the environment
 *   envp ENTRY      add ENTRY to an own environment vector (malloc'd, writable)
 *   envp-empty      use an own vector with no entries
 *   envp-null       pass a null environment vector
 *   vfork           vfork(); the child reports "child vfork=0 pid=P" and goes
 *                   on with the steps; the parent waits and reports
 *                   "parent vfork=P waitpid=W status=S marker=M fds=F" (M: a
 *                   global the child sets to 1; F: its own VANTOREL_FDS, which
 *                   an execv in the child removes there) and exits 0
 *   exit N          _exit(N)
 *
 * FUNC is execve, execv, execvp, execl, execlp, execle, execvpe, fexecve or
 * execveat (exec_call.h), called
 * with TARGET and the argument vector {TARGET, ARG..., NULL} (the list forms
 * get the same arguments, at most 8 ARGs). execve, execle, execvpe, fexecve
 * and execveat get the own vector if an envp step was given, else environ. execl-nullarg,
 * execlp-nullarg and execle-nullarg pass a null `arg` (execle then passes the
 * environment vector directly after it).
 *
 * When the call returns, reports:
 *   result=R errno=E
 *   environ_same=0|1        environ is the pointer it was before the call
 *   envp_unchanged=0|1      only with an own vector: pointers and strings intact
 *   get NAME=value | get NAME unset   for VANTOREL_FDS and VANTOREL_PRIVATE_FDS
 *   after ENTRY ...         the whole environment */
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "exec_call.h"
#include "probe.h"

extern char **environ;

#define MAX_ENVP 64

static volatile int vfork_marker;

static void dump_environment(const char *label) {
  for (char **e = environ; *e != NULL; ++e)
    report("%s %s\n", label, *e);
}

static void report_get(const char *name) {
  const char *value = getenv(name);
  if (value != NULL)
    report("get %s=%s\n", name, value);
  else
    report("get %s unset\n", name);
}

int main(int argc, char **argv) {
  /* volatile: main calls vfork, and these are live across it */
  char **volatile own = NULL; /* own environment vector, when given */
  volatile int own_count = 0;
  volatile int use_own = 0;
  volatile int i = 1;

  for (; i < argc && strcmp(argv[i], "call") != 0; ++i) {
    const char *step = argv[i];
    if (strcmp(step, "write") == 0 && i + 2 < argc) {
      int fd = atoi(argv[i + 1]);
      const char *text = argv[i + 2];
      i += 2;
      if (write(fd, text, strlen(text)) != (ssize_t)strlen(text))
        report("write %d failed: %s\n", fd, errno_name(errno));
    } else if (strcmp(step, "dup2") == 0 && i + 2 < argc) {
      int from = atoi(argv[i + 1]), to = atoi(argv[i + 2]);
      i += 2;
      if (dup2(from, to) != to)
        report("dup2 %d %d failed: %s\n", from, to, errno_name(errno));
    } else if (strcmp(step, "setenv") == 0 && i + 2 < argc) {
      setenv(argv[i + 1], argv[i + 2], 1);
      i += 2;
    } else if (strcmp(step, "unsetenv") == 0 && i + 1 < argc) {
      unsetenv(argv[++i]);
    } else if (strcmp(step, "dumpenv") == 0 && i + 1 < argc) {
      dump_environment(argv[++i]);
    } else if ((strcmp(step, "envp") == 0 && i + 1 < argc) || strcmp(step, "envp-empty") == 0) {
      if (own == NULL)
        own = calloc(MAX_ENVP + 1, sizeof *own);
      use_own = 1;
      if (strcmp(step, "envp") == 0 && own_count < MAX_ENVP)
        own[own_count++] = strdup(argv[++i]);
    } else if (strcmp(step, "envp-null") == 0) {
      use_own = 2;
    } else if (strcmp(step, "vfork") == 0) {
      pid_t pid = vfork();
      if (pid == 0) {
        vfork_marker = 1;
        report("child vfork=0 pid=%d\n", (int)getpid());
        continue;
      }
      int status = -1;
      pid_t w = pid > 0 ? waitpid(pid, &status, 0) : -1;
      const char *fds = getenv("VANTOREL_FDS");
      report("parent vfork=%d waitpid=%d status=%d marker=%d fds=%s\n", (int)pid, (int)w,
             WIFEXITED(status) ? WEXITSTATUS(status) : -1, vfork_marker, fds ? fds : "(unset)");
      return 0;
    } else if (strcmp(step, "exit") == 0 && i + 1 < argc) {
      _exit(atoi(argv[++i]));
    } else {
      report("bad step %s\n", step);
      return 2;
    }
  }
  if (i + 2 >= argc) {
    report("missing call FUNC TARGET\n");
    return 2;
  }
  const char *func = argv[i + 1];
  char **target_argv = argv + i + 2; /* {TARGET, ARG..., NULL} */
  const char *target = target_argv[0];
  char **extra = target_argv + 1;
  int extra_count = argc - (i + 3);
  if (extra_count > 8 && strncmp(func, "execl", 5) == 0) {
    report("too many arguments for %s\n", func);
    return 2;
  }
  char **envp = use_own == 1 ? own : use_own == 2 ? NULL : environ;

  /* Snapshot of the own vector, to see whether the call wrote into it. */
  char *saved_ptrs[MAX_ENVP + 1];
  char saved_text[MAX_ENVP][256];
  if (use_own == 1)
    for (int k = 0; k <= own_count; ++k) {
      saved_ptrs[k] = own[k];
      if (k < own_count)
        snprintf(saved_text[k], sizeof saved_text[k], "%s", own[k]);
    }

  char **environ_before = environ;
  int known;
  errno = 0;
  int r = exec_call(func, target, target_argv, extra, extra_count, envp, &known);
  /* A null `arg` goes through function pointers: the C library's headers
   * declare it non-null, which would draw warnings here. */
  if (known) {
  } else if (strcmp(func, "execl-nullarg") == 0) {
    int (*volatile fn)(const char *, const char *, ...) = execl;
    r = fn(target, (char *)NULL, (char *)NULL);
  } else if (strcmp(func, "execlp-nullarg") == 0) {
    int (*volatile fn)(const char *, const char *, ...) = execlp;
    r = fn(target, (char *)NULL, (char *)NULL);
  } else if (strcmp(func, "execle-nullarg") == 0) {
    int (*volatile fn)(const char *, const char *, ...) = execle;
    r = fn(target, (char *)NULL, envp);
  }
  else {
    report("bad function %s\n", func);
    return 2;
  }
  int err = errno;

  report("result=%d errno=%s\n", r, errno_name(err));
  report("environ_same=%d\n", environ == environ_before);
  if (use_own == 1) {
    int same = 1;
    for (int k = 0; k <= own_count; ++k)
      if (own[k] != saved_ptrs[k] || (k < own_count && strcmp(own[k], saved_text[k]) != 0))
        same = 0;
    report("envp_unchanged=%d\n", same);
  }
  report_get("VANTOREL_FDS");
  report_get("VANTOREL_PRIVATE_FDS");
  dump_environment("after");
  return 1;
}
