#include "supervision.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "environment.hpp"
#include "exec_command.hpp"
#include "run_command.hpp"
#include "supervisor_workers.hpp"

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
  // What COMMAND hands over to is the tree supervisor's, taken from the
  // library; --supervise=always puts COMMAND itself under vantorel's filter.
  if (v.kind != marking::supervised || (v.handed_over && o.supervise != supervise_when::always))
    return plan;
  plan.supervise = true;
  plan.watch.fds = fds;
  plan.watch.pre = o.pre.value_or(std::string(vantorel::default_pre));
  plan.watch.post = o.post.value_or(std::string(vantorel::default_post));
  return plan;
}

namespace {

// The child's bytes the supervisor reads to prove it can.
const char proof_bytes[] = "vantorel: the supervisor can read this";

struct proof_request {
  std::uint64_t address;
  std::uint64_t length;
};

// What the supervisor found: empty, or why it cannot supervise.
struct proof_verdict {
  char why[240];
};

bool write_all(int fd, const void *p, std::size_t n) {
  const char *c = static_cast<const char *>(p);
  while (n > 0) {
    long w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return false;
    c += w, n -= std::size_t(w);
  }
  return true;
}

bool read_all(int fd, void *p, std::size_t n) {
  char *c = static_cast<char *>(p);
  while (n > 0) {
    long r = ::read(fd, c, n);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    c += r, n -= std::size_t(r);
  }
  return true;
}

// On the child `child`, as the supervisor will on every process of the
// tree: its memory read, its watched descriptors fetched and found to be
// the files `st` watches. Empty, or why not.
std::string prove(const supervisor_state &st, pid_t child, const proof_request &req) {
  int pidfd = int(::syscall(SYS_pidfd_open, child, 0));
  if (pidfd < 0)
    return std::string("pidfd_open: ") + std::strerror(errno);
  std::string why;
  for (std::size_t i = 0; i < st.watched && why.empty(); ++i) {
    int fd = int(::syscall(SYS_pidfd_getfd, pidfd, st.tree_fd[i], 0));
    struct stat file {};
    if (fd < 0)
      why = "cannot fetch its descriptor " + std::to_string(st.tree_fd[i]) + ": " + std::strerror(errno);
    else if (::fstat(fd, &file) != 0 || file.st_dev != st.dev[i] || file.st_ino != st.ino[i])
      why = "its descriptor " + std::to_string(st.tree_fd[i]) + " is another file";
    if (fd >= 0)
      ::close(fd);
  }
  ::close(pidfd);
  char copy[sizeof proof_bytes] = {};
  iovec local{copy, sizeof copy}, remote{reinterpret_cast<void *>(req.address), std::size_t(req.length)};
  if (!why.empty())
    return why;
  if (req.length != sizeof copy || ::process_vm_readv(child, &local, 1, &remote, 1, 0) != long(sizeof copy))
    return std::string("cannot read its memory: ") + std::strerror(errno);
  if (std::memcmp(copy, proof_bytes, sizeof copy) != 0)
    return "its memory reads wrong";
  return {};
}

// In the child: asks the supervisor on `channel` for its proof; empty when
// it has it, else why not.
std::string ask_for_proof(int channel) {
  proof_request req{reinterpret_cast<std::uintptr_t>(proof_bytes), sizeof proof_bytes};
  proof_verdict v{};
  if (!write_all(channel, &req, sizeof req) || !read_all(channel, &v, sizeof v))
    return "the supervisor is gone";
  v.why[sizeof v.why - 1] = '\0';
  return v.why;
}

// In the supervisor: gives the proof the child on `channel` asks for,
// unless `why` says already why not. Empty when given; else why not, or
// "none asked" when the child went on without.
std::string give_proof(const supervisor_state &st, int channel, pid_t child, std::string why) {
  proof_request req{};
  if (!read_all(channel, &req, sizeof req))
    return "none asked";
  if (why.empty())
    why = prove(st, child, req);
  proof_verdict v{};
  std::snprintf(v.why, sizeof v.why, "%s", why.c_str());
  return write_all(channel, &v, sizeof v) || !why.empty() ? why : "the child is gone";
}

// In the child: no-new-privileges and the filter for `fds`, its listener
// handed over on `channel`. Empty, "busy" inside a supervised tree
// already (which marks the writes then), or why not; `fatal` when the
// filter went in but its listener did not get out.
std::string install_filter(const std::vector<int> &fds, int channel, bool &fatal) {
  std::vector<sock_filter> code = supervision_filter(fds);
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return std::string("no-new-privileges: ") + std::strerror(errno);
  long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                            SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV,
                            &program);
  if (listener < 0) {
    if (errno == EBUSY)
      return "busy";
    if (errno == EINVAL)
      return "this kernel has no seccomp notifications that wait killably (Linux 5.19)";
    return std::string("seccomp filter: ") + std::strerror(errno);
  }
  int err = send_listener(channel, int(listener));
  ::close(int(listener));
  fatal = err != 0;
  return fatal ? std::string("cannot hand the filter to the supervisor: ") + std::strerror(err) : "";
}

supervisor_state state;  // some 100 KiB: static, filled before the fork
supervisor_workers &workers() {
  static supervisor_workers w(state, 2);
  return w;
}

}  // namespace

namespace {

// The calls supervision needs, tried without a child.
std::string calls_unavailable() {
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
    return std::string("seccomp notifications: ") + std::strerror(errno);
  // Flags it does not know are EINVAL; known ones read the program first,
  // which is not there (EFAULT), so nothing is installed.
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, nullptr) == 0 ||
      errno != EFAULT)
    return errno == EINVAL ? "this kernel has no seccomp notifications that wait killably (Linux 5.19)"
                           : std::string("seccomp filter: ") + std::strerror(errno);
  int self = int(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (self < 0)
    return std::string("pidfd_open: ") + std::strerror(errno);
  int fd = int(::syscall(SYS_pidfd_getfd, self, self, 0));  // the pidfd itself: always open
  int err = errno;
  ::close(self);
  if (fd < 0)
    return std::string("pidfd_getfd: ") + std::strerror(err);
  ::close(fd);
  return {};
}

// The whole of a supervised start, on a child that execs nothing, watching
// a pipe of its own.
std::string child_unavailable() {
  int channel[2], pipe_ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
    return std::string("socketpair: ") + std::strerror(errno);
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(channel[0]), ::close(channel[1]);
    return std::string("pipe: ") + std::strerror(err);
  }
  auto probe_state = std::make_unique<supervisor_state>();
  std::string why = prepare_supervisor(*probe_state, {{pipe_ends[1]}, "", ""});
  pid_t child = why.empty() ? ::fork() : -2;
  if (child == 0) {
    ::close(channel[0]);
    bool fatal = false;
    std::string refused = ask_for_proof(channel[1]);
    if (refused.empty())
      refused = install_filter({pipe_ends[1]}, channel[1], fatal);
    ::_exit(refused.empty() ? 0 : 1);
  }
  ::close(channel[1]), ::close(pipe_ends[0]), ::close(pipe_ends[1]);
  if (child == -1)
    why = std::string("fork: ") + std::strerror(errno);
  if (child > 0 && (why = give_proof(*probe_state, channel[0], child, "")).empty()) {
    int listener = receive_listener(channel[0]);
    if (listener < 0)
      why = "the filter did not go in";
    else
      ::close(listener);
  }
  ::close(channel[0]);
  while (child > 0 && ::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return why;
}

}  // namespace

std::string supervision_unavailable(bool on_a_child) {
  static const std::string calls = calls_unavailable();
  if (!calls.empty() || !on_a_child)
    return calls;
  static const std::string child = child_unavailable();
  return child;
}

namespace {

// In the child about to exec COMMAND: the proof, then the filter. Empty
// to go on (supervised, or uncoloured with the reason said), or why
// COMMAND may not run (--supervise=always).
std::string enter_supervision(const options &o, const supervision_plan &plan, int channel) {
  std::string why = ask_for_proof(channel);
  if (why.empty()) {
    // A copy of descriptor 2 under a number outside the filter, for the one
    // message that must get out once the filter is in place.
    int say = int(::syscall(SYS_fcntl, 2, F_DUPFD_CLOEXEC, 3));
    bool fatal = false;
    why = install_filter(plan.watch.fds, channel, fatal);
    if (fatal) {
      std::string line = "vantorel: " + why + "\n";
      if (say >= 0)
        write_raw(say, line);
      ::_exit(125);
    }
    if (say >= 0)
      ::close(say);
    if (why == "busy")
      why.clear();  // inside a supervised tree already: that supervisor marks
  }
  ::close(channel);
  if (why.empty())
    return {};
  ::unsetenv(vantorel::supervised_fds_variable);  // nothing marks them for it
  if (o.supervise == supervise_when::always)
    return "cannot supervise " + plan.program + ": " + why;
  std::fprintf(stderr, "vantorel: %s runs uncoloured: cannot supervise it: %s\n", plan.program.c_str(), why.c_str());
  std::fflush(stderr);
  return {};
}

// In the supervisor, once COMMAND's child has forked: the proof it asks
// for, then its listener, served.
void accept_supervision(int channel, pid_t child) {
  int reserved = workers().reserve();
  if (give_proof(state, channel, child, reserved < 0 ? "cannot start its threads" : "").empty()) {
    int listener = receive_listener(channel);
    if (listener >= 0)
      workers().serve(reserved, listener);
  }
  ::close(channel);
}

}  // namespace

int run_supervised(const options &o, const supervision_plan &plan, const std::vector<int> &terminals) {
  const std::string &program = plan.program;
  if (o.replace) {
    const char *why = "with --exec no process stays above it to supervise it";
    if (o.supervise == supervise_when::always) {
      std::fprintf(stderr, "vantorel: cannot supervise %s: %s\n", program.c_str(), why);
      return 125;
    }
    std::fprintf(stderr, "vantorel: %s runs uncoloured: %s (drop --exec to colour it)\n", program.c_str(), why);
    std::fflush(stderr);
    return report_exec_failure(o.command.front(), exec_command(o.command));
  }
  int channel[2] = {-1, -1};
  std::string why = prepare_supervisor(state, plan.watch);
  if (why.empty() && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
    why = std::string("socketpair: ") + std::strerror(errno);
  if (!why.empty()) {
    if (o.supervise == supervise_when::always) {
      std::fprintf(stderr, "vantorel: cannot supervise %s: %s\n", program.c_str(), why.c_str());
      return 125;
    }
    std::fprintf(stderr, "vantorel: %s runs uncoloured: cannot supervise it: %s\n", program.c_str(), why.c_str());
  }
  const bool supervise = why.empty();
  const std::string post = o.post.value_or(std::string(vantorel::default_post));
  child_hooks how;
  if (supervise) {
    how.setup = [&]() -> std::string {
      ::close(channel[0]);
      return enter_supervision(o, plan, channel[1]);
    };
    how.started = [&](pid_t child) {
      ::close(channel[1]);
      accept_supervision(channel[0], child);
    };
  }
  how.on_killed = [&](int) {
    for (int fd : terminals)
      write_raw(fd, post);
  };
  how.reap_orphans = ::getpid() == 1;
  std::fflush(nullptr);
  int status = run_command(o.command, how);
  if (status < 0) {
    std::fprintf(stderr, "vantorel: cannot start a process: %s\n", std::strerror(errno));
    return 125;
  }
  // Processes of the tree that live on are served by a process of their own,
  // forked once the workers here have answered what they held (a kill of
  // vantorel in between leaves no answer owed by a process that is gone);
  // as PID 1 vantorel's end is theirs.
  if (supervise && !how.reap_orphans && !workers().unused()) {
    workers().stop();
    workers().hand_over();
  }
  end_as(status);
}

}  // namespace vantorel_cli
