/* Stands in for the vantorel command's trampoline:
 *
 *   probe_trampoline --exec-supervised FILE ARGV0 [ARG...]
 *
 * reports "trampoline FILE ARGV0" and execs FILE with ARGV0 ARG...; 127
 * when that fails, 2 when called otherwise. */
#include <string.h>
#include <unistd.h>

#include "probe.h"

int main(int argc, char **argv) {
  if (argc < 4 || strcmp(argv[1], "--exec-supervised") != 0)
    return 2;
  report("trampoline %s %s\n", argv[2], argv[3]);
  execv(argv[2], argv + 3);
  return 127;
}
