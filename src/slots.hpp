// The forwarding slots: the next definition of every function the library
// forwards, one slot each, shared by the files of each family.
#pragma once

#include <argp.h>
#include <csignal>
#include <cstdio>
#include <err.h>
#include <fcntl.h>
#include <printf.h>
#include <spawn.h>
#include <getopt.h>
#include <unistd.h>

#include "glibc_entries.hpp"
#include "forwarding_slot.hpp"

// A slot typed from the C library's declaration of `fn`. The declarations'
// attributes (nonnull, warn_unused_result) do not carry into a pointer type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
// register_printf_function is deprecated in the headers, still called by
// programs.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
template <auto fn>
using slot_of = forwarding_slot<decltype(fn)>;

inline constinit slot_of<&::write> real_write{"write"};
inline constinit slot_of<&::fwrite> real_fwrite{"fwrite"};
inline constinit slot_of<&::fputs> real_fputs{"fputs"};
inline constinit slot_of<&::fputc> real_fputc{"fputc"};
inline constinit slot_of<&::putc> real_putc{"putc"};  // _IO_putc forwards here too
inline constinit slot_of<&::putchar> real_putchar{"putchar"};
inline constinit slot_of<&::puts> real_puts{"puts"};
inline constinit slot_of<&::vprintf> real_vprintf{"vprintf"};
inline constinit slot_of<&::vfprintf> real_vfprintf{"vfprintf"};
inline constinit slot_of<&::__vprintf_chk> real___vprintf_chk{"__vprintf_chk"};
inline constinit slot_of<&::__vfprintf_chk> real___vfprintf_chk{"__vfprintf_chk"};
inline constinit slot_of<&::fwrite_unlocked> real_fwrite_unlocked{"fwrite_unlocked"};
inline constinit slot_of<&::fputs_unlocked> real_fputs_unlocked{"fputs_unlocked"};
inline constinit slot_of<&::fputc_unlocked> real_fputc_unlocked{"fputc_unlocked"};
inline constinit slot_of<&::putc_unlocked> real_putc_unlocked{"putc_unlocked"};
inline constinit slot_of<&::putchar_unlocked> real_putchar_unlocked{"putchar_unlocked"};
inline constinit slot_of<&::__overflow> real___overflow{"__overflow"};
inline constinit slot_of<&::register_printf_specifier> real_register_printf_specifier{"register_printf_specifier"};
inline constinit slot_of<&::register_printf_function> real_register_printf_function{"register_printf_function"};
inline constinit slot_of<&::perror> real_perror{"perror"};
inline constinit slot_of<&::vwarn> real_vwarn{"vwarn"};
inline constinit slot_of<&::vwarnx> real_vwarnx{"vwarnx"};
inline constinit slot_of<&::psignal> real_psignal{"psignal"};
inline constinit slot_of<&::psiginfo> real_psiginfo{"psiginfo"};
inline constinit slot_of<&::getopt> real_getopt{"getopt"};
inline constinit slot_of<&::__posix_getopt> real___posix_getopt{"__posix_getopt"};
inline constinit slot_of<&::getopt_long> real_getopt_long{"getopt_long"};
inline constinit slot_of<&::getopt_long_only> real_getopt_long_only{"getopt_long_only"};
inline constinit slot_of<&::__assert_fail> real___assert_fail{"__assert_fail"};
inline constinit slot_of<&::__assert_perror_fail> real___assert_perror_fail{"__assert_perror_fail"};
inline constinit slot_of<&::argp_error> real_argp_error{"argp_error"};
inline constinit slot_of<&::argp_failure> real_argp_failure{"argp_failure"};
inline constinit slot_of<&::dup> real_dup{"dup"};
inline constinit slot_of<&::dup2> real_dup2{"dup2"};
inline constinit slot_of<&::dup3> real_dup3{"dup3"};
inline constinit slot_of<&::fcntl> real_fcntl{"fcntl"};
inline constinit slot_of<&::fcntl64> real_fcntl64{"fcntl64"};
inline constinit slot_of<&::close> real_close{"close"};
inline constinit slot_of<&::close_range> real_close_range{"close_range"};
inline constinit slot_of<&::closefrom> real_closefrom{"closefrom"};
inline constinit slot_of<&::fclose> real_fclose{"fclose"};
inline constinit slot_of<&::freopen> real_freopen{"freopen"};
inline constinit slot_of<&::freopen64> real_freopen64{"freopen64"};
inline constinit slot_of<&::execve> real_execve{"execve"};
inline constinit slot_of<&::execv> real_execv{"execv"};
inline constinit slot_of<&::execvp> real_execvp{"execvp"};
inline constinit slot_of<&::execvpe> real_execvpe{"execvpe"};
inline constinit slot_of<&::fexecve> real_fexecve{"fexecve"};
inline constinit slot_of<&::execveat> real_execveat{"execveat"};
inline constinit slot_of<&::posix_spawn> real_posix_spawn{"posix_spawn"};
inline constinit slot_of<&::posix_spawnp> real_posix_spawnp{"posix_spawnp"};
#pragma GCC diagnostic pop

// Calls `f(slot)` for every slot above: the start-up fills them all, so that
// no call looks anything up after it. A slot left out here is looked up at
// its first call instead.
// The slots the start-up fills. The rest, of functions few programs call
// (printf extensions, reporters of signals and of argp, the rarer getopt
// and assert, the spawn functions), are read from the same tables at their
// first call (forwarding_slot's fill): every start-up would pay for their
// lookups.
template <typename F>
inline void for_each_slot(F f) noexcept {
  f(real_write), f(real_fwrite), f(real_fputs), f(real_fputc), f(real_putc), f(real_putchar), f(real_puts);
  f(real_vprintf), f(real_vfprintf), f(real___vprintf_chk), f(real___vfprintf_chk);
  f(real_fwrite_unlocked), f(real_fputs_unlocked), f(real_fputc_unlocked), f(real_putc_unlocked);
  f(real_putchar_unlocked), f(real___overflow);
  f(real_perror), f(real_vwarn), f(real_vwarnx);
  f(real_getopt), f(real___posix_getopt), f(real_getopt_long);
  f(real___assert_fail);
  f(real_dup), f(real_dup2), f(real_dup3), f(real_fcntl), f(real_fcntl64), f(real_close), f(real_close_range);
  f(real_closefrom), f(real_fclose), f(real_freopen), f(real_freopen64);
  f(real_execve), f(real_execv), f(real_execvp), f(real_execvpe), f(real_fexecve), f(real_execveat);
}
