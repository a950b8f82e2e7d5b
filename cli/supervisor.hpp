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

// The room the supervisor serves requests in: one frame carries at most
// frame_data_size of the caller's bytes between the markers.
inline constexpr std::size_t frame_data_size = 256 * 1024;
inline constexpr std::size_t max_marker = 4096;
inline constexpr std::size_t max_iov = 1024;  // UIO_MAXIOV: more is EINVAL, left to the kernel

// What the supervisor serves and the memory it serves each request in, some
// 280 KiB: filled before it runs (prepare_supervisor), so that serving
// allocates nothing. The supervisor's own lies in static storage; a test
// may serve requests with one of its own.
struct supervisor_state {
  int listener = -1;
  pid_t own_pid = 0;  // the process that holds own_fd, the supervisor
  std::size_t watched = 0;
  int tree_fd[max_supervised_fds];  // the descriptor number in the program
  int own_fd[max_supervised_fds];   // the supervisor's copy of what it was
  char pre[max_marker];
  std::size_t pre_len = 0;
  char post[max_marker];
  std::size_t post_len = 0;
  std::size_t notif_size = 0, resp_size = 0;  // as the kernel has them
  alignas(16) unsigned char notif[1024];
  alignas(16) unsigned char resp[1024];
  unsigned char raw_iov[max_iov * sizeof(iovec)];
  iovec segments[max_iov];  // the caller's buffers
  iovec chunk[max_iov];     // the part of them one frame carries
  char frame[max_marker + frame_data_size + max_marker];
};

// Fills `st` for `s`: the markers, the kernel's notification sizes and a
// copy of each descriptor (numbered from 3 up, close-on-exec), which stand
// for the files the program's descriptors are now. The listener and own_pid
// are left to the process that serves. Empty, or why it cannot be
// (nothing is left open then).
std::string prepare_supervisor(supervisor_state &st, const supervised_writes &s);

// Closes the copies prepare_supervisor made.
void release_copies(supervisor_state &st);

// Waits for the next notification on st.listener and receives it into st's
// room; null when there was none to receive (its caller is gone, or a
// signal came).
const seccomp_notif *receive_request(supervisor_state &st);

// Serves the notification `n`: when it is a write to one of the watched
// files (the same file still, compared with kcmp), reads the caller's bytes
// and writes them to st's copy between the markers, in frames. Says what the
// caller's call is to return; "proceed" (the kernel runs the call itself)
// in every doubtful case.
supervisor_reply serve_request(supervisor_state &st, const seccomp_notif &n);

// Answers the notification `id` with `r`; false when its caller has gone
// meanwhile.
bool send_reply(supervisor_state &st, std::uint64_t id, const supervisor_reply &r);

// Receives, serves and answers notifications until the filter has no users
// left.
void serve_until_unused(supervisor_state &st);

// Handing the listener from the process that installed the filter to the
// supervisor, over a Unix socket: 0 or the errno of the send; the received
// descriptor (close-on-exec), or -1 at end of file or on error.
int send_listener(int channel, int listener);
int receive_listener(int channel);

// The supervisor's process: blocks and ignores every signal, leaves the
// session, closes every descriptor but `channel` and st's copies, receives
// the listener on `channel` (end of file: the filter never went in), serves
// until the filter has no users left, and exits.
[[noreturn]] void supervisor_main(supervisor_state &st, int channel);

// write(2) as a system call, past any preloaded library.
long raw_write(int fd, const void *buf, std::size_t len);

}  // namespace vantorel_cli
