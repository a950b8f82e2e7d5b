// The supervisor's threads: several workers per listener, taking turns to
// wait in the kernel's receive, so that a write that blocks (a full pipe, a
// terminal nobody reads) holds up its own worker only, and a notification
// is received as soon as it comes, while a signal can still interrupt the
// caller's wait.
//
// They run inside the waiting vantorel process, the ancestor of every
// process of the tree (which Yama's ptrace_scope=1 requires of a process
// that reads another's memory), or in a session's supervisor. Each
// listener is served with its own state (its watched files, its markers).
// When COMMAND has ended and processes of the tree live on, a process of
// its own that holds nothing but the listeners takes over, so that vantorel
// can end as COMMAND ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <sys/types.h>

#include "supervisor.hpp"

namespace vantorel_cli {

class supervisor_workers {
 public:
  // Where the one line about a process that refuses to be read goes: a
  // descriptor of this process, or the caller's own descriptor reopened
  // (when it is a terminal), or nowhere.
  static constexpr int say_to_caller = -2;
  static constexpr int say_nothing = -1;

  // Workers serving with `st` unless a listener brings its own state,
  // saying as `say_fd` says the one line about a process that refuses to
  // be read.
  supervisor_workers(supervisor_state &st, int say_fd) : st_(st), say_fd_(say_fd) {}
  supervisor_workers(const supervisor_workers &) = delete;
  supervisor_workers &operator=(const supervisor_workers &) = delete;

  // Starts the first workers of a listener still to come, so that a filter
  // goes in only where they run: its number, or -1 when none could start.
  // With `own`, that listener is served with it.
  int reserve();
  int reserve(std::unique_ptr<supervisor_state> own);
  // The listener of `reserved`: served from now on, with workers added as
  // they are all busy (up to max_workers_per_listener). This object closes
  // it once no process is left under its filter (sweep).
  void serve(int reserved, int listener);
  // Both at once, for a listener received at any time, with `st` (the
  // caller keeps it) or this object's state.
  bool serve(int listener);
  bool serve(int listener, supervisor_state &st);
  // A reserved listener that does not come: its workers end.
  void release(int reserved);
  // The state `reserved` is served with.
  supervisor_state &state_of(int reserved) { return *groups_[reserved].state; }
  // While held, `reserved` stays what it is even once its filter has no
  // process left: what speaks for it may still change its state.
  void hold(int reserved, bool held) { groups_[reserved].held.store(held); }

  // Frees what served a filter that has no process left (its listener
  // closed, its state given back) once its workers have ended, and wakes
  // those that wait in a receive that an older kernel does not end (Linux
  // 6.5 and before). Puts the listeners whose filters still have processes
  // into `live` (up to `room`), to be watched for their end; their number.
  // `ending`, when given, counts the groups whose workers are still ending.
  // Called by the one thread that reserves (which, when no group is free,
  // also waits for those).
  std::size_t sweep(int *live, std::size_t room, std::size_t *ending = nullptr);

  // Whether every filter served has no process left; whether a listener
  // was ever reserved.
  bool unused() const;
  bool ever_used() const { return group_count_.load() > 0; }

  // Stops receiving; each worker answers the notification it holds at once
  // (a write that waits for its file is ended: one not begun goes to the
  // kernel, which waits in the caller, one begun returns what went out) and
  // ends. Returns once all have.
  void stop();

  // Once stopped: closes every listener served.
  void close_listeners();

  // Forks the process that serves the listeners from now on (once stopped
  // here, so that it forks a process without other threads): a session of
  // its own, every signal ignored, nothing open but the listeners, ending
  // once no process is left under any filter. Its pid, or -1.
  pid_t hand_over();

  static constexpr int max_listeners = 128;
  static constexpr int max_workers_per_listener = 32;
  static constexpr int first_workers = 2;

 private:
  enum phase : int { free_slot, reserved_slot, serving, released };
  struct group {
    supervisor_workers *self = nullptr;
    supervisor_state *state = nullptr;
    std::unique_ptr<supervisor_state> owned;
    std::atomic<int> phase{free_slot};
    std::atomic<bool> held{false};
    std::atomic<int> listener{-1};
    std::atomic<int> idle{0};       // workers not serving a request
    std::atomic<int> workers{0};
    std::atomic<int> receiving{0};  // 1 while a worker waits in receive
    std::atomic<int> running{0};    // workers that have begun (named, signals set)
    std::atomic<pid_t> tids[max_workers_per_listener] = {};  // of its workers running
  };
  int reserve_slot(supervisor_state *st, std::unique_ptr<supervisor_state> own);
  int free_group() const;
  static void *run(void *group_arg);
  bool add_worker(group &g);
  void work(group &g, request_room &room);
  void say_refusal(const seccomp_notif &n, int err);
  void wake(group &g);

  supervisor_state &st_;
  int say_fd_;
  group groups_[max_listeners];
  std::atomic<int> group_count_{0};  // slots ever used
  std::atomic<bool> stopping_{false};
  std::atomic<int> alive_{0};
  std::atomic<bool> refusal_said_{false};
};

// Every signal blocked and ignored (SIGKILL and SIGSTOP aside).
void ignore_every_signal();

// What a process that serves listeners on its own does once forked: every
// signal ignored, the root as its directory, nothing open but the
// descriptors `keep` (at most max_detached_keep) and /dev/null as its
// standard streams.
inline constexpr std::size_t max_detached_keep = 256;
void detach(const int *keep, std::size_t count);

// A signal that interrupts a worker's wait in the kernel (SIGSYS, handled
// by doing nothing), set up before the first is sent.
void install_worker_wake();

}  // namespace vantorel_cli
