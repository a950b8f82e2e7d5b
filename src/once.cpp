#include "once.hpp"

#include <sched.h>
#include <sys/syscall.h>

namespace {

// getpid and gettid as bare system calls: they run in the start-up of every
// program, where binding the C library's wrappers would cost more than the
// calls. Neither can fail, and both fit in 32 bits.
std::int64_t system_call(long number) noexcept {
  long result;
#if defined(__x86_64__)
  asm volatile("syscall" : "=a"(result) : "a"(number) : "rcx", "r11", "memory");
#elif defined(__i386__)
  // The legacy gate: no vDSO lookup, and it leaves every other register as
  // it was.
  asm volatile("int $0x80" : "=a"(result) : "a"(number) : "memory");
#else
#error "system calls are written for x86-64 and i386 only"
#endif
  return result;
}

}  // namespace

void run_once_slow(once_state &state, void (*step)()) noexcept {
  // Nothing here may take a lock: a signal handler or a forked child can get
  // here while another thread holds it.
  const std::int64_t self = system_call(SYS_getpid) << 32 | system_call(SYS_gettid);
  for (;;) {
    std::int64_t seen = state.load(std::memory_order_acquire);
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
