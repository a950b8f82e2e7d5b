// The supervisor a process tree reaches through VANTOREL_SUPERVISOR: a
// SOCK_SEQPACKET Unix socket under an abstract name only its user learns
// ("vantorel-UID-" and 32 random hex digits), on which a process about to
// exec a program the library cannot reach registers that program (see
// vantorel/supervisor_protocol.hpp) and hands over its listener, which is
// served from then on with its own state.
//
// One thread serves every connection, none of which can hold it up: each
// step of a connection is a non-blocking receive of one whole message, and
// a connection waits at most `step` for its next message. A connection from
// another user is closed at once. A refusal's reason goes to the caller
// once per supervisor; the callers after that are refused without a word.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <csignal>

#include <poll.h>
#include <pthread.h>

#include "registration.hpp"
#include "supervisor_workers.hpp"

namespace vantorel_cli {

// The monotonic clock through the system call: the command binds no more
// of the C library for it at its start-up, which every run pays.
struct monotonic_clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<monotonic_clock>;
  static constexpr bool is_steady = true;
  static time_point now();
};

class tree_supervisor {
 public:
  // `say_fd` says where the one line about a process that refuses to be
  // read goes (see supervisor_workers).
  explicit tree_supervisor(int say_fd, std::chrono::milliseconds step = std::chrono::seconds(5));
  tree_supervisor(const tree_supervisor &) = delete;
  tree_supervisor &operator=(const tree_supervisor &) = delete;
  ~tree_supervisor();

  // The socket, under a new name: empty, or why it cannot be. Then, in
  // the process that serves (a caller names it as its tracer from the
  // connection), listening.
  std::string open();
  std::string listen();
  // The abstract name (without its leading NUL), once open.
  const std::string &name() const { return name_; }
  // The descriptors it holds of its own (to keep open in a process that
  // serves on after a fork).
  std::vector<int> descriptors() const {
    std::vector<int> fds;
    for (int fd : {socket_, wake_})
      if (fd >= 0)
        fds.push_back(fd);
    return fds;
  }

  // Until a connection comes, no thread runs: the socket sends this
  // process `signal` once one does (its siginfo names the socket), and
  // true when one is waiting already. Then start() begins to serve.
  bool arm(int signal);
  bool is_signal_of(const siginfo_t &info) const;

  // Serves on a thread of its own, with every signal blocked: empty, or
  // why it cannot.
  std::string start();
  bool started() const { return running_; }
  // From another thread: takes no registration from now on (the socket is
  // closed, so that a caller execs at once, unsupervised), lets those under
  // way finish, and returns once the thread has ended.
  void finish();
  // From another thread, instead of finish() when nothing ever came: takes
  // no connection from now on and, when none was ever taken, returns true
  // at once (the thread is left to end with the process). False when
  // finish() is still to be called.
  bool finish_unused();

  // Serves in this thread until the process of `pidfd` has ended and no
  // filter served has a process left, nor a registration is under way.
  void serve_until_ended(int pidfd);

  supervisor_workers &workers() { return workers_; }

  static constexpr std::size_t max_connections = 64;

 private:
  enum class step { registration, listener, exec_result };
  struct connection {
    int fd = -1;
    step at = step::registration;
    peer_process peer;
    int group = -1;  // reserved for it, from the registration on
    bool counted = false;  // in taken_
    monotonic_clock::time_point deadline;
  };
  static void *run(void *self);
  void loop(int ended_pidfd);
  bool wait_for_events(int ended_pidfd, bool &ended, std::size_t live);
  void accept_all();
  bool on_message(connection &c);
  bool on_registration(connection &c, const received_message &m);
  bool on_listener(connection &c, received_message &m);
  void refuse(connection &c, const std::string &program, const std::string &why, bool say);
  void drop(connection &c);

  supervisor_state unused_state_;  // workers_ serves every listener with its own
  supervisor_workers workers_;
  std::chrono::milliseconds step_;
  std::string name_;
  int socket_ = -1;
  int wake_ = -1;  // an eventfd: finish() was called
  bool finishing_ = false;
  bool said_ = false;
  bool running_ = false;
  pthread_t thread_{};
  // Connections taken and not yet dropped, and whether none may be taken
  // (finish_unused): each sees the other's change.
  std::atomic<int> taken_{0};
  std::atomic<bool> closed_{false};
  // Made before the thread starts, which then allocates nothing until a
  // registration comes.
  std::vector<connection> connections_;
  std::vector<int> live_;  // listeners whose filters have processes
  std::vector<pollfd> polls_;
};

}  // namespace vantorel_cli
