/*
 * Takes registrations over an abstract Unix socket and hands the listener of each accepted one to
 * workers_. open() binds, listen() lets callers connect, and loop() then runs either on the thread
 * of start() or in the caller of serve_until_ended(). A round sweeps the workers, polls, reads at
 * most one message per connection, drops what is done and accepts what is new. A connection goes
 * from registration to listener to exec_result, and that step tells drop() what to give back.
 * While the loop runs, connections_ belongs to it; finish() and finish_unused() reach it through
 * the eventfd and the atomics.
 */
#include "tree_supervisor.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace vantorel_cli {

namespace {

using clock = monotonic_clock;

// Never blocks and raises no SIGPIPE, so a peer that is gone or does not read costs the loop
// nothing but a false result.
bool answer(int connection, vantorel::answer_code code, const std::string &why = {}) {
  vantorel::answer a;
  a.code = code;
  std::memcpy(a.why, why.data(), std::min(why.size(), sizeof a.why - 1));
  return ::send(connection, &a, sizeof a, MSG_DONTWAIT | MSG_NOSIGNAL) == long(sizeof a);
}

// The line the caller says: "vantorel: PROGRAM runs uncoloured: ...", the
// program's path cut to fit the answer.
std::string refusal_line(const std::string &program, const std::string &why) {
  const std::string tail = " runs uncoloured: cannot supervise it: " + why;
  const std::size_t room = sizeof(vantorel::answer::why) - 1 - std::strlen("vantorel: \n");
  std::string name = program.empty() ? "a program" : program;
  if (name.size() + tail.size() > room) {
    // The three dots count against the room: with room for 100 bytes and a tail of 60, the name is
    // cut to 37 and fills 40 with them.
    name.resize(room > tail.size() + 3 ? room - tail.size() - 3 : 0);
    name += "...";
  }
  std::string line = "vantorel: " + name + tail;
  // Cuts again for a tail that is too long by itself, keeping one byte for the newline and one for
  // the final NUL.
  line.resize(std::min(line.size(), sizeof(vantorel::answer::why) - 2));
  return line + "\n";
}

}  // namespace

monotonic_clock::time_point monotonic_clock::now() {
  timespec t{};
  ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t);
  return time_point(duration(std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec));
}

tree_supervisor::tree_supervisor(int say_fd, std::chrono::milliseconds step)
    : unused_state_{}, workers_(unused_state_, say_fd), step_(step) {}

// The thread is joined first, as loop() uses everything released after it. finish_unused() leaves
// running_ set, so a thread it left behind is joined here too.
tree_supervisor::~tree_supervisor() {
  if (running_)
    finish();
  workers_.stop();
  workers_.close_listeners();
  for (connection &c : connections_)
    drop(c);
  if (socket_ >= 0)
    ::close(socket_);
  if (wake_ >= 0)
    ::close(wake_);
}

std::string tree_supervisor::open() {
  unsigned char random[16];
  if (::syscall(SYS_getrandom, random, sizeof random, 0) != long(sizeof random))
    return std::string("getrandom: ") + std::strerror(errno);
  name_ = "vantorel-" + std::to_string(::geteuid()) + "-";
  for (unsigned char b : random) {
    const char *hex = "0123456789abcdef";
    name_ += hex[b >> 4];
    name_ += hex[b & 15];
  }
  socket_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket_ < 0)
    return std::string("socket: ") + std::strerror(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name_.data(), name_.size());  // abstract: a NUL first
  // An abstract name is as long as the address length says, so the size must be exact;
  // supervisor_answers() computes the same one. For user 1000 the name has 14 + 32 = 46 bytes,
  // which makes 2 + 1 + 46 = 49.
  const auto size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
  if (::bind(socket_, reinterpret_cast<const sockaddr *>(&address), size) != 0)
    return std::string("socket: ") + std::strerror(errno);
  connections_.reserve(max_connections);
  live_.reserve(supervisor_workers::max_listeners);
  // Three fixed entries, then one for each connection and each live listener: the most
  // wait_for_events() can add, so the vector never grows later.
  polls_.reserve(3 + max_connections + supervisor_workers::max_listeners);
  return {};
}

void *tree_supervisor::run(void *self) {
  static_cast<tree_supervisor *>(self)->loop(-1);
  return nullptr;
}

std::string tree_supervisor::listen() {
  // The peer learns the pid of the process that listens (SO_PEERCRED):
  // the one it names as its tracer.
  if (::listen(socket_, 64) != 0)
    return std::string("listen: ") + std::strerror(errno);
  return {};
}

// O_ASYNC goes on last, once owner and signal are set. F_SETFL replaces the status flags, so
// O_NONBLOCK is given again.
bool tree_supervisor::arm(int signal) {
  if (::fcntl(socket_, F_SETOWN, ::getpid()) != 0 || ::fcntl(socket_, F_SETSIG, signal) != 0 ||
      ::fcntl(socket_, F_SETFL, O_NONBLOCK | O_ASYNC) != 0)
    return true;  // no signal comes: serve at once
  // One that came before the signal was asked for sends none.
  pollfd waiting{socket_, POLLIN, 0};
  // A failed poll (-1) counts as a waiting connection as well, so that in doubt serving begins.
  return ::poll(&waiting, 1, 0) != 0;
}

// The kernel's codes for descriptor events lie in this range; a signal sent with kill() carries
// SI_USER, which is 0, and is not taken for the socket's.
bool tree_supervisor::is_signal_of(const siginfo_t &info) const {
  return socket_ >= 0 && info.si_code >= POLL_IN && info.si_code <= POLL_HUP && info.si_fd == socket_;
}

std::string tree_supervisor::start() {
  if (running_)
    return {};
  // Leaves out O_ASYNC, which ends the signals arm() asked for: from here on the thread polls the
  // socket itself.
  if (socket_ >= 0 && ::fcntl(socket_, F_SETFL, O_NONBLOCK) != 0)
    return std::string("fcntl: ") + std::strerror(errno);
  wake_ = int(::syscall(SYS_eventfd2, 0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_ < 0)
    return std::string("eventfd: ") + std::strerror(errno);
  install_worker_wake();
  // A new thread inherits the mask of its creator, so blocking around pthread_create leaves no
  // moment in which it could take a signal meant for the rest of the process.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  int err = ::pthread_create(&thread_, nullptr, run, this);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0)
    return std::string("cannot start a thread: ") + std::strerror(err);
  running_ = true;
  return {};
}

void tree_supervisor::finish() {
  if (!running_)
    return;
  std::uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) != long(sizeof one)) {
  }
  ::pthread_join(thread_, nullptr);
  running_ = false;
}

// Sets closed_ before reading taken_, while accept_all() raises taken_ before reading closed_.
// With sequentially consistent atomics at least one side sees the other, so no connection is
// served after a true result. As drop() lowers taken_ again, the workers are asked too.
bool tree_supervisor::finish_unused() {
  closed_.store(true);
  return taken_.load() == 0 && !workers_.ever_used();
}

// Without start(), wake_ is -1 and poll skips it, so the loop ends by way of `ended` alone.
void tree_supervisor::serve_until_ended(int pidfd) {
  install_worker_wake();
  loop(pidfd);
}

void tree_supervisor::loop(int ended_pidfd) {
  bool ended = false;
  for (;;) {
    // sweep() is given room for the maximum, and its result becomes the new size.
    live_.resize(supervisor_workers::max_listeners);
    live_.resize(workers_.sweep(live_.data(), live_.size()));
    if (finishing_ && connections_.empty())
      return;
    if (ended && connections_.empty() && live_.empty())
      return;
    if (!wait_for_events(ended_pidfd, ended, live_.size()))
      continue;
    // Each connection's message, then the ones past their time.
    const auto now = clock::now();
    // A message just handled has moved the deadline past `now`, so only a silent connection is
    // dropped for time. Dropped entries stay in place with fd -1 until erase_if, as erasing here
    // would invalidate the iteration.
    for (connection &c : connections_)
      if (c.fd >= 0 && (!on_message(c) || (c.fd >= 0 && now >= c.deadline)))
        drop(c);
    std::erase_if(connections_, [](const connection &c) { return c.fd < 0; });
    if (finishing_)
      for (connection &c : connections_)
        if (c.at == step::registration)
          drop(c);  // none is taken now: the caller execs unsupervised
    std::erase_if(connections_, [](const connection &c) { return c.fd < 0; });
    if (!finishing_)
      accept_all();
  }
}

// Waits for a message, a connection, the end of the process of `pidfd`,
// of a filter or of a connection's time, or for finish(). False when the
// wait was cut short.
bool tree_supervisor::wait_for_events(int ended_pidfd, bool &ended, std::size_t live) {
  std::vector<pollfd> &p = polls_;
  p.clear();
  p.push_back({wake_, POLLIN, 0});
  // When the table is full the socket is left out of the poll; a caller waiting in the backlog
  // would otherwise make every poll return at once.
  const bool accepting = !finishing_ && socket_ >= 0 && connections_.size() < max_connections;
  p.push_back({accepting ? socket_ : -1, POLLIN, 0});
  p.push_back({ended_pidfd >= 0 && !ended ? ended_pidfd : -1, POLLIN, 0});
  for (const connection &c : connections_)
    p.push_back({c.fd, POLLIN, 0});
  for (std::size_t i = 0; i < live; ++i)
    p.push_back({live_[i], 0, 0});  // POLLHUP once no process is left
  int timeout = -1;
  const auto now = clock::now();
  for (const connection &c : connections_) {
    // Rounded up, so that poll does not return before the deadline and spin: 0.4 ms left becomes
    // 1, not 0. The clamp keeps the smallest wait so far: 5000 ms, then 1200, gives 1200, and a
    // deadline already past gives 0. Without connections it stays -1, no limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
    timeout = int(std::clamp<long long>(left, 0, timeout < 0 ? 1 << 30 : timeout));
  }
  if (::poll(p.data(), nfds_t(p.size()), timeout) < 0)
    return false;
  if (p[0].revents != 0) {
    std::uint64_t count;
    if (::read(wake_, &count, sizeof count) < 0) {
    }
    finishing_ = true;
    ::close(socket_);  // a caller that connects now is refused at once
    socket_ = -1;
  }
  if (p[2].revents != 0)
    ended = true;
  return true;
}

void tree_supervisor::accept_all() {
  while (connections_.size() < max_connections) {
    int fd = int(::syscall(SYS_accept4, socket_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd < 0)
      return;  // EAGAIN: none left
    connection c;
    c.fd = fd;
    c.counted = true;
    taken_.fetch_add(1);
    if (closed_.load()) {
      drop(c);  // the command ended with nothing ever taken
      return;
    }
    c.deadline = clock::now() + step_;
    if (!identify_peer(fd, c.peer) || c.peer.uid != ::geteuid()) {
      drop(c);  // another user's: not a word
      continue;
    }
    connections_.push_back(c);
  }
}

// Serves what came on `c`; false when it is to be closed.
bool tree_supervisor::on_message(connection &c) {
  received_message m;
  receive_message(c.fd, m);
  if (m.size < 0 && m.err == EAGAIN)
    return true;  // nothing yet
  if (m.size <= 0)
    return false;  // gone
  c.deadline = clock::now() + step_;
  switch (c.at) {
    case step::registration:
      return on_registration(c, m);
    case step::listener:
      return on_listener(c, m);
    case step::exec_result:
      // The exec failed: the process goes on with its library, which
      // marks its writes itself.
      if (message_kind_of(m) == vantorel::message_exec_failed && m.fd_count == 0) {
        workers_.state_of(c.group).pass_through.store(true);
        answer(c.fd, vantorel::answer_ready);
      }
      return false;
  }
  return false;
}

bool tree_supervisor::on_registration(connection &c, const received_message &m) {
  // A library of another version is told so; what is not one at all is
  // refused without a word.
  std::uint32_t head[2] = {};
  // A short message leaves zeros in head. With 4 bytes holding the right magic, the version test
  // is skipped and check_registration() decides.
  std::memcpy(head, m.bytes, std::min(sizeof head, std::size_t(m.size)));
  if (head[0] != vantorel::protocol_magic) {
    refuse(c, "", "", false);
    return false;
  }
  if (m.size >= long(sizeof head) && head[1] != vantorel::protocol_version) {
    refuse(c, "",
           "it speaks version " + std::to_string(head[1]) + " of the protocol, not " +
               std::to_string(vantorel::protocol_version),
           true);
    return false;
  }
  auto st = std::make_unique<supervisor_state>();
  std::string program;
  std::string why = check_registration(m, c.peer, *st, program);
  if (why.empty() && finishing_)
    why = "the command vantorel ran has ended";
  int group = -1;
  if (why.empty() && (group = workers_.reserve(std::move(st))) < 0)
    why = "cannot start threads to serve it";
  if (!why.empty()) {
    refuse(c, program, why, true);
    return false;
  }
  // Set before the answer, so that if sending fails drop() finds the step and the group to
  // release.
  c.group = group;
  c.at = step::listener;
  return answer(c.fd, vantorel::answer_ready);  // else drop() releases the group
}

// Anything but one message with exactly one listener descriptor ends the connection while its step
// is still `listener`, so drop() releases the reserved group.
bool tree_supervisor::on_listener(connection &c, received_message &m) {
  if (message_kind_of(m) != vantorel::message_listener || m.fd_count != 1 || !is_listener(m.fds[0]))
    return false;
  workers_.serve(c.group, m.take(0));
  workers_.hold(c.group, true);
  // Changes only after serve() and hold(): from here drop() ends the hold instead of releasing the
  // group.
  c.at = step::exec_result;
  answer(c.fd, vantorel::answer_ready);
  return true;
}

// A refusal with `say` false leaves said_ alone, so a peer that does not speak the protocol does
// not use up the one explained refusal.
void tree_supervisor::refuse(connection &c, const std::string &program, const std::string &why, bool say) {
  const bool first = say && !said_;
  said_ = said_ || say;
  answer(c.fd, vantorel::answer_refused, first ? refusal_line(program, why) : std::string());
}

void tree_supervisor::drop(connection &c) {
  if (c.group >= 0 && c.at == step::listener)
    workers_.release(c.group);
  if (c.group >= 0 && c.at == step::exec_result)
    workers_.hold(c.group, false);
  if (c.peer.pidfd >= 0)
    ::close(c.peer.pidfd);
  if (c.fd >= 0)
    ::close(c.fd);
  if (c.counted)
    taken_.fetch_sub(1);
  // The reset makes a second drop() harmless: no descriptor is closed twice and taken_ is lowered
  // once.
  c = connection{};
}

}  // namespace vantorel_cli
