/* Exec target: reports what the program it was started from handed on.
 *
 *   probe_env_dump [COMMAND...]
 *
 * With no command (argc 0 or 1) it runs "args" and then "all". Commands,
 * run in order:
 *   args           "argc=N" and one "argv[i]=TEXT" line per argument; ends
 *                  the command list (the rest are arguments to show)
 *   all            one "env ENTRY" line per environment entry, in order
 *   var NAME       "NAME=value" or "NAME unset"
 *   mark FD TEXT   write(FD, TEXT): marked if FD is tracked here
 *   exec PATH ARG...  execv(PATH, {PATH, ARG..., NULL}); ends the command
 *                  list. On failure reports "exec failed: ERRNO", exits 2.
 * The report descriptor is inherited from the harness through every exec. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "probe.h"

extern char **environ;

static void report_args(int argc, char **argv) {
  report("argc=%d\n", argc);
  for (int i = 0; i < argc; ++i)
    report("argv[%d]=%s\n", i, argv[i]);
}

int main(int argc, char **argv) {
  if (argc <= 1) {
    report_args(argc, argv);
    for (char **e = environ; *e != NULL; ++e)
      report("env %s\n", *e);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    const char *cmd = argv[i];
    if (strcmp(cmd, "args") == 0) {
      report_args(argc, argv);
      return 0;
    } else if (strcmp(cmd, "all") == 0) {
      for (char **e = environ; *e != NULL; ++e)
        report("env %s\n", *e);
    } else if (strcmp(cmd, "var") == 0 && i + 1 < argc) {
      const char *name = argv[++i];
      const char *value = getenv(name);
      if (value != NULL)
        report("%s=%s\n", name, value);
      else
        report("%s unset\n", name);
    } else if (strcmp(cmd, "mark") == 0 && i + 2 < argc) {
      int fd = atoi(argv[i + 1]);
      const char *text = argv[i + 2];
      i += 2;
      ssize_t n = write(fd, text, strlen(text));
      if (n != (ssize_t)strlen(text))
        report("mark %d failed: %zd %s\n", fd, n, errno_name(errno));
    } else if (strcmp(cmd, "exec") == 0 && i + 1 < argc) {
      execv(argv[i + 1], argv + i + 1);
      report("exec failed: %s\n", errno_name(errno));
      return 2;
    } else {
      report("bad command %s\n", cmd);
      return 2;
    }
  }
  return 0;
}
