/* One call of the exec family chosen by name, for the exec probes. */
#ifndef VANTOREL_EXEC_CALL_H
#define VANTOREL_EXEC_CALL_H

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

/* Calls FUNC (execve, execv, execvp, execvpe, execl, execlp or execle) on
 * TARGET: the vector forms with ARGV, the list forms with TARGET and
 * extra[0..extra_count-1] (at most 8), and ENVP where the form takes one.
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
  *known = 0;
  return -1;
}

#endif
