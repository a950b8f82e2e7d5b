// The supervisor's threads: several workers per listener, taking turns to
// wait in the kernel's receive, so that a write that blocks (a full pipe, a
// terminal nobody reads) holds up its own worker only, and a notification
// is received as soon as it comes, while a signal can still interrupt the
// caller's wait.
//
// They run inside the waiting vantorel process, the ancestor of every
// process of the tree (which Yama's ptrace_scope=1 requires of a process
// that reads another's memory). When COMMAND has ended and processes of
// the tree live on, a process of its own that holds nothing but the
// listeners takes over, so that vantorel can end as COMMAND ended.
#pragma once

#include <atomic>
#include <cstddef>

#include <sys/types.h>

#include "supervisor.hpp"

namespace vantorel_cli {

class supervisor_workers {
 public:
  // Workers serving with `st`, saying on `say_fd` (when not -1) the one
  // line about a process that refuses to be read.
  supervisor_workers(supervisor_state &st, int say_fd) : st_(st), say_fd_(say_fd) {}
  supervisor_workers(const supervisor_workers &) = delete;
  supervisor_workers &operator=(const supervisor_workers &) = delete;

  // Starts the first workers of a listener still to come, so that a filter
  // goes in only where they run: its number, or -1 when none could start.
  int reserve();
  // The listener of `reserved`: served from now on, with workers added as
  // they are all busy (up to max_workers_per_listener).
  void serve(int reserved, int listener);
  // Both at once, for a listener received at any time.
  bool serve(int listener);

  // Whether every filter served has no process left.
  bool unused() const;

  // Stops receiving; each worker answers the notification it holds at once
  // (a write that waits for its file is ended: one not begun goes to the
  // kernel, which waits in the caller, one begun returns what went out) and
  // ends. Returns once all have.
  void stop();

  // Forks the process that serves the listeners from now on (once stopped
  // here, so that it forks a process without other threads): a session of
  // its own, every signal ignored, nothing open but the listeners, ending
  // once no process is left under any filter. Its pid, or -1.
  pid_t hand_over();

  static constexpr int max_listeners = 64;
  static constexpr int max_workers_per_listener = 32;
  static constexpr int first_workers = 2;

 private:
  struct group {
    supervisor_workers *self = nullptr;
    std::atomic<int> listener{-1};
    std::atomic<int> idle{0};       // workers not serving a request
    std::atomic<int> workers{0};
    std::atomic<int> receiving{0};  // 1 while a worker waits in receive
  };
  static void *run(void *group_arg);
  bool add_worker(group &g);
  void work(group &g, request_room &room);
  void say_refusal(pid_t pid, int err);

  supervisor_state &st_;
  int say_fd_;
  group groups_[max_listeners];
  std::atomic<int> group_count_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<int> alive_{0};
  static constexpr int max_workers = 256;  // in all
  std::atomic<pid_t> tids_[max_workers] = {};  // of the workers running
};

}  // namespace vantorel_cli
