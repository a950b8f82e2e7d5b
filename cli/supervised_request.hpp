// What the supervisor works out from a notification alone, without a system
// call: how much of a write the kernel would take, what the caller's call
// returns after the supervisor wrote part or all of it, and whether the
// caller writes from the background of its terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sys/uio.h>

#include "seccomp_filter.hpp"

namespace vantorel_cli {

// The kernel's cap on one read or write: INT_MAX rounded down to a page.
inline constexpr std::size_t max_rw_count = 0x7ffff000;
// More iovec entries than this is EINVAL (UIO_MAXIOV).
inline constexpr std::size_t max_iov = 1024;
// Below this every address is the user's on any x86-64 kernel (four-level
// paging puts the top at 2^47 less a page). A range that reaches above it
// is EFAULT there, and is left to the kernel to judge everywhere.
inline constexpr std::uint64_t user_space_top = (std::uint64_t(1) << 47) - 2 * 4096;

// The bytes a write takes, as the kernel checks them before copying one:
// `segments` holds `count` buffers of `total` bytes (at most max_rw_count,
// later buffers cut as the kernel cuts them). `to_kernel` when the kernel
// is to give the result itself: nothing to write, more entries than it
// takes, a negative length (EINVAL), a range above the user's addresses
// (EFAULT).
struct write_extent {
  bool to_kernel = true;
  std::size_t count = 0;
  std::size_t total = 0;
};

// For `req`: a write's one buffer, or a writev's array as read from the
// caller (`raw_iov`, 16 bytes an entry, 8 for an i386 caller), decoded into
// `segments` (room for max_iov).
write_extent plan_write(const write_request &req, const unsigned char *raw_iov, iovec *segments);

// What the supervisor answers.
struct supervisor_reply {
  enum kind_t { proceed, value, failure } kind = proceed;  // proceed: the kernel runs the call itself
  std::int64_t val = 0;   // with value: the byte count the call returns
  int error = 0;          // with failure: the errno it returns
  // With proceed: the errno of the read or the fetch the caller's process
  // refused (EPERM, EACCES); its write goes out unmarked.
  int refused = 0;
};

// The answer once the supervisor has written `written` bytes (errno `err`
// when it stopped short) of a frame of `pre_len` marker bytes, `data_len` of
// the caller's bytes and the post marker, after `data_before` of the caller's
// bytes went out in earlier frames of the same call. All of the data out is
// the caller's count; part of it is a short write; none of it is the error
// the write met, except EPIPE, which the kernel repeats so that the caller
// also gets its SIGPIPE.
supervisor_reply reply_for(std::size_t pre_len, std::size_t data_len, std::size_t written, int err,
                           std::size_t data_before = 0);

// Whether a process with this /proc/PID/stat line writes from a background
// process group of its controlling terminal, the device major:minor.
bool writes_from_background(std::string_view proc_stat, unsigned tty_major, unsigned tty_minor);

}  // namespace vantorel_cli
