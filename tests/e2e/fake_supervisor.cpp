/*
 * Listens on an abstract socket and records what each client connection sent, for tests to read
 * back. An acceptor thread starts one worker per outside connection. That worker answers messages
 * until the peer hangs up, a message is not recognised or the object stops, then appends its
 * record. A descriptor handed over as a listener gets a worker of its own, which lets the held
 * system calls continue. The threads share the lists under `lock_` and the counters and stop flag
 * as atomics.
 */
#include "fake_supervisor.hpp"

#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

#include "vantorel/supervisor_protocol.hpp"

namespace {

// Waits up to `ms` for `fd` to be readable (or hung up).
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // poll reports a hang-up even though only POLLIN is asked for. A timeout and an error both give
  // false, so the loops look at `stop_` and try again.
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

fake_supervisor::fake_supervisor(behaviour how) : how_(how) {
  std::random_device random;
  name_ = "vantorel-test-" + std::to_string(::getpid()) + "-" + std::to_string(random());
  socket_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The first byte of `sun_path` stays zero, which makes the address abstract. The length passed
  // to bind must end with the name: for 28 characters it is 2 + 1 + 28 = 31, as trailing zeros
  // would count as part of the name.
  std::memcpy(a.sun_path + 1, name_.data(), name_.size());
  if (socket_ < 0 ||
      ::bind(socket_, reinterpret_cast<sockaddr *>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name_.size())) != 0 ||
      ::listen(socket_, 16) != 0)
    throw std::runtime_error("fake supervisor: cannot listen");
  // Started last, so a throw above leaves no running thread behind.
  acceptor_ = std::thread([this] { accept_loop(); });
}

fake_supervisor::~fake_supervisor() {
  // The loops wait at most 20 ms per poll, so they notice this soon. Listener descriptors are
  // closed only after the joins, because workers still poll them.
  stop_ = true;
  acceptor_.join();
  for (auto &t : workers_)
    t.join();
  ::close(socket_);
  for (int l : listeners_)
    ::close(l);
}

std::string fake_supervisor::variable(const std::string &trampoline) const {
  return "VANTOREL_SUPERVISOR=" + name_ + ":" + trampoline;
}

std::vector<fake_supervisor::registration> fake_supervisor::registrations() {
  std::lock_guard<std::mutex> hold(lock_);
  return done_;
}

bool fake_supervisor::wait_for(std::size_t n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // Counts ended connections, including those that never registered.
    if (registrations().size() >= n)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int fake_supervisor::connections_before_now() {
  // Read before connecting: if the acceptor raised the count first, the loop below would wait its
  // full 10 seconds.
  const int sentinels = sentinels_.load();
  int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name_.data(), name_.size());
  if (::connect(s, reinterpret_cast<sockaddr *>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name_.size())) != 0)
    throw std::runtime_error("fake supervisor: cannot connect");
  // Connections are taken in order: once this one is, so is every one
  // queued before it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sentinels_.load() == sentinels && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ::close(s);
  return accepted_.load();
}

void fake_supervisor::accept_loop() {
  while (!stop_) {
    if (!readable(socket_, 20))
      continue;
    int c = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
      continue;
    ucred peer{};
    socklen_t size = sizeof peer;
    // A peer with this process's own pid is counted apart and gets neither a worker nor a record.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid == ::getpid()) {
      sentinels_.fetch_add(1);  // connections_before_now's own
      ::close(c);
      continue;
    }
    accepted_.fetch_add(1);
    std::lock_guard<std::mutex> hold(lock_);
    workers_.emplace_back([this, c] { serve_connection(c); });
  }
}

void fake_supervisor::serve_connection(int c) {
  registration got;
  auto answer = [&](std::uint32_t code, const char *why) {
    vantorel::answer a;
    a.code = code;
    std::snprintf(a.why, sizeof a.why, "%s", why);
    // MSG_NOSIGNAL turns a peer that has gone into a failed send instead of a SIGPIPE that would
    // end the test.
    return ::send(c, &a, sizeof a, MSG_NOSIGNAL) == long(sizeof a);
  };
  while (!stop_) {
    if (!readable(c, 20))
      continue;
    alignas(8) unsigned char buffer[2048];
    alignas(8) unsigned char control[CMSG_SPACE(sizeof(int) * 32)];
    iovec part{buffer, sizeof buffer};
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    // A SOCK_SEQPACKET read returns one whole message, so `n` can be compared with a struct's size
    // below. Received descriptors are close-on-exec, so programs the test starts do not inherit
    // them.
    long n = ::recvmsg(c, &m, MSG_CMSG_CLOEXEC);
    if (n <= 0)
      break;
    std::vector<int> fds;
    for (cmsghdr *h = CMSG_FIRSTHDR(&m); h != nullptr; h = CMSG_NXTHDR(&m, h))
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS)
        for (std::size_t i = 0; i < (h->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i)
          fds.push_back(reinterpret_cast<int *>(CMSG_DATA(h))[i]);
    vantorel::message_head head;
    std::memcpy(&head, buffer, sizeof head);
    if (head.kind == vantorel::message_registration && std::size_t(n) == sizeof(vantorel::registration)) {
      vantorel::registration r;
      std::memcpy(&r, buffer, sizeof r);
      // Counts sent by the peer are clamped to the arrays they index.
      got.fds.assign(r.fds, r.fds + std::min<std::uint32_t>(r.fd_count, vantorel::registration_max_fds));
      got.program = r.program;
      got.path.assign(r.program_path, strnlen(r.program_path, sizeof r.program_path));
      got.pre.assign(r.pre, std::min<std::uint32_t>(r.pre_length, sizeof r.pre));
      got.post.assign(r.post, std::min<std::uint32_t>(r.post_length, sizeof r.post));
      ucred peer{};
      socklen_t size = sizeof peer;
      ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &size);
      char proof[sizeof vantorel::proof_text] = {};
      iovec local{proof, sizeof proof}, remote{reinterpret_cast<void *>(r.proof_address), sizeof proof};
      // Reads the peer's memory at the address it sent; a failed or short read leaves this false.
      got.proof_read = ::process_vm_readv(peer.pid, &local, 1, &remote, 1, 0) == long(sizeof proof) &&
                       std::memcmp(proof, vantorel::proof_text, sizeof proof) == 0;
      for (int fd : fds)
        ::close(fd);
      if (how_ == behaviour::refuse)
        answer(vantorel::answer_refused, refusal);
      else if (how_ == behaviour::refuse_silently)
        answer(vantorel::answer_refused, "");
      else
        answer(vantorel::answer_ready, "");
      if (how_ == behaviour::vanish_after_ready)
        break;
    } else if (head.kind == vantorel::message_listener && fds.size() == 1) {
      got.listener = true;
      {
        // The acceptor and other workers append to these lists too. The ready answer follows only
        // once a thread exists to serve the listener.
        std::lock_guard<std::mutex> hold(lock_);
        listeners_.push_back(fds[0]);
        workers_.emplace_back([this, l = fds[0]] { serve_listener(l); });
      }
      answer(vantorel::answer_ready, "");
    } else if (head.kind == vantorel::message_exec_failed) {
      got.exec_failed = true;
      answer(vantorel::answer_ready, "");
    } else {
      for (int fd : fds)
        ::close(fd);
      break;
    }
  }
  ::close(c);
  std::lock_guard<std::mutex> hold(lock_);
  // Appended after the close, so a connection seen by `wait_for` is already closed on this side.
  done_.push_back(got);
}

void fake_supervisor::serve_listener(int listener) {
  while (!stop_) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0)
      continue;
    if ((p.revents & POLLHUP) != 0)
      return;  // no process left under the filter
    // The kernel rejects a receive buffer that is not zeroed.
    seccomp_notif n{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &n) != 0)
      continue;
    seccomp_notif_resp r{};
    r.id = n.id;
    // CONTINUE is accepted only with zero `error` and `val`, which the initialiser gives. A reply
    // that fails, as when the caller has died, is not counted.
    r.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &r) == 0)
      notifications_.fetch_add(1);
  }
}
