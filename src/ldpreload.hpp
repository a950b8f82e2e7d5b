// Reaching the next definition of an interposed function.
#pragma once

#include <atomic>

// Address of the next definition of `name` after this library (dlsym with
// RTLD_NEXT). Keeps errno. Ends the process with abort() when the lookup
// reports an error or yields a null address, so that no call is ever made
// through an empty slot.
void *dlsym_function(const char *name) noexcept;

// One forwarding slot: the next definition of one function, typed from the C
// library's own declaration (`forwarding_slot<decltype(&::write)>`), null
// until first use and never reset. Slots are constant-initialised, so the
// library needs no constructor; the atomic pointer makes overlapping first
// calls on several threads safe (acquire/release cost nothing on x86-64).
template <typename Fn>
struct forwarding_slot {
  const char *name;
  std::atomic<Fn> next{nullptr};

  constexpr explicit forwarding_slot(const char *symbol) noexcept : name(symbol) {}

  // The next definition, looking it up on first use. `on_fill` runs only in
  // the call that filled the slot (the output interposers hang the one-time
  // start-up there).
  template <typename OnFill>
  Fn get(OnFill on_fill) noexcept {
    Fn fn = next.load(std::memory_order_acquire);
    if (fn != nullptr) [[likely]]
      return fn;
    return fill(on_fill);
  }

  Fn get() noexcept {
    return get([] {});
  }

 private:
  template <typename OnFill>
  [[gnu::noinline, gnu::cold]] Fn fill(OnFill on_fill) noexcept {
    Fn fn = reinterpret_cast<Fn>(dlsym_function(name));
    next.store(fn, std::memory_order_release);
    on_fill();
    return fn;
  }
};
