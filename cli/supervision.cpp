#include "supervision.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "environment.hpp"

namespace vantorel_cli {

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