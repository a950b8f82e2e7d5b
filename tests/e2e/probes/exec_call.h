/* One call of the exec family chosen by name, for the exec probes. */
#ifndef VANTOREL_EXEC_CALL_H
#define VANTOREL_EXEC_CALL_H

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

/* Calls a list form with a0 and the arguments a[0..count-1] (at most 8). */
#define LIST_CALL(fn, first, a0, a, count, ...)                                                        \
  ((count) == 0   ? fn(first, a0, (char *)NULL, ##__VA_ARGS__)                                        \
   : (count) == 1 ? fn(first, a0, a[0], (char *)NULL, ##__VA_ARGS__)                                  \
   : (count) == 2 ? fn(first, a0, a[0], a[1], (char *)NULL, ##__VA_ARGS__)                            \
   : (count) == 3 ? fn(first, a0, a[0], a[1], a[2], (char *)NULL, ##__VA_ARGS__)                      \
   : (count) == 4 ? fn(first, a0, a[0], a[1], a[2], a[3], (char *)NULL, ##__VA_ARGS__)                \
   : (count) == 5 ? fn(first, a0, a[0], a[1], a[2], a[3], a[4], (char *)NULL, ##__VA_ARGS__)          \
   : (count) == 6 ? fn(first, a0, a[0], a[1], a[2], a[3], a[4], a[5], (char *)NULL, ##__VA_ARGS__)    \
   : (count) == 7                                                                                     \
       ? fn(first, a0, a[0], a[1], a[2], a[3], a[4], a[5], a[6], (char *)NULL, ##__VA_ARGS__)         \
       : fn(first, a0, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], (char *)NULL, ##__VA_ARGS__))

/* Calls FUNC (execve, execv, execvp, execvpe, execl, execlp, execle,
 * fexecve or execveat) on TARGET: the vector forms with ARGV, the list forms
 * with TARGET and extra[0..extra_count-1] (at most 8), and ENVP where the
 * form takes one. fexecve gets TARGET opened close-on-exec (a TARGET that
 * cannot be opened fails as the exec would), execveat gets it relative to
 * AT_FDCWD with no flags.
 * Returns its result; *known is 0 (and nothing called) for another name. */
static inline int exec_call(const char *func, const char *target, char **argv, char **extra,
                            int extra_count, char **envp, int *known) {
  *known = 1;
  if (strcmp(func, "execve") == 0)
    return execve(target, argv, envp);
  if (strcmp(func, "execv") == 0)
    return execv(target, argv);
  if (strcmp(func, "execvp") == 0)
    return execvp(target, argv);
  if (strcmp(func, "execvpe") == 0)
    return execvpe(target, argv, envp);
  if (strcmp(func, "execl") == 0)
    return LIST_CALL(execl, target, target, extra, extra_count);
  if (strcmp(func, "execlp") == 0)
    return LIST_CALL(execlp, target, target, extra, extra_count);
  if (strcmp(func, "execle") == 0)
    return LIST_CALL(execle, target, target, extra, extra_count, envp);
  if (strcmp(func, "fexecve") == 0) {
    int fd = open(target, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return -1;
    int r = fexecve(fd, argv, envp);
    int saved = errno;
    close(fd);
    errno = saved;
    return r;
  }
  if (strcmp(func, "execveat") == 0)
    return execveat(AT_FDCWD, target, argv, envp, 0);
  *known = 0;
  return -1;
}

#endif
