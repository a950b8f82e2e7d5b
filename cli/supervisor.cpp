#include "supervisor.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace vantorel_cli {

namespace {

#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL  // Linux 6.9: a pidfd of a thread, not only of a process
#endif

}  // namespace

long raw_write(int fd, const void *buf, std::size_t len) { return ::syscall(SYS_write, fd, buf, len); }

// Serving allocates nothing and calls the kernel directly for what a
// preloaded library could intercept.
namespace {

struct frame_result {
  std::size_t written;
  int err;
};

// Writes the frame; a write cut short is finished, but one that would
// block on a non-blocking file stops there (EAGAIN).
frame_result write_frame(int fd, const char *buf, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    long n = raw_write(fd, buf + done, len - done);
    if (n > 0) {
      done += std::size_t(n);
      continue;
    }
    int err = n < 0 ? errno : 0;
    if (err == EINTR)
      continue;
    return {done, err};
  }
  return {done, 0};
}

// Under `stty tostop` a write from a background process group stops it:
// the kernel does that when it runs the call itself.
bool background_stop(int fd, const struct stat &file, pid_t pid) {
  termios t{};
  if (!S_ISCHR(file.st_mode) || ::ioctl(fd, TCGETS, &t) != 0 || (t.c_lflag & TOSTOP) == 0)
    return false;
  char path[48];
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the digits and "/stat" with its NUL follow
  std::memcpy(path, "/proc/", 6);
  auto [end, ec] = std::to_chars(path + 6, path + 40, pid);
  // Six bytes: the NUL comes along.
  std::memcpy(end, "/stat", 6);  // NOLINT(bugprone-not-null-terminated-result): it is terminated
  int proc = ::open(path, O_RDONLY | O_CLOEXEC);
  if (proc < 0)
    return false;
  char text[512];
  long n = ::read(proc, text, sizeof text);
  ::close(proc);
  return n > 0 && writes_from_background(std::string_view(text, std::size_t(n)), major(file.st_rdev),
                                         minor(file.st_rdev));
}

bool still_valid(const request_room &room, std::uint64_t id) {
  return ::ioctl(room.listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

long read_caller(pid_t pid, void *to, std::size_t len, const iovec *from, std::size_t pieces) {
  iovec local{to, len};
  return ::process_vm_readv(pid, &local, 1, from, pieces, 0);
}

// The process of thread `tid`, where pidfd_open takes no thread: read from
// /proc/TID/status; 0 when it cannot be.
pid_t process_of(pid_t tid) {
  char path[48];
  std::memcpy(path, "/proc/", 6);  // NOLINT(bugprone-not-null-terminated-result): terminated below
  auto [end, ec] = std::to_chars(path + 6, path + 40, tid);
  std::memcpy(end, "/status", 8);  // NOLINT(bugprone-not-null-terminated-result): with its NUL
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  char text[1024];
  long n = ::read(fd, text, sizeof text);
  ::close(fd);
  std::string_view s(text, n > 0 ? std::size_t(n) : 0);
  std::size_t at = s.find("\nTgid:\t");
  pid_t tgid = 0;
  if (at != std::string_view::npos)
    std::from_chars(s.data() + at + 7, s.data() + s.size(), tgid);
  return tgid;
}

int open_pidfd(const supervisor_state &st, pid_t tid) {
  if (st.thread_pidfds)
    return int(::syscall(SYS_pidfd_open, tid, PIDFD_THREAD));
  long fd = ::syscall(SYS_pidfd_open, tid, 0);
  if (fd < 0 && errno == EINVAL)  // a thread other than the first
    if (pid_t process = process_of(tid); process > 0)
      fd = ::syscall(SYS_pidfd_open, process, 0);
  return int(fd);
}

// The caller's open file for its descriptor `fd`, a copy in this process;
// -errno when it cannot be had (EBADF: not open; EPERM: not ours to take).
int fetch_file(const supervisor_state &st, request_room &room, pid_t tid, int fd) {
  request_room::known_caller *c = nullptr;
  for (auto &k : room.callers)
    if (k.tid == tid && k.pidfd >= 0)
      c = &k;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (c == nullptr) {
      c = &room.callers[room.next_caller++ % std::size(room.callers)];
      if (c->pidfd >= 0)
        ::close(c->pidfd);
      c->tid = tid;
      c->pidfd = open_pidfd(st, tid);
      if (c->pidfd < 0) {
        int err = errno;
        c->tid = 0;
        return -err;
      }
    }
    long got = ::syscall(SYS_pidfd_getfd, c->pidfd, fd, 0);
    if (got >= 0)
      return int(got);
    if (errno != ESRCH || attempt > 0)
      return -errno;
    ::close(c->pidfd);  // a process gone: the thread number is another's now
    c->pidfd = -1;
    c->tid = 0;
    c = nullptr;
  }
  return -ESRCH;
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
supervisor_reply write_marked(supervisor_state &st, request_room &room, int file, std::size_t watch, pid_t pid,
                              const write_extent &e, std::uint64_t id) {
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
        write_frame(file, st.post, st.post_len);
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
    frame_result out = write_frame(file, room.frame, len);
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

std::string prepare_supervisor(supervisor_state &st, const supervised_writes &s) {
  if (s.fds.empty() || s.fds.size() > max_supervised_fds)
    return "too many descriptors to watch (at most " + std::to_string(max_supervised_fds) + ")";
  if (s.pre.size() > max_marker || s.post.size() > max_marker)
    return "markers longer than " + std::to_string(max_marker) + " bytes";
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
    return std::string("seccomp notifications: ") + std::strerror(errno);
  if (sizes.seccomp_notif > sizeof request_room::notif || sizes.seccomp_notif_resp > sizeof request_room::resp)
    return "seccomp notifications larger than expected";
  st.notif_size = std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif));
  st.resp_size = std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp));
  std::memcpy(st.pre, s.pre.data(), s.pre.size());
  st.pre_len = s.pre.size();
  std::memcpy(st.post, s.post.data(), s.post.size());
  st.post_len = s.post.size();
  st.watched = 0;
  for (int fd : s.fds) {
    struct stat file {};
    if (::fstat(fd, &file) != 0)
      return "descriptor " + std::to_string(fd) + ": " + std::strerror(errno);
    st.tree_fd[st.watched] = fd;
    st.dev[st.watched] = file.st_dev;
    st.ino[st.watched++] = file.st_ino;
  }
  int self = int(::syscall(SYS_pidfd_open, ::gettid(), PIDFD_THREAD));
  st.thread_pidfds = self >= 0;
  if (self >= 0)
    ::close(self);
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
  write_request req = decode_request(n.data);
  const int watch = req.valid ? watch_index(st, req.fd) : -1;
  if (watch < 0)
    return proceed;
  const pid_t pid = pid_t(n.pid);
  if (req.vector && req.count > 0 && req.count <= max_iov) {
    std::size_t size = std::size_t(req.count) * (req.compat ? 8 : 16);
    iovec array{reinterpret_cast<void *>(req.address), size};
    if (read_caller(pid, room.raw_iov, size, &array, 1) != long(size))
      return refused_or_proceed(errno);  // EFAULT is the kernel's to give
  }
  const write_extent e = plan_write(req, room.raw_iov, room.segments);
  if (e.to_kernel)
    return proceed;
  const int file = fetch_file(st, room, pid, req.fd);
  if (file < 0)
    return refused_or_proceed(-file);
  struct stat now {};
  supervisor_reply r = proceed;
  if (::fstat(file, &now) != 0 || now.st_dev != st.dev[watch] || now.st_ino != st.ino[watch] ||
      background_stop(file, now, pid)) {
    ::close(file);  // another file now, not marked; or the kernel stops the caller
    return proceed;
  }
  if (st.markers_owed[watch].load() != 0) {
    if (::fcntl(file, F_GETFL) & O_NONBLOCK) {
      ::close(file);
      return {supervisor_reply::failure, 0, EAGAIN};
    }
    while (st.markers_owed[watch].load() != 0)
      st.markers_owed[watch].wait(1);
  }
  r = write_marked(st, room, file, std::size_t(watch), pid, e, n.id);
  if (room.owed_fd != file)
    ::close(file);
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
  for (std::size_t done = 0; done < room.owed_len;) {
    long n = raw_write(room.owed_fd, room.owed + done, room.owed_len - done);
    if (n > 0) {
      done += std::size_t(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{room.owed_fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  ::close(room.owed_fd);
  room.owed_fd = -1;
  room.owed_len = 0;
  st.markers_owed[room.owed_watch].store(0);
  st.markers_owed[room.owed_watch].notify_all();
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
