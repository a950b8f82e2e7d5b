#include "once.hpp"

#include "raw_syscall.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// Nothing here may take a lock: a signal handler or a forked child can get
// here while another thread holds it. System calls are made directly
// (raw_syscall.hpp); errno is the caller's again on return.

namespace {

long call(long number, long a = 0, long b = 0, long c = 0, long d = 0) noexcept {
  return raw_syscall(number, a, b, c, d);
}

// Every signal but the two the C library's threads need (cancellation and
// set*id, 32 and 33): a set*id call on another thread waits for each thread
// to take its signal.
constexpr std::uint64_t blocked_signals = ~std::uint64_t{0} & ~(std::uint64_t{3} << 31);

// Whether the thread that claimed the step is gone from this process: a
// child forked while it ran the step, or one that shares the memory and not
// the threads. The thread's own id can only be seen again in a child (the
// step runs with signals blocked, so nothing of its own thread comes back
// here): in a new PID namespace the child's one thread can have the number
// of the claiming thread of the parent.
bool claimer_gone(int seen, int self) noexcept {
  const int owner = seen >> 2;
  if (owner == self)
    return true;
  return call(SYS_tgkill, call(SYS_getpid), owner, 0) < 0 && errno == ESRCH;
}

}  // namespace

void run_once_slow(once_state &state, void (*step)()) noexcept {
  const int saved_errno = errno;
  const int self = static_cast<int>(call(SYS_gettid));
  int seen = state.load(std::memory_order_acquire);
  while (seen != once_done) {
    if (seen == 0 || claimer_gone(seen, self)) {
      // Taking over keeps the sleepers' flag, so that they are woken.
      const int claim = self << 2 | once_claimed | (seen & once_waited);
      if (!state.compare_exchange_strong(seen, claim, std::memory_order_acq_rel, std::memory_order_acquire))
        continue;
      std::uint64_t previous = 0;
      const bool masked = call(SYS_rt_sigprocmask, SIG_BLOCK, reinterpret_cast<long>(&blocked_signals),
                               reinterpret_cast<long>(&previous), sizeof previous) == 0;
      step();
      // Done before the signals come back: a handler that leaves with
      // siglongjmp then leaves a finished step.
      if ((state.exchange(once_done, std::memory_order_acq_rel) & once_waited) != 0)
        call(SYS_futex, reinterpret_cast<long>(&state), FUTEX_WAKE_PRIVATE, INT_MAX);
      if (masked)
        call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&previous), 0, sizeof previous);
      break;
    }
    // Run by another thread of this process: sleep until it is done.
    if ((seen & once_waited) == 0 &&
        !state.compare_exchange_strong(seen, seen | once_waited, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
      continue;
    call(SYS_futex, reinterpret_cast<long>(&state), FUTEX_WAIT_PRIVATE, seen | once_waited, 0);
    seen = state.load(std::memory_order_acquire);
  }
  errno = saved_errno;
}

void wait_for_once(once_state &state) noexcept {
  const int saved_errno = errno;
  for (int seen = state.load(std::memory_order_acquire); seen != 0 && seen != once_done;
       seen = state.load(std::memory_order_acquire)) {
    if ((seen & once_waited) == 0 &&
        !state.compare_exchange_strong(seen, seen | once_waited, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
      continue;
    call(SYS_futex, reinterpret_cast<long>(&state), FUTEX_WAIT_PRIVATE, seen | once_waited, 0);
  }
  errno = saved_errno;
}
