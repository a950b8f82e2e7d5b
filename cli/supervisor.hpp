// The supervisor: the process that receives the notifications of the
// program's writes to the marked descriptors, writes each with the markers
// around it and answers with the caller's byte count.
//
// It is the one place where a fault makes a whole process tree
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

#include <sys/types.h>
#include <sys/uio.h>

#include "seccomp_filter.hpp"

namespace vantorel_cli {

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

// Everything the supervisor uses lies in static storage, filled before it
// is forked off.
constexpr std::size_t chunk_size = 256 * 1024;
constexpr std::size_t max_marker = 4096;
constexpr std::size_t max_iov = 1024;  // UIO_MAXIOV: more is EINVAL, left to the kernel

struct supervisor_state {
  int listener = -1;
  std::size_t watched = 0;
  int tree_fd[max_supervised_fds];  // the descriptor number in the program
  int own_fd[max_supervised_fds];   // the supervisor's copy of what it was
  char pre[max_marker];
  std::size_t pre_len = 0;
  char post[max_marker];
  std::size_t post_len = 0;
  std::size_t notif_size = 0, resp_size = 0;
  pid_t own_pid = 0;
  alignas(16) unsigned char notif[1024];
  alignas(16) unsigned char resp[1024];
  unsigned char raw_iov[max_iov * sizeof(iovec)];
  iovec segments[max_iov];  // the caller's buffers
  iovec chunk[max_iov];     // the part of them one frame carries
  char frame[max_marker + chunk_size + max_marker];
};

extern supervisor_state state;

long raw_write(int fd, const void *buf, std::size_t len);

// The supervisor's process, with the listener to come on `channel`.
[[noreturn]] void supervisor_main(int channel);

}  // namespace vantorel_cli
