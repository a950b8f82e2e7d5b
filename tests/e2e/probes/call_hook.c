/* A second preload library, after libvantorel in LD_PRELOAD, so that the
 * library's dup2, dup3 and close_range forward to these. Each makes the
 * real call, then, before it returns, calls the probe's own
 * probe_after_call(NAME, RESULT) when the probe defines one: what another
 * thread of the program could do at that moment, after the kernel has
 * changed the descriptor and before the library's interposer returns. */
#include <dlfcn.h>
#include <unistd.h>

typedef void after_call(const char *name, int result);

static void after(const char *name, int result) {
  after_call *hook = (after_call *)dlsym(RTLD_DEFAULT, "probe_after_call");
  if (hook != NULL)
    hook(name, result);
}

int dup2(int oldfd, int newfd) {
  static int (*next)(int, int);
  if (next == NULL)
    next = (int (*)(int, int))dlsym(RTLD_NEXT, "dup2");
  int result = next(oldfd, newfd);
  after("dup2", result);
  return result;
}

int dup3(int oldfd, int newfd, int flags) {
  static int (*next)(int, int, int);
  if (next == NULL)
    next = (int (*)(int, int, int))dlsym(RTLD_NEXT, "dup3");
  int result = next(oldfd, newfd, flags);
  after("dup3", result);
  return result;
}

int close_range(unsigned int first, unsigned int last, int flags) {
  static int (*next)(unsigned int, unsigned int, int);
  if (next == NULL)
    next = (int (*)(unsigned int, unsigned int, int))dlsym(RTLD_NEXT, "close_range");
  int result = next(first, last, flags);
  after("close_range", result);
  return result;
}
