/* Probe for the library's stack use: calls made inside a signal handler
 * that runs on an alternate stack of a chosen size.
 *
 *   probe_small_stack SIZE [warm] CALL...
 *
 * Maps an alternate stack of SIZE bytes with an inaccessible page below it
 * (running past its end is SIGSEGV, as on a real small stack), paints it,
 * and raises SIGUSR1, whose handler runs on it and makes each CALL in
 * order:
 *   write    write(2, "w", 1): the first one runs the library's start-up
 *   execve   execve of a missing file with environ (returns ENOENT)
 *   execl    execl of a missing file
 *   execvp   execvp of a missing file name, searched along PATH
 *   execv-unexecutable
 *            execv of $PROBE_UNEXECUTABLE, a file without execute
 *            permission (returns EACCES): in a session, a static one is
 *            handed to the supervisor before the exec fails
 * With warm, the calls are made once before, off the alternate stack, so
 * that the handler finds every symbol bound and the start-up done.
 * Then reports "depth=D", the bytes of the alternate stack that were
 * written (the deepest byte that lost its paint), and "calls=N" for the
 * calls that returned as expected. */
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "probe.h"

extern char **environ;

static char **calls;
static int call_count;
static volatile int calls_ok;

static void make_calls(void) {
  for (int i = 0; i < call_count; ++i) {
    const char *call = calls[i];
    if (strcmp(call, "write") == 0) {
      calls_ok += write(2, "w", 1) == 1;
    } else if (strcmp(call, "execve") == 0) {
      char *argv[] = {"missing", NULL};
      calls_ok += execve("/nonexistent/missing", argv, environ) == -1 && errno == ENOENT;
    } else if (strcmp(call, "execl") == 0) {
      calls_ok += execl("/nonexistent/missing", "missing", (char *)NULL) == -1 && errno == ENOENT;
    } else if (strcmp(call, "execvp") == 0) {
      char *argv[] = {"probe-missing-program", NULL};
      calls_ok += execvp("probe-missing-program", argv) == -1 && errno == ENOENT;
    } else if (strcmp(call, "execv-unexecutable") == 0) {
      const char *file = getenv("PROBE_UNEXECUTABLE");
      char *argv[] = {"unexecutable", NULL};
      calls_ok += file != NULL && execv(file, argv) == -1 && errno == EACCES;
    }
  }
}

static void handler(int sig) {
  (void)sig;
  make_calls();
}

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  const size_t page = 4096, size = strtoul(argv[1], NULL, 10);
  int warm = argc > 2 && strcmp(argv[2], "warm") == 0;
  calls = argv + 2 + warm;
  call_count = argc - 2 - warm;
  if (warm) {
    make_calls();
    calls_ok = 0;
  }
  unsigned char *base = mmap(NULL, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED || mprotect(base, page, PROT_NONE) != 0)
    return 2;
  unsigned char *stack = base + page;
  memset(stack, 0xa5, size);
  stack_t ss = {.ss_sp = stack, .ss_size = size, .ss_flags = 0};
  if (sigaltstack(&ss, NULL) != 0) {
    report("sigaltstack: %s\n", errno_name(errno));
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sa.sa_flags = SA_ONSTACK;
  sigaction(SIGUSR1, &sa, NULL);
  raise(SIGUSR1);
  size_t untouched = 0;
  while (untouched < size && stack[untouched] == 0xa5)
    ++untouched;
  report("depth=%zu\ncalls=%d\n", size - untouched, calls_ok);
  return 0;
}
