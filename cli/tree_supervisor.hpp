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

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>

#include "registration.hpp"
#include "supervisor_workers.hpp"

namespace vantorel_cli {

class tree_supervisor {
 public:
  // `say_fd` says where the one line about a process that refuses to be
  // read goes (see supervisor_workers).
  explicit tree_supervisor(int say_fd, std::chrono::milliseconds step = std::chrono::seconds(5));
  tree_supervisor(const tree_supervisor &) = delete;
  tree_supervisor &operator=(const tree_supervisor &) = delete;
  ~tree_supervisor();

  // The socket, listening under a new name: empty, or why it cannot be.
  std::string open();
  // The abstract name (without its leading NUL), once open.
  const std::string &name() const { return name_; }

  // Serves on a thread of its own, with every signal blocked: empty, or
  // why it cannot.
  std::string start();
  // From another thread: takes no registration from now on (the socket is
  // closed, so that a caller execs at once, unsupervised), lets those under
  // way finish, and returns once the thread has ended.
  void finish();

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
    std::chrono::steady_clock::time_point deadline;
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
  std::vector<connection> connections_;
  std::vector<int> live_;  // listeners whose filters have processes
};

}  // namespace vantorel_cli
