// Running a one-time step once per process, from any thread, a signal
// handler or a forked child.
#pragma once

#include <atomic>

// State of a one-time step: 0 before it runs, `once_done` after it, and
// while it runs, the thread running it (process id << 32 | thread id).
using once_state = std::atomic<long>;
inline constexpr long once_done = 1;

void run_once_slow(once_state &state, void (*step)()) noexcept;

// Runs `step` unless it has run. A thread arriving while another one runs it
// waits for it (these steps take microseconds). The thread running it, when a
// signal handler interrupts it and comes back here, goes on without waiting,
// so it cannot deadlock. A child forked while another thread was inside the
// step runs it again itself, since nobody else will finish it there.
inline void run_once(once_state &state, void (*step)()) noexcept {
  if (state.load(std::memory_order_acquire) != once_done) [[unlikely]]
    run_once_slow(state, step);
}

inline bool has_run(const once_state &state) noexcept {
  return state.load(std::memory_order_acquire) == once_done;
}
