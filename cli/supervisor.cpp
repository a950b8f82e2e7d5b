#include "supervisor.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace vantorel_cli {

namespace {

// Since Linux 6.6: the listener can wake the supervisor on the caller's CPU,
// meant to shorten each round trip (older headers lack the names).
#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif

}  // namespace

supervisor_reply reply_for(std::size_t pre_len, std::size_t data_len, std::size_t written, int err,
                           std::size_t data_before) {
  std::size_t data_out = written <= pre_len ? 0 : std::min(written - pre_len, data_len);
  std::size_t total = data_before + data_out;
  if (data_out == data_len || total > 0)
    return {supervisor_reply::value, std::int64_t(total), 0};
  if (err == 0 || err == EPIPE)
    return {supervisor_reply::proceed, 0, 0};
  return {supervisor_reply::failure, 0, err};
}

bool writes_from_background(std::string_view proc_stat, unsigned tty_major, unsigned tty_minor) {
  // "pid (comm) state ppid pgrp session tty_nr tpgid ...": comm may hold
  // anything, so the fields are counted from its last ')'.
  std::size_t close = proc_stat.rfind(')');
  if (close == std::string_view::npos)
    return false;
  long field[6] = {};
  const char *p = proc_stat.data() + close + 1, *end = proc_stat.data() + proc_stat.size();
  for (int i = 0; i < 6; ++i) {
    while (p < end && *p == ' ')
      ++p;
    if (i == 0) {  // the state letter
      while (p < end && *p != ' ')
        ++p;
      continue;
    }
    auto [after, ec] = std::from_chars(p, end, field[i]);
    if (ec != std::errc())
      return false;
    p = after;
  }
  const long pgrp = field[2], tty_nr = field[4], tpgid = field[5];
  unsigned major = unsigned(tty_nr >> 8) & 0xfff;
  unsigned minor = unsigned(tty_nr & 0xff) | (unsigned(tty_nr >> 12) & 0xfff00);
  return major == tty_major && minor == tty_minor && tpgid > 0 && pgrp != tpgid;
}

long raw_write(int fd, const void *buf, std::size_t len) { return ::syscall(SYS_write, fd, buf, len); }

// Serving allocates nothing and calls the kernel directly for what a
// preloaded library could intercept.
namespace {

struct frame_result {
  std::size_t written;
  int err;
};

// Writes the frame; a short write is finished, waiting briefly for a
// non-blocking terminal to take more once part of it is out.
frame_result write_frame(int fd, const char *buf, std::size_t len) {
  std::size_t done = 0;
  int waits = 0;
  while (done < len) {
    long n = raw_write(fd, buf + done, len - done);
    if (n > 0) {
      done += std::size_t(n);
      continue;
    }
    int err = n < 0 ? errno : 0;
    if (err == EINTR)
      continue;
    if (err == EAGAIN && done > 0 && waits++ < 50) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return {done, err};
  }
  return {done, 0};
}

// Under `stty tostop` a write from a background process group stops it:
// the kernel does that when it runs the call itself.
bool background_stop(int own_fd, pid_t pid) {
  termios t{};
  if (::tcgetattr(own_fd, &t) != 0 || (t.c_lflag & TOSTOP) == 0)
    return false;
  struct stat st {};
  if (::fstat(own_fd, &st) != 0)
    return false;
  char path[48];
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the digits and "/stat" with its NUL follow
  std::memcpy(path, "/proc/", 6);
  auto [end, ec] = std::to_chars(path + 6, path + 40, pid);
  // Six bytes: the NUL comes along.
  std::memcpy(end, "/stat", 6);  // NOLINT(bugprone-not-null-terminated-result): it is terminated
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char text[512];
  long n = ::read(fd, text, sizeof text);
  ::close(fd);
  return n > 0 && writes_from_background(std::string_view(text, std::size_t(n)), major(st.st_rdev),
                                         minor(st.st_rdev));
}

bool still_valid(const supervisor_state &st, std::uint64_t id) {
  return ::ioctl(st.listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

// The supervisor's copy of the file the program's descriptor `fd` was, when
// it is that file still; -1 when it is not watched or now another file.
int watched_copy(const supervisor_state &st, int fd, pid_t pid) {
  int own = -1;
  for (std::size_t i = 0; i < st.watched; ++i)
    if (st.tree_fd[i] == fd)
      own = st.own_fd[i];
  if (own < 0 || ::syscall(SYS_kcmp, st.own_pid, pid, KCMP_FILE, own, fd) != 0)
    return -1;
  return own;
}

// The caller's buffers into st.segments: their number, 0 when the kernel is
// to run the call (no entries, more than it takes, an array it cannot read).
std::size_t caller_buffers(supervisor_state &st, const write_request &req, pid_t pid) {
  if (!req.vector) {
    st.segments[0] = {reinterpret_cast<void *>(req.address), std::size_t(req.count)};
    return 1;
  }
  if (req.count == 0 || req.count > max_iov)
    return 0;
  const std::size_t count = std::size_t(req.count);
  std::size_t size = count * (req.compat ? 8 : sizeof(iovec));
  iovec local{st.raw_iov, size}, remote{reinterpret_cast<void *>(req.address), size};
  if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) != long(size))
    return 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (req.compat) {
      std::uint32_t pair[2];
      std::memcpy(pair, st.raw_iov + 8 * i, sizeof pair);
      st.segments[i] = {reinterpret_cast<void *>(std::uintptr_t(pair[0])), pair[1]};
    } else {
      std::memcpy(&st.segments[i], st.raw_iov + sizeof(iovec) * i, sizeof(iovec));
    }
  }
  return count;
}

// Writes the caller's `total` bytes in st.segments[0..count) to `own` in
// frames of at most frame_data_size of them: the first with the pre marker
// in front, the last with the post marker behind.
supervisor_reply write_marked(supervisor_state &st, int own, pid_t pid, std::size_t count, std::size_t total,
                              std::uint64_t id) {
  std::size_t done = 0, seg = 0, seg_offset = 0;
  while (done < total) {
    const bool first = done == 0;
    std::size_t pre_len = first ? st.pre_len : 0;
    std::size_t want = 0, pieces = 0;
    for (std::size_t s = seg, off = seg_offset; s < count && want < frame_data_size; ++s, off = 0) {
      std::size_t take = std::min(st.segments[s].iov_len - off, frame_data_size - want);
      if (take == 0)
        continue;
      st.chunk[pieces++] = {static_cast<char *>(st.segments[s].iov_base) + off, take};
      want += take;
    }
    iovec local{st.frame + pre_len, want};
    long got = ::process_vm_readv(pid, &local, 1, st.chunk, pieces, 0);
    if (first && (got != long(want) || !still_valid(st, id)))
      return {};  // a fault is the kernel's to report; a dead caller needs nothing
    if (got < 0)
      got = 0;
    bool last = done + std::size_t(got) == total || got != long(want);
    if (first)
      std::memcpy(st.frame, st.pre, pre_len);
    std::size_t len = pre_len + std::size_t(got);
    if (last) {
      std::memcpy(st.frame + len, st.post, st.post_len);
      len += st.post_len;
    }
    frame_result out = write_frame(own, st.frame, len);
    if (out.written < len)
      return reply_for(pre_len, std::size_t(got), out.written, out.err, done);
    done += std::size_t(got);
    if (last)
      break;
    for (std::size_t left = std::size_t(got); left > 0;) {  // advance past what went out
      std::size_t step = std::min(left, st.segments[seg].iov_len - seg_offset);
      left -= step;
      seg_offset += step;
      if (seg_offset == st.segments[seg].iov_len) {
        ++seg;
        seg_offset = 0;
      }
    }
  }
  return {supervisor_reply::value, std::int64_t(done), 0};
}

// Closes every descriptor but the ones in `keep` (ascending).
void close_all_but(const int *keep, std::size_t n) {
  unsigned from = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (unsigned(keep[i]) > from)
      ::syscall(SYS_close_range, from, unsigned(keep[i]) - 1, 0);
    from = unsigned(keep[i]) + 1;
  }
  ::syscall(SYS_close_range, from, ~0u, 0);
}

// Every signal blocked and ignored, through the kernel directly: the C
// library keeps its own two real-time signals out of both, and a sent one
// would end the supervisor.
void ignore_every_signal() {
  struct {
    void *handler;
    unsigned long flags;
    void *restorer;
    std::uint64_t mask;
  } ignore{reinterpret_cast<void *>(SIG_IGN), 0, nullptr, ~0ull};
  const std::uint64_t all = ~0ull;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, sizeof all);
  for (int sig = 1; sig <= 64; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP)
      ::syscall(SYS_rt_sigaction, sig, &ignore, nullptr, sizeof ignore.mask);
}

// Only `channel` and st's copies stay open, and /dev/null on 0, 1 and 2.
void keep_only(const supervisor_state &st, int channel) {
  int keep[max_supervised_fds + 1];
  std::size_t kept = 0;
  keep[kept++] = channel;
  for (std::size_t i = 0; i < st.watched; ++i)
    keep[kept++] = st.own_fd[i];
  for (std::size_t i = 1; i < kept; ++i)  // insertion sort: a handful
    for (std::size_t j = i; j > 0 && keep[j - 1] > keep[j]; --j)
      std::swap(keep[j - 1], keep[j]);
  close_all_but(keep, kept);
  int null = ::open("/dev/null", O_RDWR);  // lowest free: 0, 1, 2
  while (null >= 0 && null < 2)
    null = ::dup(null);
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
  if (sizes.seccomp_notif > sizeof st.notif || sizes.seccomp_notif_resp > sizeof st.resp)
    return "seccomp notifications larger than expected";
  st.notif_size = std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif));
  st.resp_size = std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp));
  std::memcpy(st.pre, s.pre.data(), s.pre.size());
  st.pre_len = s.pre.size();
  std::memcpy(st.post, s.post.data(), s.post.size());
  st.post_len = s.post.size();
  st.watched = 0;
  for (int fd : s.fds) {
    // Straight to the kernel: a preloaded library would track the copy.
    long own = ::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) {
      int err = errno;
      release_copies(st);
      return "descriptor " + std::to_string(fd) + ": " + std::strerror(err);
    }
    st.tree_fd[st.watched] = fd;
    st.own_fd[st.watched++] = int(own);
  }
  return {};
}

void release_copies(supervisor_state &st) {
  for (std::size_t i = 0; i < st.watched; ++i)
    ::close(st.own_fd[i]);
  st.watched = 0;
}

const seccomp_notif *receive_request(supervisor_state &st) {
  auto *notif = reinterpret_cast<seccomp_notif *>(st.notif);
  std::memset(st.notif, 0, st.notif_size);
  if (::ioctl(st.listener, SECCOMP_IOCTL_NOTIF_RECV, notif) != 0)
    return nullptr;  // the caller is gone (ENOENT) or a signal came in between
  return notif;
}

supervisor_reply serve_request(supervisor_state &st, const seccomp_notif &n) {
  const supervisor_reply proceed{};
  write_request req = decode_request(n.data);
  if (!req.valid)
    return proceed;
  const pid_t pid = pid_t(n.pid);
  const int own = watched_copy(st, req.fd, pid);
  if (own < 0)
    return proceed;  // another file now: not marked
  const std::size_t count = caller_buffers(st, req, pid);
  if (count == 0)
    return proceed;
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (st.segments[i].iov_len > std::size_t(SSIZE_MAX) - total)
      return proceed;  // EINVAL, the kernel's to give
    total += st.segments[i].iov_len;
  }
  if (total == 0 || background_stop(own, pid))
    return proceed;
  return write_marked(st, own, pid, count, total, n.id);
}

bool send_reply(supervisor_state &st, std::uint64_t id, const supervisor_reply &r) {
  auto *resp = reinterpret_cast<seccomp_notif_resp *>(st.resp);
  std::memset(st.resp, 0, st.resp_size);
  resp->id = id;
  if (r.kind == supervisor_reply::proceed)
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  else if (r.kind == supervisor_reply::value)
    resp->val = r.val;
  else
    resp->error = -r.error;
  return ::ioctl(st.listener, SECCOMP_IOCTL_NOTIF_SEND, resp) == 0;  // ENOENT: it died meanwhile
}

void serve_until_unused(supervisor_state &st) {
  for (;;) {
    pollfd p{st.listener, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0)
      continue;
    if ((p.revents & POLLIN) == 0) {
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
        return;  // the filter has no users left
      continue;
    }
    if (const seccomp_notif *n = receive_request(st))
      send_reply(st, n->id, serve_request(st, *n));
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

[[noreturn]] void supervisor_main(supervisor_state &st, int channel) {
  ::setsid();
  ignore_every_signal();
  ::prctl(PR_SET_NAME, "vantorel-watch");
  if (::chdir("/") != 0) {
  }
  keep_only(st, channel);
  // The listener, handed over by the process that installed the filter; end
  // of file means it failed and execs nothing filtered.
  st.listener = receive_listener(channel);
  if (st.listener < 0)
    ::_exit(0);
  ::close(channel);
  ::ioctl(st.listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);  // EINVAL before 6.6
  st.own_pid = ::getpid();
  serve_until_unused(st);
  ::_exit(0);
}

}  // namespace vantorel_cli
