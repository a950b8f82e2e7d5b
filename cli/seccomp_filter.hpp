// The seccomp side of supervised mode: the filter that hands a program's
// writes to the marked descriptors over to the supervisor, and what such a
// write asks for, read from its notification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <linux/filter.h>
#include <linux/seccomp.h>

namespace vantorel_cli {

// The filter: write, writev and pwritev2 at offset -1 with no flags, on one
// of `fds`, by an x86-64 or i386 caller, go to the listener; everything else
// is allowed. At most max_supervised_fds descriptors.
inline constexpr std::size_t max_supervised_fds = 16;
std::vector<sock_filter> supervision_filter(const std::vector<int> &fds);

// The write a notification asks for, read from its system call number and
// arguments.
struct write_request {
  bool valid = false;      // a write, writev or pwritev2 of a kind served
  int fd = -1;
  bool vector = false;     // writev/pwritev2: `address` is an iovec array of `count` entries
  bool compat = false;     // i386 caller: 32-bit pointers and lengths
  std::uint64_t address = 0;
  std::uint64_t count = 0;  // bytes (write) or iovec entries (writev)
};
write_request decode_request(const seccomp_data &data);

}  // namespace vantorel_cli
