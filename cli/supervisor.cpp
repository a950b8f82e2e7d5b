#include "supervisor.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <linux/futex.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "supervisor_files.hpp"

namespace vantorel_cli {

namespace {

#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL  // Linux 6.9: a pidfd of a thread, not only of a process
#endif

}  // namespace

long raw_write(int fd, const void *buf, std::size_t len) { return ::syscall(SYS_write, fd, buf, len); }

void futex_wait(std::atomic<int> &word, int value, const struct timespec *timeout) {
  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
  ::syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAIT_PRIVATE, value, timeout, nullptr, 0);
}

void futex_wake(std::atomic<int> &word) {
  ::syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Serving allocates nothing and calls the kernel directly for what a
// preloaded library could intercept.
namespace {

struct frame_result {
  std::size_t written;
  int err;
};

bool told_to_stop(const request_room &room) { return room.stopping != nullptr && room.stopping->load(); }

// Writes the frame; a write cut short is finished, but one that would
// block on a non-blocking file stops there (EAGAIN), and so does one that
// a signal ended once the worker is to stop (EINTR).
frame_result write_frame(const request_room &room, int fd, const char *buf, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    long n = raw_write(fd, buf + done, len - done);
    if (n > 0) {
      done += std::size_t(n);
      continue;
    }
    int err = n < 0 ? errno : 0;
    if (err == EINTR && !told_to_stop(room))
      continue;
    return {done, err};
  }
  return {done, 0};
}

void before_waiting(request_room &room) {
  if (void (*f)(void *) = room.may_wait) {
    room.may_wait = nullptr;
    f(room.may_wait_arg);
  }
}

// Writes as write_frame does, but first, on a file where the write may
// wait, gives up the worker's turn to receive (before_waiting); where the
// file can say it would wait, only once it does.
frame_result write_to(request_room &room, int fd, file_kind kind, const char *buf, std::size_t len) {
  std::size_t done = 0;
  if (kind == file_kind::says_so) {
    iovec v{const_cast<char *>(buf), len};
    long n = ::syscall(SYS_pwritev2, fd, &v, 1, -1L, 0L, RWF_NOWAIT);  // at the file's own offset
    if (n > 0)
      done = std::size_t(n);
  } else if (kind == file_kind::terminal && len <= 4096) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0)
      kind = file_kind::never_waits;  // room: the write is taken at once, but for a race
  }
  if (done < len && kind != file_kind::never_waits)
    before_waiting(room);
  frame_result out = done < len ? write_frame(room, fd, buf + done, len - done) : frame_result{0, 0};
  out.written += done;
  return out;
}

bool still_valid(const request_room &room, std::uint64_t id) {
  return ::ioctl(room.listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

long read_caller(pid_t pid, void *to, std::size_t len, const iovec *from, std::size_t pieces) {
  iovec local{to, len};
  return ::process_vm_readv(pid, &local, 1, from, pieces, 0);
}

}  // namespace

namespace {

// Whether one byte of every page of the caller's buffers, from byte `from`
// of them on, can be read: a write the kernel would cut short at a hole is
// left to the kernel, which knows where it stops.
bool readable_from(request_room &room, pid_t pid, std::size_t count, std::size_t from) {
  std::size_t pieces = 0;
  auto flush = [&] {
    bool ok = pieces == 0 || read_caller(pid, room.raw_iov, pieces, room.chunk, pieces) == long(pieces);
    pieces = 0;
    return ok;
  };
  for (std::size_t s = 0; s < count; ++s) {
    std::uintptr_t base = reinterpret_cast<std::uintptr_t>(room.segments[s].iov_base);
    std::size_t len = room.segments[s].iov_len;
    std::size_t skip = std::min(from, len);
    from -= skip;
    for (std::uintptr_t at = base + skip; at < base + len; at = (at | 4095) + 1) {
      room.chunk[pieces++] = {reinterpret_cast<void *>(at), 1};
      if (pieces == std::min(max_iov, sizeof room.raw_iov) && !flush())
        return false;
    }
  }
  return flush();
}

// The marker bytes still owed after `written` bytes of a frame of
// `pre_len`, `data_len` and, when it is the last, the post marker went out,
// `first` when the frame opens the call.
std::size_t owe_markers(const supervisor_state &st, request_room &room, std::size_t pre_len, std::size_t data_len,
                        std::size_t written, bool first) {
  std::size_t n = 0;
  if (written == 0 && first)
    return 0;  // nothing out at all
  if (written < pre_len) {
    std::memcpy(room.owed, st.pre + written, pre_len - written);
    n = pre_len - written;
  }
  std::size_t post_from = written > pre_len + data_len ? written - pre_len - data_len : 0;
  std::memcpy(room.owed + n, st.post + post_from, st.post_len - post_from);
  return n + st.post_len - post_from;
}

// The caller's pieces from (seg, seg_offset) on, at most frame_data_size
// bytes of them, into room.chunk: their number and bytes.
std::pair<std::size_t, std::size_t> frame_pieces(request_room &room, std::size_t count, std::size_t seg,
                                                 std::size_t seg_offset, std::size_t left) {
  std::size_t want = 0, pieces = 0;
  for (std::size_t s = seg, off = seg_offset; s < count && want < std::min(left, frame_data_size); ++s, off = 0) {
    std::size_t take = std::min({room.segments[s].iov_len - off, frame_data_size - want, left - want});
    if (take == 0)
      continue;
    room.chunk[pieces++] = {static_cast<char *>(room.segments[s].iov_base) + off, take};
    want += take;
  }
  return {pieces, want};
}

// Writes the caller's bytes (`e`) to `file` in frames of at most
// frame_data_size of them: the first with the pre marker in front, the last
// with the post marker behind. Each frame is read, and the caller checked
// to be the one that asked, before a byte of it is written.
supervisor_reply write_marked(supervisor_state &st, request_room &room, int file, file_kind kind, std::size_t watch,
                              pid_t pid, const write_extent &e, std::uint64_t id) {
  std::size_t done = 0, seg = 0, seg_offset = 0;
  while (done < e.total) {
    const bool first = done == 0;
    const std::size_t pre_len = first ? st.pre_len : 0;
    auto [pieces, want] = frame_pieces(room, e.count, seg, seg_offset, e.total - done);
    long got = read_caller(pid, room.frame + pre_len, want, room.chunk, pieces);
    int read_err = got < 0 ? errno : 0;
    if (first && (got != long(want) || (e.total > want && !readable_from(room, pid, e.count, want))))
      return {supervisor_reply::proceed, 0, 0, read_err == EPERM ? EPERM : 0};  // the kernel's to count
    if (!still_valid(room, id)) {
      // Gone: what it read may be another process's. A call begun is closed.
      if (!first)
        write_to(room, file, kind, st.post, st.post_len);
      return {supervisor_reply::value, std::int64_t(done), 0};
    }
    std::size_t data = got > 0 ? std::size_t(got) : 0;  // short: its memory went away meanwhile
    const bool last = done + data == e.total || data != want;
    if (first)
      std::memcpy(room.frame, st.pre, pre_len);
    std::size_t len = pre_len + data;
    if (last) {
      std::memcpy(room.frame + len, st.post, st.post_len);
      len += st.post_len;
    }
    frame_result out = write_to(room, file, kind, room.frame, len);
    if (out.err == EINTR && done == 0 && out.written <= pre_len)
      return {};  // stopped before a byte of the caller's went out: the kernel writes it
    if (out.written < len) {
      if (out.err == EAGAIN && (room.owed_len = owe_markers(st, room, pre_len, data, out.written, first)) > 0) {
        room.owed_fd = file;
        room.owed_watch = watch;
        st.markers_owed[watch].store(1);
      }
      return reply_for(pre_len, data, out.written, out.err, done);
    }
    done += data;
    if (last)
      break;
    for (std::size_t left = data; left > 0;) {  // advance past what went out
      std::size_t step = std::min(left, room.segments[seg].iov_len - seg_offset);
      left -= step;
      seg_offset += step;
      if (seg_offset == room.segments[seg].iov_len) {
        ++seg;
        seg_offset = 0;
      }
    }
  }
  return {supervisor_reply::value, std::int64_t(done), 0};
}

int watch_index(const supervisor_state &st, int fd) {
  for (std::size_t i = 0; i < st.watched; ++i)
    if (st.tree_fd[i] == fd)
      return int(i);
  return -1;
}

supervisor_reply refused_or_proceed(int err) {
  return {supervisor_reply::proceed, 0, 0, err == EPERM || err == EACCES ? err : 0};
}

}  // namespace

namespace {

// The markers and what the kernel offers, for any listener.
std::string prepare_common(supervisor_state &st, std::size_t fd_count, std::string_view pre, std::string_view post) {
  if (fd_count == 0 || fd_count > max_supervised_fds)
    return "too many descriptors to watch (at most " + std::to_string(max_supervised_fds) + ")";
  if (pre.size() > max_marker || post.size() > max_marker)
    return "markers longer than " + std::to_string(max_marker) + " bytes";
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
    return std::string("seccomp notifications: ") + std::strerror(errno);
  if (sizes.seccomp_notif > sizeof request_room::notif || sizes.seccomp_notif_resp > sizeof request_room::resp)
    return "seccomp notifications larger than expected";
  st.notif_size = std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif));
  st.resp_size = std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp));
  std::memcpy(st.pre, pre.data(), pre.size());
  st.pre_len = pre.size();
  std::memcpy(st.post, post.data(), post.size());
  st.post_len = post.size();
  int self = int(::syscall(SYS_pidfd_open, ::gettid(), PIDFD_THREAD));
  st.thread_pidfds = self >= 0;
  if (self >= 0)
    ::close(self);
  st.watched = 0;
  st.own_pid = 0;
  return {};
}

void watch_file(supervisor_state &st, int tree_fd, const struct stat &file) {
  st.tree_fd[st.watched] = tree_fd;
  st.dev[st.watched] = file.st_dev;
  st.ino[st.watched] = file.st_ino;
  st.mode[st.watched] = file.st_mode;
  st.rdev[st.watched++] = file.st_rdev;
}

}  // namespace

std::string prepare_supervisor(supervisor_state &st, const supervised_writes &s) {
  if (std::string why = prepare_common(st, s.fds.size(), s.pre, s.post); !why.empty())
    return why;
  for (int fd : s.fds) {
    struct stat file {};
    if (::fstat(fd, &file) != 0)
      return "descriptor " + std::to_string(fd) + ": " + std::strerror(errno);
    watch_file(st, fd, file);
  }
  const pid_t me = ::getpid();
  st.own_pid = ::syscall(SYS_kcmp, me, me, KCMP_FILE, s.fds[0], s.fds[0]) == 0 ? me : 0;  // CONFIG_KCMP
  return {};
}

std::string prepare_listener_state(supervisor_state &st, const int *tree_fds, const struct stat *files,
                                   std::size_t count, std::string_view pre, std::string_view post) {
  if (std::string why = prepare_common(st, count, pre, post); !why.empty())
    return why;
  for (std::size_t i = 0; i < count; ++i)
    watch_file(st, tree_fds[i], files[i]);
  return {};
}

const seccomp_notif *receive_request(const supervisor_state &st, request_room &room) {
  auto *notif = reinterpret_cast<seccomp_notif *>(room.notif);
  std::memset(room.notif, 0, st.notif_size);
  if (::ioctl(room.listener, SECCOMP_IOCTL_NOTIF_RECV, notif) != 0)
    return nullptr;  // the caller is gone (ENOENT) or a signal came in between
  return notif;
}

supervisor_reply serve_request(supervisor_state &st, request_room &room, const seccomp_notif &n) {
  const supervisor_reply proceed{};
  if (st.pass_through.load(std::memory_order_relaxed))
    return proceed;
  write_request req = decode_request(n.data);
  const int watch = req.valid ? watch_index(st, req.fd) : -1;
  if (watch < 0)
    return proceed;
  const pid_t pid = pid_t(n.pid);
  if (req.vector && req.count > 0 && req.count <= max_iov) {
    std::size_t size = std::size_t(req.count) * (req.compat ? 8 : 16);
    iovec array{reinterpret_cast<void *>(req.address), size};
    if (long got = read_caller(pid, room.raw_iov, size, &array, 1); got != long(size))
      return refused_or_proceed(got < 0 ? errno : 0);  // EFAULT is the kernel's to give
  }
  const write_extent e = plan_write(req, room.raw_iov, room.segments);
  if (e.to_kernel)
    return proceed;
  caller_file f = open_caller_file(st, room, watch, pid, req.fd);
  if (f.fd < 0)
    return refused_or_proceed(f.err);
  bool terminal = false;
  if (f.fd == 0 || background_stop(f.fd, f.file, pid, terminal)) {
    f.close();  // another file now, not marked; or the kernel stops the caller
    return proceed;
  }
  if (st.markers_owed[watch].load() != 0) {
    if (::fcntl(f.fd, F_GETFL) & O_NONBLOCK) {
      f.close();
      return {supervisor_reply::failure, 0, EAGAIN};
    }
    before_waiting(room);
    while (st.markers_owed[watch].load() != 0) {
      if (told_to_stop(room)) {
        f.close();
        return proceed;  // the kernel writes it, in the caller's own wait
      }
      futex_wait(st.markers_owed[watch], 1);
    }
  }
  supervisor_reply r = write_marked(st, room, f.fd, kind_of(f.file, terminal), std::size_t(watch), pid, e, n.id);
  if (room.owed_fd == f.fd && f.own)
    room.owed_fd = int(::syscall(SYS_fcntl, f.fd, F_DUPFD_CLOEXEC, 3));  // finish_markers closes it
  else if (room.owed_fd != f.fd)
    f.close();
  return r;
}

bool send_reply(const supervisor_state &st, request_room &room, std::uint64_t id, const supervisor_reply &r) {
  auto *resp = reinterpret_cast<seccomp_notif_resp *>(room.resp);
  std::memset(room.resp, 0, st.resp_size);
  resp->id = id;
  if (r.kind == supervisor_reply::proceed)
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  else if (r.kind == supervisor_reply::value)
    resp->val = r.val;
  else
    resp->error = -r.error;
  return ::ioctl(room.listener, SECCOMP_IOCTL_NOTIF_SEND, resp) == 0;  // ENOENT: it died meanwhile
}

void finish_markers(supervisor_state &st, request_room &room) {
  if (room.owed_fd < 0)
    return;
  before_waiting(room);
  for (std::size_t done = 0; done < room.owed_len;) {
    long n = raw_write(room.owed_fd, room.owed + done, room.owed_len - done);
    if (n > 0) {
      done += std::size_t(n);
    } else if (n < 0 && errno == EAGAIN && !told_to_stop(room)) {
      pollfd p{room.owed_fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (!(n < 0 && errno == EINTR) || told_to_stop(room)) {
      break;
    }
  }
  ::close(room.owed_fd);
  room.owed_fd = -1;
  room.owed_len = 0;
  st.markers_owed[room.owed_watch].store(0);
  futex_wake(st.markers_owed[room.owed_watch]);
}

void clear_room(request_room &room) {
  for (auto &c : room.callers)
    if (c.pidfd >= 0) {
      ::close(c.pidfd);
      c = {};
    }
}

int send_listener(int channel, int listener) {
  char byte = 0;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec part{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &listener, sizeof listener);
  long sent;
  do
    sent = ::sendmsg(channel, &msg, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  return sent == 1 ? 0 : sent < 0 ? errno : EPIPE;
}

int receive_listener(int channel) {
  char byte;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec part{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  long got;
  do
    got = ::recvmsg(channel, &msg, MSG_CMSG_CLOEXEC);
  while (got < 0 && errno == EINTR);
  cmsghdr *c = got > 0 ? CMSG_FIRSTHDR(&msg) : nullptr;
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS)
    return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

}  // namespace vantorel_cli
