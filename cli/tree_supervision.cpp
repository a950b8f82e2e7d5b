#include "tree_supervision.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "paths.hpp"
#include "tree_supervisor.hpp"

namespace vantorel_cli {

namespace {

tree_supervisor &waiting_parent_supervisor() {
  static tree_supervisor sup(2);  // says on vantorel's own standard error
  return sup;
}

bool waiting_parent_started = false;

std::string variable_value(const tree_supervisor &sup) { return sup.name() + ":" + own_executable(); }

// In the session supervisor, forked twice away from `vantorel --shell`
// (no session leader, so it never gets a terminal): listening (it says so
// on `ready`), detached, it serves until the shell of `shell_pidfd` and
// the filters it serves have ended.
[[noreturn]] void be_session_supervisor(tree_supervisor &sup, int shell_pidfd, int ready) {
  if (!sup.listen().empty())
    ::_exit(1);
  std::vector<int> keep = sup.descriptors();
  keep.push_back(shell_pidfd);
  keep.push_back(ready);
  detach(keep.data(), keep.size());
  ::prctl(PR_SET_NAME, "vantorel-shell");
  if (::write(ready, "r", 1) != 1 || ::close(ready) != 0)
    ::_exit(1);
  sup.serve_until_ended(shell_pidfd);
  ::_exit(0);
}

}  // namespace

bool tree_supervision_wanted(const options &o, const supervision_plan &plan, const std::vector<int> &terminals,
                             const env_lookup &getenv_) {
  if (o.replace || o.supervise == supervise_when::never || plan.supervise || o.command.empty() ||
      !marking_enabled(o, getenv_) || getenv_(vantorel::supervised_fds_variable) != nullptr)
    return false;
  if (o.color != color_when::always && terminals.empty())
    return false;
  return supervision_unavailable(false).empty();
}

namespace {

// The thread that serves, started for the first connection (a failure to
// start leaves that caller unanswered: it execs unsupervised after its
// wait).
void start_serving(tree_supervisor &sup) {
  if (std::string why = sup.start(); !why.empty()) {
    std::string line = "vantorel: cannot supervise the tree: " + why + "\n";
    write_raw(2, line);
  }
}

}  // namespace

result<std::string> start_tree_supervisor(child_hooks &how) {
  tree_supervisor &sup = waiting_parent_supervisor();
  std::string why = sup.open();
  if (why.empty())
    why = sup.listen();
  if (!why.empty())
    return result<std::string>::fail(why);
  waiting_parent_started = true;
  // With vfork, once COMMAND has started: the signal is blocked then, as
  // vantorel waits for the signals it takes (the child's mask is its own).
  how.started = [&sup](pid_t) {
    if (sup.arm(SIGIO))
      start_serving(sup);
  };
  how.own_signal = [&sup](const siginfo_t &info) {
    if (!sup.is_signal_of(info))
      return false;
    start_serving(sup);
    return true;
  };
  return result<std::string>::ok(variable_value(sup));
}

void end_tree_supervisor() {
  if (!waiting_parent_started)
    return;
  tree_supervisor &sup = waiting_parent_supervisor();
  if (!sup.started())
    return;  // nothing ever came
  if (sup.finish_unused())
    return;  // nothing came: nothing to wait for
  sup.finish();
  // The process of their own serves them, forked once the workers here
  // have answered what they held (a kill of vantorel in between leaves no
  // answer owed by a process that is gone).
  if (::getpid() != 1 && !sup.workers().unused()) {
    sup.workers().stop();
    sup.workers().hand_over();
  }
}

bool supervisor_answers(const char *value) {
  const char *colon = value != nullptr ? std::strchr(value, ':') : nullptr;
  if (colon == nullptr || colon == value || std::size_t(colon - value) >= sizeof(sockaddr_un{}.sun_path) - 1)
    return false;
  int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0)
    return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, value, std::size_t(colon - value));
  ucred peer{};
  socklen_t size = sizeof peer;
  const bool answers =
      ::connect(s, reinterpret_cast<const sockaddr *>(&address),
                socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::size_t(colon - value))) == 0 &&
      ::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
  ::close(s);
  return answers;
}

namespace {

// Starts the supervisor of the session whose shell is `shell`: the value
// of VANTOREL_SUPERVISOR, or why it could not start.
result<std::string> start_session_supervisor(pid_t shell) {
  using r = result<std::string>;
  const int shell_pidfd = int(::syscall(SYS_pidfd_open, shell, 0));
  if (shell_pidfd < 0)
    return r::fail(std::string("pidfd_open: ") + std::strerror(errno));
  auto sup = std::make_unique<tree_supervisor>(supervisor_workers::say_to_caller);
  std::string why = sup->open();
  int ready[2] = {-1, -1};
  if (why.empty() && ::pipe2(ready, O_CLOEXEC) != 0)
    why = std::string("pipe: ") + std::strerror(errno);
  const pid_t middle = why.empty() ? ::fork() : -2;
  if (middle == 0) {
    ::setsid();
    const pid_t supervisor = ::fork();
    if (supervisor == 0)
      be_session_supervisor(*sup, shell_pidfd, ready[1]);
    ::_exit(supervisor < 0 ? 1 : 0);
  }
  int status = 0;
  char byte = 0;
  if (ready[1] >= 0)
    ::close(ready[1]);
  if (middle == -1)
    why = std::string("fork: ") + std::strerror(errno);
  else if (middle > 0 && (::waitpid(middle, &status, 0) != middle || status != 0))
    why = "its process did not start";
  // The code goes out once it listens: a registration right after it is
  // taken.
  else if (middle > 0 && ::read(ready[0], &byte, 1) != 1)
    why = "its process did not start listening";
  if (ready[0] >= 0)
    ::close(ready[0]);
  ::close(shell_pidfd);
  if (!why.empty())
    return r::fail(why);
  return r::ok(variable_value(*sup));  // this copy of its socket closes here
}

}  // namespace

std::optional<std::string> session_supervisor(const options &o, const env_lookup &getenv_, std::string &problem) {
  if (o.supervise == supervise_when::never)
    return std::nullopt;
  if (const char *inherited = getenv_(vantorel::supervisor_variable); supervisor_answers(inherited))
    return inherited;
  if (problem = supervision_unavailable(false); !problem.empty())
    return std::nullopt;
  const pid_t shell = ::getppid();
  if (shell <= 1)
    return std::nullopt;  // the shell has gone already
  auto started = start_session_supervisor(shell);
  if (!started) {
    problem = started.error;
    return std::nullopt;
  }
  return *started.value;
}

}  // namespace vantorel_cli
