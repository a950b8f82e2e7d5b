#include "once.hpp"

#include <sched.h>
#include <sys/syscall.h>

namespace {

// getpid and gettid as bare system calls: they run in the start-up of every
// program, where binding the C library's wrappers would cost more than the
// calls. Neither can fail.
long system_call(long number) noexcept {
  long result;
  asm volatile("syscall" : "=a"(result) : "a"(number) : "rcx", "r11", "memory");
  return result;
}

}  // namespace

void run_once_slow(once_state &state, void (*step)()) noexcept {
  // Nothing here may take a lock: a signal handler or a forked child can get
  // here while another thread holds it.
  const long self = system_call(SYS_getpid) << 32 | system_call(SYS_gettid);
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
