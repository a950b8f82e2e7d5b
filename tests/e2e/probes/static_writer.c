/* A statically linked program, which the library cannot reach:
 *
 *   probe_static_writer TEXT...
 *
 * writes each TEXT to descriptor 2 with write(2), then reports
 *   seccomp=N           the Seccomp: line of /proc/self/status
 *   supervised=VALUE    its VANTOREL_SUPERVISED_FDS, or "unset"
 * and exits 0. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "probe.h"

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (write(2, argv[i], strlen(argv[i])) < 0)
      return 1;
  char status[4096];
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ssize_t n = fd >= 0 ? read(fd, status, sizeof status - 1) : -1;
  status[n > 0 ? n : 0] = '\0';
  const char *line = strstr(status, "Seccomp:");
  report("seccomp=%c\n", line != NULL ? line[strspn(line + 8, "\t ") + 8] : '?');
  const char *supervised = getenv("VANTOREL_SUPERVISED_FDS");
  report("supervised=%s\n", supervised != NULL ? supervised : "unset");
  return 0;
}
