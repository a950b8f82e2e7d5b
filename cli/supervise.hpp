// Supervised mode: for a program the preload library cannot reach (static,
// Go, static musl, static i386), the command installs a seccomp filter that
// hands the program's writes to the marked descriptors to a watching process,
// the supervisor, which writes them with the markers around them and answers
// with the caller's byte count. The program keeps the command's pid, signals,
// job control, exit status and core dumps.
//
// The supervisor is the one place where a fault makes a whole process tree
// fail (the filter cannot be removed, so once it is gone every marked write
// fails with ENOSYS). It is kept small: it allocates nothing once it runs,
// ignores and blocks every signal, lives in a session of its own outside the
// filtered tree, and leaves every doubtful case to the kernel ("continue":
// the program's own write goes through unmarked, exactly as native).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "options.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>

namespace vantorel_cli {

// Whether a kernel release ("6.18.44-fc", "5.19.0") has the seccomp
// notifications that wait killably once received (5.19 and later); false when
// the release cannot be read.
bool kernel_supports_supervision(std::string_view release);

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

// What the supervisor answers.
struct supervisor_reply {
  enum kind_t { proceed, value, failure } kind = proceed;  // proceed: the kernel runs the call itself
  std::int64_t val = 0;   // with value: the byte count the call returns
  int error = 0;          // with failure: the errno it returns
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

// What the supervisor is to watch: the descriptors whose writes it marks,
// as they are open now, and the markers.
struct supervised_writes {
  std::vector<int> fds;
  std::string pre;
  std::string post;
};

// Whether COMMAND runs supervised, and what is watched then. (Why a program
// that only supervision reaches runs uncoloured is the verdict's warning.)
struct supervision_plan {
  bool supervise = false;
  supervised_writes watch;
  std::string program;  // the file judged
};
supervision_plan plan_supervision(const options &o, const check_context &ctx);

// "2" or "1,2", for messages.
std::string describe_fds(const std::vector<int> &fds);

// Starts the supervisor and installs the filter in this process, which is
// about to exec COMMAND: sets no-new-privileges, forks the supervisor off
// (twice, so it is no child of COMMAND), installs the filter and hands its
// listener over. `error` is empty on success, and also when a supervised
// tree around this process already holds the one listener a process may
// have (EBUSY: that supervisor marks the writes). Otherwise it says why, and
// this process runs on unfiltered (no-new-privileges may be set) unless
// `fatal`: the filter is in place without a supervisor, so marked writes
// would fail; the message has then been written already, on a copy of
// descriptor 2 outside the filter.
struct supervision_start {
  std::string error;
  bool fatal = false;
};
supervision_start start_supervision(const supervised_writes &s);

}  // namespace vantorel_cli
