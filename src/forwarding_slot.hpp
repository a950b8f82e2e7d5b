// Reaching the next definition of an interposed function, and the slot that
// holds it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "glibc_thread.hpp"
#include "next_definitions.hpp"

// Address of the next definition of `name` after this library (dlsym with
// RTLD_NEXT). Keeps errno. Ends the process with abort() when the lookup
// fails (a null address), so that no call is ever made through an empty
// slot.
void *dlsym_function(const char *name) noexcept;

// The same without ending the process: null when there is none.
void *dlsym_next(const char *name) noexcept;

// Address of the data symbol `name` as the program sees it (dlsym with
// RTLD_DEFAULT, so a copy in the executable wins over the C library's).
// Keeps errno; null when there is none.
void *dlsym_data(const char *name) noexcept;

// One forwarding slot: the next definition of one function, typed from the C
// library's own declaration (`forwarding_slot<decltype(&::write)>`), null
// until first use and never reset. Slots are constant-initialised, so the
// library needs no constructor; the atomic pointer makes overlapping first
// calls on several threads safe (acquire/release cost nothing on x86-64).
void name_longer_than_a_slot_holds() noexcept;

template <typename Fn>
struct forwarding_slot {
  // The function's name, held in the slot: a pointer to it would cost a
  // relocation at every program's load.
  static constexpr std::size_t longest_name = 31;
  char name[longest_name + 1] = {};
  // Its length and GNU hash, for the start-up's reading.
  std::uint32_t name_length;
  std::uint32_t name_hash;
  std::atomic<Fn> next{nullptr};

  consteval explicit forwarding_slot(const char *symbol) noexcept
      : name_length(static_cast<std::uint32_t>(symbol_name_length(symbol))), name_hash(symbol_name_hash(symbol)) {
    if (name_length > longest_name)
      name_longer_than_a_slot_holds();  // not constexpr: the build stops here
    for (std::size_t i = 0; i < name_length; ++i)
      name[i] = symbol[i];
  }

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

  // Fills an empty slot with `address` (the start-up's reading of the next
  // definition); a null one leaves it to the first call's lookup.
  void offer(void *address) noexcept {
    if (address != nullptr && load() == nullptr)
      next.store(reinterpret_cast<Fn>(address), std::memory_order_release);
  }

  // Fills an empty slot with dlsym's answer, where there is one: for what
  // the start-up's reading left. A function the C library lacks stays
  // empty, and its first call ends the process as it would have.
  void prefill() noexcept {
    if (load() == nullptr)
      offer(dlsym_next(name));
  }

 private:
  // A vforked child (in its parent's memory) only looks up: what it
  // stored would be its parent's, an output slot filled without the
  // start-up, which the child does not run.
  // The start-up, hung on `on_fill`, has usually filled the slot by the time
  // it returns; else the slot is looked up here: in the tables the start-up
  // read (no lock), or before it has read them with dlsym.
  template <typename OnFill>
  [[gnu::noinline, gnu::cold]] Fn fill(OnFill on_fill) noexcept {
    on_fill();
    if (Fn filled = load())
      return filled;
    void *read = next_definitions_ready() ? next_definitions_find(name, name_length, name_hash) : nullptr;
    Fn fn = reinterpret_cast<Fn>(read != nullptr ? read : dlsym_function(name));
    if (!running_in_parents_memory())
      next.store(fn, std::memory_order_release);
    return fn;
  }
};
