// Memory for the vectors and text that one exec call builds.
#pragma once

#include <cstddef>

// A fixed buffer inside the object serves small calls, so that stack use
// stays small and fixed. Larger ones get the calling thread's region: one
// mapping per thread, reused by every exec on that thread and grown by
// doubling, given back when the thread ends.
//
// Why per thread: a vforked child runs on its parent thread's stack and
// thread-local storage, in the parent's memory, while that thread is
// stopped; whatever it maps stays in the parent once it execs. Memory the
// child takes from its parent thread's region, or a grown region it leaves
// there, is that thread's to reuse afterwards: nothing builds up across
// spawns. A region's user is a thread id, so the parent thread, running
// again, knows a vforked child's claim on it is over; only a signal handler
// interrupting an exec on the same thread finds it busy, and maps memory of
// its own for that call.
class exec_memory {
 public:
  // cppcheck-suppress uninitMemberVar ; local_ is scratch, written before it is read
  exec_memory() = default;
  exec_memory(const exec_memory &) = delete;
  exec_memory &operator=(const exec_memory &) = delete;
  ~exec_memory();

  // Room for `bytes`, aligned for pointers, or null with errno ENOMEM. Once
  // per object.
  void *get(std::size_t bytes) noexcept;

 private:
  alignas(16) unsigned char local_[256];
  void *own_ = nullptr;  // mapped for this call alone
  std::size_t own_bytes_ = 0;
  bool region_ = false;  // the thread's region is this call's
};
