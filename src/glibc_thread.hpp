// What this library knows of glibc's thread descriptor beyond the public
// functions: the thread id it keeps there, which tells a vforked child from
// its parent. The build checks it against the C library it is built on, the
// 32-bit one too (cmake/glibc_thread_check.cpp).
#pragma once

#include <sys/syscall.h>

// glibc's struct pthread holds the thread's id at this offset on x86-64
// (its `tid`, after the 0x2c0 bytes of tcbhead_t and a list_t). glibc writes
// it when it creates the thread, and fork writes the child's id there
// (CLONE_CHILD_SETTID); vfork, and a clone that shares the memory and the
// thread pointer, leave the parent thread's id in it.
// On i386 it is at 0x68: after the 24 pointers the header is padded to and
// the list_t.
#if defined(__x86_64__)
inline constexpr long thread_descriptor_tid_offset = 0x2d0;
#elif defined(__i386__)
inline constexpr long thread_descriptor_tid_offset = 0x68;
#else
#error "the thread descriptor is known for x86-64 and i386 only"
#endif

// 1 when the caller runs in the memory of another process: a vforked child
// (or a clone(CLONE_VM) child on its parent's thread descriptor) before its
// exec, whose writes its parent reads afterwards. Two system-call-free
// reads and one system call.
inline int running_in_parents_memory() noexcept {
#if defined(__x86_64__)
  const char *self;
  asm("movq %%fs:0x10, %0" : "=r"(self));  // the descriptor's own address (tcbhead_t.self)
  const int recorded = *reinterpret_cast<const volatile int *>(self + thread_descriptor_tid_offset);
  long tid;
  asm volatile("syscall" : "=a"(tid) : "a"(static_cast<long>(SYS_gettid)) : "rcx", "r11", "memory");
  return recorded != static_cast<int>(tid);
#elif defined(__i386__)
  const char *self;
  asm("movl %%gs:8, %0" : "=r"(self));  // tcbhead_t.self
  const int recorded = *reinterpret_cast<const volatile int *>(self + thread_descriptor_tid_offset);
  long tid;
  // The legacy gate: no vDSO lookup, every other register kept.
  asm volatile("int $0x80" : "=a"(tid) : "a"(static_cast<long>(SYS_gettid)) : "memory");
  return recorded != static_cast<int>(tid);
#endif
}
