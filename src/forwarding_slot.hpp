// Reaching the next definition of an interposed function, and the slot that
// holds it.
#pragma once

#include <atomic>

// Address of the next definition of `name` after this library (dlsym with
// RTLD_NEXT). Keeps errno. Ends the process with abort() when the lookup
// fails (a null address), so that no call is ever made through an empty
// slot.
void *dlsym_function(const char *name) noexcept;

// Address of the data symbol `name` as the program sees it (dlsym with
// RTLD_DEFAULT, so a copy in the executable wins over the C library's).
// Keeps errno; null when there is none.
void *dlsym_data(const char *name) noexcept;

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

  // The next definition, or null before the first call has looked it up.
  Fn load() const noexcept { return next.load(std::memory_order_acquire); }

  // The next definition, looking it up on first use. `on_fill` runs only in
  // a call that found the slot empty, and before the slot is published: the
  // output interposers hang the start-up there, so a thread that finds the
  // slot filled finds the start-up done.
  template <typename OnFill>
  Fn get(OnFill on_fill) noexcept {
    Fn fn = load();
    if (fn != nullptr) [[likely]]
      return fn;
    return fill(on_fill);
  }

  Fn get() noexcept {
    return get([] {});
  }

  // The next definition, looked up afresh without filling the slot when it
  // is empty: for a vforked child, whose slots are its parent's memory.
  Fn find() const noexcept { return reinterpret_cast<Fn>(dlsym_function(name)); }

 private:
  template <typename OnFill>
  [[gnu::noinline, gnu::cold]] Fn fill(OnFill on_fill) noexcept {
    Fn fn = reinterpret_cast<Fn>(dlsym_function(name));
    on_fill();
    next.store(fn, std::memory_order_release);
    return fn;
  }
};
