// Running a one-time step once per process, from any thread, a signal
// handler or a forked child.
#pragma once

#include <atomic>

// State of a one-time step: 0 before it runs, `once_done` after it, and
// while it runs, the thread running it (its thread id << 2, with
// `once_claimed`, and `once_waited` once another thread sleeps on it). 32
// bits, so that waiting threads sleep on it with a futex.
using once_state = std::atomic<int>;
inline constexpr int once_done = 1;
inline constexpr int once_claimed = 2;
inline constexpr int once_waited = 1;

void run_once_slow(once_state &state, void (*step)()) noexcept;

// Runs `step` unless it has run. The step runs with signals blocked, so no
// handler can come back here from inside it or leave it half done with
// siglongjmp. A thread arriving while another one runs it sleeps until it is
// done (these steps take microseconds). A step left unfinished by a thread
// that is not there (a forked child of a process whose other thread was
// inside it, also in a PID namespace of its own, or a child that shares the
// memory but not the threads) is run again; two runs at once, as a
// clone(CLONE_VM) child and its parent may make, must be harmless, so a step
// builds what others read apart and publishes it whole.
inline void run_once(once_state &state, void (*step)()) noexcept {
  if (state.load(std::memory_order_acquire) != once_done) [[unlikely]]
    run_once_slow(state, step);
}

// Waits until a step that another thread runs is done; returns at once when
// nobody runs it. For a caller that must not run it itself (a vforked or
// clone(CLONE_VM) child in its parent's memory). Keeps errno.
void wait_for_once(once_state &state) noexcept;

inline bool has_run(const once_state &state) noexcept {
  return state.load(std::memory_order_acquire) == once_done;
}
