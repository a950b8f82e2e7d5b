#include "supervise.hpp"

#include "environment.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace vantorel_cli {

namespace {

// System call numbers of both callers the filter serves; the headers of one
// build only name those of its own architecture.
constexpr std::uint32_t nr64_write = 1, nr64_writev = 20, nr64_pwritev2 = 328;
constexpr std::uint32_t nr32_write = 4, nr32_writev = 146, nr32_pwritev2 = 379;

// Since Linux 6.6: the listener can wake the supervisor on the caller's CPU,
// meant to shorten each round trip (older headers lack the names).
#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif

constexpr std::uint32_t offset_nr = offsetof(seccomp_data, nr);
constexpr std::uint32_t offset_arch = offsetof(seccomp_data, arch);
// The low and high halves of argument `i` (little-endian).
constexpr std::uint32_t arg_low(int i) { return offsetof(seccomp_data, args) + 8 * i; }
constexpr std::uint32_t arg_high(int i) { return arg_low(i) + 4; }

// Classic BPF with forward jumps to labels, resolved at the end.
class filter_builder {
 public:
  static constexpr int next = -1;
  int label() {
    labels_.push_back(-1);
    return int(labels_.size()) - 1;
  }
  void place(int l) { labels_[l] = int(code_.size()); }
  void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void ret(std::uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  void jump_if(std::uint32_t k, int if_equal, int otherwise) {
    fixes_.push_back({code_.size(), if_equal, otherwise});
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 0, 0));
  }
  std::vector<sock_filter> finish() {
    for (const fix &f : fixes_) {
      auto offset = [&](int l) -> std::uint8_t {
        return l == next ? 0 : std::uint8_t(labels_[l] - int(f.at) - 1);
      };
      code_[f.at].jt = offset(f.if_equal);
      code_[f.at].jf = offset(f.otherwise);
    }
    return code_;
  }

 private:
  struct fix {
    std::size_t at;
    int if_equal, otherwise;
  };
  std::vector<sock_filter> code_;
  std::vector<int> labels_;
  std::vector<fix> fixes_;
};

}  // namespace

bool kernel_supports_supervision(std::string_view release) {
  unsigned major = 0, minor = 0;
  const char *p = release.data(), *end = release.data() + release.size();
  auto [after_major, e1] = std::from_chars(p, end, major);
  if (e1 != std::errc() || after_major == end || *after_major != '.')
    return false;
  auto [after_minor, e2] = std::from_chars(after_major + 1, end, minor);
  if (e2 != std::errc())
    return false;
  return major > 5 || (major == 5 && minor >= 19);
}

std::vector<sock_filter> supervision_filter(const std::vector<int> &fds) {
  filter_builder b;
  const int allow = b.label(), notify = b.label(), x86_64 = b.label(), i386 = b.label(),
            pwritev2_64 = b.label(), pwritev2_32 = b.label(), descriptor = b.label();
  constexpr int next = filter_builder::next;
  b.load(offset_arch);
  b.jump_if(AUDIT_ARCH_X86_64, x86_64, next);
  b.jump_if(AUDIT_ARCH_I386, i386, allow);

  b.place(x86_64);
  b.load(offset_nr);
  b.jump_if(nr64_write, descriptor, next);
  b.jump_if(nr64_writev, descriptor, next);
  b.jump_if(nr64_pwritev2, pwritev2_64, allow);
  // pwritev2 at offset -1 without flags writes as writev does; at an offset
  // a terminal refuses it, and flags change what it does.
  b.place(pwritev2_64);
  b.load(arg_low(3));
  b.jump_if(0xffffffffu, next, allow);
  b.load(arg_high(3));
  b.jump_if(0xffffffffu, next, allow);
  b.load(arg_low(5));
  b.jump_if(0, descriptor, allow);

  b.place(i386);
  b.load(offset_nr);
  b.jump_if(nr32_write, descriptor, next);
  b.jump_if(nr32_writev, descriptor, next);
  b.jump_if(nr32_pwritev2, pwritev2_32, allow);
  b.place(pwritev2_32);  // the offset in two 32-bit halves
  b.load(arg_low(3));
  b.jump_if(0xffffffffu, next, allow);
  b.load(arg_low(4));
  b.jump_if(0xffffffffu, next, allow);
  b.load(arg_low(5));
  b.jump_if(0, descriptor, allow);

  // The kernel takes the descriptor as an unsigned int: the low half.
  b.place(descriptor);
  b.load(arg_low(0));
  for (std::size_t i = 0; i < fds.size() && i < max_supervised_fds; ++i)
    b.jump_if(std::uint32_t(fds[i]), notify, next);
  b.place(allow);
  b.ret(SECCOMP_RET_ALLOW);
  b.place(notify);
  b.ret(SECCOMP_RET_USER_NOTIF);
  return b.finish();
}

write_request decode_request(const seccomp_data &data) {
  write_request r;
  const bool compat = data.arch == AUDIT_ARCH_I386;
  if (data.arch != AUDIT_ARCH_X86_64 && !compat)
    return r;
  auto arg = [&](int i) { return compat ? data.args[i] & 0xffffffffu : data.args[i]; };
  const std::uint32_t nr = data.nr;
  const bool is_write = nr == (compat ? nr32_write : nr64_write);
  const bool is_writev = nr == (compat ? nr32_writev : nr64_writev);
  bool is_pwritev2 = nr == (compat ? nr32_pwritev2 : nr64_pwritev2);
  if (is_pwritev2) {
    bool at_current = compat ? arg(3) == 0xffffffffu && arg(4) == 0xffffffffu : data.args[3] == ~0ull;
    is_pwritev2 = at_current && (data.args[5] & 0xffffffffu) == 0;
  }
  if (!is_write && !is_writev && !is_pwritev2)
    return r;
  r.valid = true;
  r.fd = int(std::uint32_t(data.args[0]));
  r.compat = compat;
  r.vector = !is_write;
  r.address = arg(1);
  r.count = arg(2);
  return r;
}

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

// The supervisor itself. Everything it uses lies in static storage, filled
// before it is forked off; its loop allocates nothing and calls the kernel
// directly for what a preloaded library could intercept.
namespace {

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

supervisor_state state;

long raw_write(int fd, const void *buf, std::size_t len) { return ::syscall(SYS_write, fd, buf, len); }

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

bool still_valid(std::uint64_t id) {
  return ::ioctl(state.listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

supervisor_reply serve(const seccomp_notif &n) {
  const supervisor_reply proceed{};
  write_request req = decode_request(n.data);
  if (!req.valid)
    return proceed;
  int own = -1;
  for (std::size_t i = 0; i < state.watched; ++i)
    if (state.tree_fd[i] == req.fd)
      own = state.own_fd[i];
  const pid_t pid = pid_t(n.pid);
  if (own < 0 || ::syscall(SYS_kcmp, state.own_pid, pid, KCMP_FILE, own, req.fd) != 0)
    return proceed;  // another file now: not marked

  // The caller's buffers.
  std::size_t count = 0;
  if (!req.vector) {
    state.segments[0] = {reinterpret_cast<void *>(req.address), std::size_t(req.count)};
    count = 1;
  } else {
    if (req.count == 0 || req.count > max_iov)
      return proceed;
    count = std::size_t(req.count);
    std::size_t size = count * (req.compat ? 8 : sizeof(iovec));
    iovec local{state.raw_iov, size}, remote{reinterpret_cast<void *>(req.address), size};
    if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) != long(size))
      return proceed;
    for (std::size_t i = 0; i < count; ++i) {
      if (req.compat) {
        std::uint32_t pair[2];
        std::memcpy(pair, state.raw_iov + 8 * i, sizeof pair);
        state.segments[i] = {reinterpret_cast<void *>(std::uintptr_t(pair[0])), pair[1]};
      } else {
        std::memcpy(&state.segments[i], state.raw_iov + sizeof(iovec) * i, sizeof(iovec));
      }
    }
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (state.segments[i].iov_len > std::size_t(SSIZE_MAX) - total)
      return proceed;  // EINVAL, the kernel's to give
    total += state.segments[i].iov_len;
  }
  if (total == 0 || background_stop(own, pid))
    return proceed;

  // Frames of at most chunk_size of the caller's bytes: the first with the
  // pre marker in front, the last with the post marker behind.
  std::size_t done = 0, seg = 0, seg_offset = 0;
  while (done < total) {
    const bool first = done == 0;
    std::size_t pre_len = first ? state.pre_len : 0;
    std::size_t want = 0, pieces = 0;
    for (std::size_t s = seg, off = seg_offset; s < count && want < chunk_size; ++s, off = 0) {
      std::size_t take = std::min(state.segments[s].iov_len - off, chunk_size - want);
      if (take == 0)
        continue;
      state.chunk[pieces++] = {static_cast<char *>(state.segments[s].iov_base) + off, take};
      want += take;
    }
    iovec local{state.frame + pre_len, want};
    long got = ::process_vm_readv(pid, &local, 1, state.chunk, pieces, 0);
    if (first && (got != long(want) || !still_valid(n.id)))
      return proceed;  // a fault is the kernel's to report; a dead caller needs nothing
    if (got < 0)
      got = 0;
    bool last = done + std::size_t(got) == total || got != long(want);
    if (first)
      std::memcpy(state.frame, state.pre, pre_len);
    std::size_t len = pre_len + std::size_t(got);
    if (last) {
      std::memcpy(state.frame + len, state.post, state.post_len);
      len += state.post_len;
    }
    frame_result out = write_frame(own, state.frame, len);
    if (out.written < len)
      return reply_for(pre_len, std::size_t(got), out.written, out.err, done);
    done += std::size_t(got);
    if (last)
      break;
    for (std::size_t left = std::size_t(got); left > 0;) {  // advance past what went out
      std::size_t step = std::min(left, state.segments[seg].iov_len - seg_offset);
      left -= step;
      seg_offset += step;
      if (seg_offset == state.segments[seg].iov_len) {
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

[[noreturn]] void supervisor_main(int channel) {
  ::setsid();
  // Every signal blocked and ignored, through the kernel directly: the C
  // library keeps its own two real-time signals out of both, and a sent one
  // would end the supervisor.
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
  ::prctl(PR_SET_NAME, "vantorel-watch");
  if (::chdir("/") != 0) {
  }
  int keep[max_supervised_fds + 1];
  std::size_t kept = 0;
  keep[kept++] = channel;
  for (std::size_t i = 0; i < state.watched; ++i)
    keep[kept++] = state.own_fd[i];
  for (std::size_t i = 1; i < kept; ++i)  // insertion sort: a handful
    for (std::size_t j = i; j > 0 && keep[j - 1] > keep[j]; --j)
      std::swap(keep[j - 1], keep[j]);
  close_all_but(keep, kept);
  int null = ::open("/dev/null", O_RDWR);  // lowest free: 0, 1, 2
  while (null >= 0 && null < 2)
    null = ::dup(null);

  // The listener, handed over by the process that installed the filter; end
  // of file means it failed and execs nothing filtered.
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
    ::_exit(0);
  std::memcpy(&state.listener, CMSG_DATA(c), sizeof(int));
  ::close(channel);
  ::ioctl(state.listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);  // EINVAL before 6.6
  state.own_pid = ::getpid();

  auto *notif = reinterpret_cast<seccomp_notif *>(state.notif);
  auto *resp = reinterpret_cast<seccomp_notif_resp *>(state.resp);
  for (;;) {
    pollfd p{state.listener, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0)
      continue;
    if ((p.revents & POLLIN) == 0) {
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
        ::_exit(0);  // the filter has no users left
      continue;
    }
    std::memset(state.notif, 0, state.notif_size);
    if (::ioctl(state.listener, SECCOMP_IOCTL_NOTIF_RECV, notif) != 0)
      continue;  // the caller is gone (ENOENT) or a signal came in between
    supervisor_reply r = serve(*notif);
    std::memset(state.resp, 0, state.resp_size);
    resp->id = notif->id;
    if (r.kind == supervisor_reply::proceed)
      resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    else if (r.kind == supervisor_reply::value)
      resp->val = r.val;
    else
      resp->error = -r.error;
    ::ioctl(state.listener, SECCOMP_IOCTL_NOTIF_SEND, resp);  // ENOENT: it died meanwhile
  }
}

}  // namespace

supervision_plan plan_supervision(const options &o, const check_context &ctx) {
  supervision_plan plan;
  if (o.supervise == supervise_when::never || o.command.empty() || !marking_enabled(o, ctx.getenv_))
    return plan;
  std::vector<int> fds;  // the marked descriptors open now, terminals unless --color=always
  for (std::size_t start = 0; start < o.fds.size();) {
    std::size_t comma = o.fds.find(',', start);
    int fd = std::stoi(o.fds.substr(start, comma - start));
    start = comma + 1;
    if (::fcntl(fd, F_GETFD) >= 0 && (o.color == color_when::always || ctx.is_terminal(fd)) &&
        fds.size() < max_supervised_fds)
      fds.push_back(fd);
  }
  if (fds.empty())
    return plan;
  std::vector<std::string> args(o.command.begin() + 1, o.command.end());
  verdict v = check_command(o.command.front(), ctx, args);
  plan.program = v.program;
  if (v.kind != marking::supervised)
    return plan;
  plan.supervise = true;
  plan.watch.fds = fds;
  plan.watch.pre = o.pre.value_or(std::string(vantorel::default_pre));
  plan.watch.post = o.post.value_or(std::string(vantorel::default_post));
  return plan;
}

std::string describe_fds(const std::vector<int> &fds) {
  std::string out;
  for (int fd : fds)
    out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

supervision_start start_supervision(const supervised_writes &s) {
  auto failed = [](std::string why) { return supervision_start{std::move(why), false}; };
  if (s.fds.empty() || s.fds.size() > max_supervised_fds)
    return failed("too many descriptors to watch (at most " + std::to_string(max_supervised_fds) + ")");
  if (s.pre.size() > max_marker || s.post.size() > max_marker)
    return failed("markers longer than " + std::to_string(max_marker) + " bytes");
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
    return failed(std::string("seccomp notifications: ") + std::strerror(errno));
  if (sizes.seccomp_notif > sizeof state.notif || sizes.seccomp_notif_resp > sizeof state.resp)
    return failed("seccomp notifications larger than expected");
  state.notif_size = std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif));
  state.resp_size = std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp));
  std::memcpy(state.pre, s.pre.data(), s.pre.size());
  state.pre_len = s.pre.size();
  std::memcpy(state.post, s.post.data(), s.post.size());
  state.post_len = s.post.size();
  state.watched = 0;
  auto close_own = [] {
    for (std::size_t i = 0; i < state.watched; ++i)
      ::close(state.own_fd[i]);
    state.watched = 0;
  };
  for (int fd : s.fds) {
    // Straight to the kernel: a preloaded library would track the copy.
    long own = ::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) {
      int err = errno;
      close_own();
      return failed("descriptor " + std::to_string(fd) + ": " + std::strerror(err));
    }
    state.tree_fd[state.watched] = fd;
    state.own_fd[state.watched++] = int(own);
  }
  std::vector<sock_filter> code = supervision_filter(s.fds);
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};

  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    int err = errno;
    close_own();
    return failed(std::string("socketpair: ") + std::strerror(err));
  }
  pid_t middle = ::fork();
  if (middle == 0) {
    if (::fork() == 0)
      supervisor_main(channel[1]);
    ::_exit(0);
  }
  int fork_err = errno;
  ::close(channel[1]);
  close_own();
  if (middle < 0) {
    ::close(channel[0]);
    return failed(std::string("fork: ") + std::strerror(fork_err));
  }
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }

  // A copy of descriptor 2 under a number outside the filter, for the one
  // message that must get out once the filter is in place.
  int say = int(::syscall(SYS_fcntl, 2, F_DUPFD_CLOEXEC, 3));
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    int err = errno;
    ::close(channel[0]);
    ::close(say);
    return failed(std::string("no-new-privileges: ") + std::strerror(err));
  }
  long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                            SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV,
                            &program);
  if (listener < 0) {
    int err = errno;
    ::close(channel[0]);
    ::close(say);
    if (err == EBUSY)
      return {};  // inside a supervised tree already
    return failed(std::string("seccomp filter: ") + std::strerror(err));
  }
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
  int fd = int(listener);
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  long sent;
  do
    sent = ::sendmsg(channel[0], &msg, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  int send_err = errno;
  ::close(fd);
  ::close(channel[0]);
  if (sent != 1) {
    std::string why = "vantorel: cannot hand the filter to the supervisor: " + std::string(std::strerror(send_err)) + "\n";
    if (say >= 0 && raw_write(say, why.data(), why.size()) < 0) {
    }
    ::close(say);
    return {why, true};
  }
  ::close(say);
  return {};
}

}  // namespace vantorel_cli
