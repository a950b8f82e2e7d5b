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

supervision_plan plan_supervision(const options &o, const check_context &ctx, const verdict &v) {
  supervision_plan plan;
  if (o.supervise == supervise_when::never || o.command.empty() || !marking_enabled(o, ctx.getenv_))
    return plan;
  std::vector<int> fds;  // the marked descriptors open now, terminals unless --color=always
  for (int fd : descriptor_numbers(o.fds))
    if (::fcntl(fd, F_GETFD) >= 0 && (o.color == color_when::always || ctx.is_terminal(fd)) &&
        fds.size() < max_supervised_fds)
      fds.push_back(fd);
  if (fds.empty())
    return plan;
  plan.program = v.program;
  if (v.kind != marking::supervised)
    return plan;
  plan.supervise = true;
  plan.watch.fds = fds;
  plan.watch.pre = o.pre.value_or(std::string(vantorel::default_pre));
  plan.watch.post = o.post.value_or(std::string(vantorel::default_post));
  return plan;
}

namespace {

// The supervisor's state, filled here and inherited by the supervisor
// through the fork.
supervisor_state state;

supervision_start failed(std::string why) { return {std::move(why), false}; }

// Forks the supervisor off twice, so that it is no child of COMMAND, with
// the other end of `channel` to receive the listener on; 0 or fork's errno.
int fork_supervisor(int channel[2]) {
  pid_t middle = ::fork();
  if (middle == 0) {
    if (::fork() == 0)
      supervisor_main(state, channel[1]);
    ::_exit(0);
  }
  int fork_err = errno;
  ::close(channel[1]);
  release_copies(state);
  if (middle < 0)
    return fork_err;
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

// Installs the filter for `fds` in this process and hands its listener over
// on `channel`, which it closes.
supervision_start install_filter(const std::vector<int> &fds, int channel) {
  std::vector<sock_filter> code = supervision_filter(fds);
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  // A copy of descriptor 2 under a number outside the filter, for the one
  // message that must get out once the filter is in place.
  int say = int(::syscall(SYS_fcntl, 2, F_DUPFD_CLOEXEC, 3));
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    int err = errno;
    ::close(channel);
    ::close(say);
    return failed(std::string("no-new-privileges: ") + std::strerror(err));
  }
  long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                            SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV,
                            &program);
  if (listener < 0) {
    int err = errno;
    ::close(channel);
    ::close(say);
    if (err == EBUSY)
      return {};  // inside a supervised tree already
    return failed(std::string("seccomp filter: ") + std::strerror(err));
  }
  int send_err = send_listener(channel, int(listener));
  ::close(int(listener));
  ::close(channel);
  if (send_err != 0) {
    std::string why = "vantorel: cannot hand the filter to the supervisor: " + std::string(std::strerror(send_err)) + "\n";
    if (say >= 0 && raw_write(say, why.data(), why.size()) < 0) {
    }
    ::close(say);
    return {why, true};
  }
  ::close(say);
  return {};
}

}  // namespace

supervision_start start_supervision(const supervised_writes &s) {
  if (std::string problem = prepare_supervisor(state, s); !problem.empty())
    return failed(problem);
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    int err = errno;
    release_copies(state);
    return failed(std::string("socketpair: ") + std::strerror(err));
  }
  if (int err = fork_supervisor(channel); err != 0) {
    ::close(channel[0]);
    return failed(std::string("fork: ") + std::strerror(err));
  }
  return install_filter(s.fds, channel[0]);
}

}  // namespace vantorel_cli
