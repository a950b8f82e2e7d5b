// The supervisor's work on one notification: when it is a write to one of
// the marked files, it fetches the caller's own open file (pidfd_getfd),
// reads the caller's bytes, writes them with the markers around them and
// answers with the caller's byte count.
//
// It is the one place where a fault makes a whole process tree fail (the
// filter cannot be removed). So it is kept small: serving allocates
// nothing, holds no file of the tree between requests, checks after every
// read of the caller's memory that the caller is still the one that asked
// (a dead caller's pid may already be another process's), and leaves every
// doubtful case to the kernel ("proceed": the program's own write goes
// through unmarked, exactly as native).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "seccomp_filter.hpp"
#include "supervised_request.hpp"

namespace vantorel_cli {

// What the supervisor is to watch: the descriptors whose writes it marks,
// as they are open now, and the markers.
struct supervised_writes {
  std::vector<int> fds;
  std::string pre;
  std::string post;
};

// One frame carries at most frame_data_size of the caller's bytes between
// the markers.
inline constexpr std::size_t frame_data_size = 256 * 1024;
inline constexpr std::size_t max_marker = 4096;

// What every worker serves, filled before the first request
// (prepare_supervisor) and only read then, but for the markers owed.
struct supervisor_state {
  std::size_t watched = 0;
  int tree_fd[max_supervised_fds];  // the descriptor number in the program
  dev_t dev[max_supervised_fds];    // and the file it was
  ino_t ino[max_supervised_fds];
  mode_t mode[max_supervised_fds];
  dev_t rdev[max_supervised_fds];
  char pre[max_marker];
  std::size_t pre_len = 0;
  char post[max_marker];
  std::size_t post_len = 0;
  std::size_t notif_size = 0, resp_size = 0;  // as the kernel has them
  bool thread_pidfds = false;  // pidfd_open takes a thread (PIDFD_THREAD, Linux 6.9)
  // The process whose own descriptors tree_fd[] are still the watched
  // files: vantorel, while COMMAND runs. A caller's descriptor that is the
  // same open file (kcmp) is written through vantorel's own, which spares
  // fetching it; 0 where there are none (or no kcmp).
  pid_t own_pid = 0;
  // Set while a worker still owes marker bytes to watched file i after a
  // short write to it that would have blocked: the next write to it waits,
  // or, when it would not block, fails with EAGAIN.
  std::atomic<int> markers_owed[max_supervised_fds] = {};
  // Set when the program the filter was installed for did not start after
  // all: the process goes on with its library, which marks its writes, and
  // every call is let through.
  std::atomic<bool> pass_through{false};
};

// The room one worker serves requests in, some 300 KiB: its listener, the
// kernel's structures, the caller's buffers and a frame.
struct request_room {
  int listener = -1;
  alignas(16) unsigned char notif[1024];
  alignas(16) unsigned char resp[1024];
  unsigned char raw_iov[max_iov * 16];
  iovec segments[max_iov];  // the caller's buffers
  iovec chunk[max_iov];     // the part of them one frame carries
  // Pidfds of recent callers: a pidfd never stands for another process,
  // so one whose process is gone fails and is opened again.
  struct known_caller {
    pid_t tid = 0;
    int pidfd = -1;
  } callers[8];
  unsigned next_caller = 0;
  // Called once, if set, before the request may wait on a file (a write to
  // a full pipe, to a terminal nobody reads): the worker's turn to receive
  // goes to another then.
  void (*may_wait)(void *) = nullptr;
  void *may_wait_arg = nullptr;
  // Set, when not null, once the worker is to stop: a wait of the request,
  // which a signal then ends, is not taken up again. A write that has not
  // begun goes to the kernel, which waits in the caller; one begun returns
  // the caller's part of what went out.
  const std::atomic<bool> *stopping = nullptr;
  // After a short write that would have blocked: the caller's file and the
  // marker bytes still owed to it (finish_markers).
  int owed_fd = -1;
  std::size_t owed_watch = 0;
  char owed[2 * max_marker];
  std::size_t owed_len = 0;
  char frame[max_marker + frame_data_size + max_marker];
};

// Fills `st` for `s`: the markers, the kernel's notification sizes, what it
// offers, and the file each descriptor is now (the descriptors are not
// kept). Empty, or why it cannot be.
std::string prepare_supervisor(supervisor_state &st, const supervised_writes &s);

// Fills `st` for the listener of another process: its descriptors
// `tree_fds` are the files `files` (as fstat found them, from copies of
// its descriptors), and its markers. None of this process's descriptors
// stands for them (own_pid 0). Empty, or why it cannot be.
std::string prepare_listener_state(supervisor_state &st, const int *tree_fds, const struct stat *files,
                                   std::size_t count, std::string_view pre, std::string_view post);

// Waits for the next notification on room.listener and receives it into
// the room; null when there was none to receive (its caller is gone, or a
// signal came).
const seccomp_notif *receive_request(const supervisor_state &st, request_room &room);

// Serves the notification `n`: when it is a write to one of the watched
// files (the caller's descriptor still names it), reads the caller's bytes
// and writes them to the caller's own open file between the markers, in
// frames. Says what the caller's call is to return; "proceed" (the kernel
// runs the call itself) in every doubtful case.
supervisor_reply serve_request(supervisor_state &st, request_room &room, const seccomp_notif &n);

// Answers the notification `id` with `r`; false when its caller has gone
// meanwhile.
bool send_reply(const supervisor_state &st, request_room &room, std::uint64_t id, const supervisor_reply &r);

// After the answer: writes the marker bytes serve_request still owes to a
// file that would have blocked, once it takes them, and lets the next
// write to that file go on. Nothing when none are owed.
void finish_markers(supervisor_state &st, request_room &room);

// Closes the pidfds the room keeps.
void clear_room(request_room &room);

// Handing the listener from the process that installed the filter to the
// supervisor, over a Unix socket: 0 or the errno of the send; the received
// descriptor (close-on-exec), or -1 at end of file or on error.
int send_listener(int channel, int listener);
int receive_listener(int channel);

// write(2) as a system call, past any preloaded library.
long raw_write(int fd, const void *buf, std::size_t len);

// Waiting while `word` holds `value` (or until `timeout`, when not null, or
// a signal), and waking every waiter, through the kernel's futex.
void futex_wait(std::atomic<int> &word, int value, const struct timespec *timeout = nullptr);
void futex_wake(std::atomic<int> &word);

}  // namespace vantorel_cli
