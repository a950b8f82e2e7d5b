#include "ldpreload.hpp"

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

void *dlsym_function(const char *name) noexcept {
  int saved_errno = errno;
  dlerror();  // clear an error left pending by an earlier call
  void *address = dlsym(RTLD_NEXT, name);
  if (dlerror() != nullptr || address == nullptr)
    abort();
  errno = saved_errno;
  return address;
}

void *dlsym_data(const char *name) noexcept {
  int saved_errno = errno;
  dlerror();
  void *address = dlsym(RTLD_DEFAULT, name);
  dlerror();
  errno = saved_errno;
  return address;
}

void run_once_slow(once_state &state, void (*step)()) noexcept {
  // Both are plain system calls: nothing here may take a lock, since a
  // signal handler or a forked child can get here.
  const long self = static_cast<long>(getpid()) << 32 | gettid();
  for (;;) {
    long seen = state.load(std::memory_order_acquire);
    if (seen == once_done || seen == self)
      return;
    if (seen == 0 || seen >> 32 != self >> 32) {
      // Not run yet, or left unfinished by a thread of the parent process.
      if (state.compare_exchange_weak(seen, self, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        step();
        state.store(once_done, std::memory_order_release);
        return;
      }
      continue;
    }
    sched_yield();
  }
}
