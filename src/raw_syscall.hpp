// System calls made directly, without the C library's syscall(): on the
// start-up's path, where the first call of a C library function costs a
// symbol binding in every program, and where nothing may lock.
#pragma once

#include <cerrno>
#include <unistd.h>

// syscall(number, a, b, c, d, e, f): the result, or -1 with errno set.
// Arguments not given are 0, so that a call that reads more of them than
// its caller names (prctl, recvfrom) finds zeros, not leftovers.
inline long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                        long f = 0) noexcept {
#if defined(__x86_64__)
  long result;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  if (result < 0 && result > -4096) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return result;
#else
  return syscall(number, a, b, c, d, e, f);
#endif
}
