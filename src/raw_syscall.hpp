// System calls made directly, without the C library's syscall(): on the
// start-up's path, where the first call of a C library function costs a
// symbol binding in every program, and where nothing may lock.
#pragma once

#include <cerrno>
#include <unistd.h>

// syscall(number, a, b, c, d): the result, or -1 with errno set.
inline long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0) noexcept {
#if defined(__x86_64__)
  long result;
  register long r10 asm("r10") = d;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
               : "rcx", "r11", "memory");
  if (result < 0 && result > -4096) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return result;
#else
  return syscall(number, a, b, c, d);
#endif
}
