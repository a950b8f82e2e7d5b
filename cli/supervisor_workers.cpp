#include "supervisor_workers.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <linux/futex.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace vantorel_cli {

namespace {

// Older headers lack the names.
#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif

// A worker's room, mapped apart: some 300 KiB that no heap has to give.
request_room *new_room(int listener) {
  void *p = ::mmap(nullptr, sizeof(request_room), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    return nullptr;
  auto *room = new (p) request_room;
  room->listener = listener;
  return room;
}

void delete_room(request_room *room) {
  clear_room(*room);
  room->~request_room();
  ::munmap(room, sizeof(request_room));
}

void nothing(int) {}

}  // namespace

void install_worker_wake() {
  struct sigaction wake {};
  wake.sa_handler = nothing;
  ::sigaction(SIGSYS, &wake, nullptr);
}

// Every signal blocked and ignored, through the kernel directly: the C
// library keeps its own two real-time signals out of both, and a sent one
// would end the process.
void ignore_every_signal() {
  struct {
    void *handler;
    unsigned long flags;
    void *restorer;
    std::uint64_t mask;
  } ignore{reinterpret_cast<void *>(SIG_IGN), 0, nullptr, ~0ull};
  const std::uint64_t all = ~0ull;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, sizeof all);
  for (int sig = 1; sig <= 64; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP)
      ::syscall(SYS_rt_sigaction, sig, &ignore, nullptr, sizeof ignore.mask);
}

void detach(const int *keep, std::size_t count) {
  ignore_every_signal();
  if (::chdir("/") != 0) {
  }
  int sorted[max_detached_keep];
  count = std::min(count, max_detached_keep);
  std::copy(keep, keep + count, sorted);
  std::sort(sorted, sorted + count);
  unsigned from = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (unsigned(sorted[i]) > from)
      ::syscall(SYS_close_range, from, unsigned(sorted[i]) - 1, 0);
    from = unsigned(sorted[i]) + 1;
  }
  ::syscall(SYS_close_range, from, ~0u, 0);
  int null = ::open("/dev/null", O_RDWR);  // lowest free: 0, 1, 2
  while (null >= 0 && null < 2)
    null = ::dup(null);
}

int supervisor_workers::reserve_slot(supervisor_state *st, std::unique_ptr<supervisor_state> own) {
  int i = free_group();
  // None free: those whose workers are ending will be, at once.
  for (int round = 0; i == max_listeners && round < 1000; ++round) {
    std::size_t ending = 0;
    const int left = alive_.load();
    sweep(nullptr, 0, &ending);
    if ((i = free_group()) < max_listeners || ending == 0)
      break;
    timespec pause{0, 1000000};
    futex_wait(alive_, left, &pause);
  }
  if (i == max_listeners)
    return -1;
  const int count = group_count_.load();
  group &g = groups_[i];
  g.self = this;  // before any of its workers starts
  g.owned = std::move(own);
  g.state = g.owned ? g.owned.get() : st;
  g.listener.store(-1);
  g.held.store(false);
  g.idle.store(0);
  g.receiving.store(0);
  g.running.store(0);
  g.phase.store(reserved_slot);
  if (i == count)
    group_count_.store(count + 1);
  int made = 0;
  for (int k = 0; k < first_workers; ++k)
    made += add_worker(g) ? 1 : 0;
  // The filter goes in only once they run: named, their signals set.
  for (int n; (n = g.running.load()) < made;)
    g.running.wait(n);
  if (made > 0)
    return i;
  g.owned.reset();
  g.state = nullptr;
  g.phase.store(free_slot);
  return -1;
}

int supervisor_workers::reserve() { return reserve_slot(&st_, nullptr); }

int supervisor_workers::reserve(std::unique_ptr<supervisor_state> own) { return reserve_slot(nullptr, std::move(own)); }

void supervisor_workers::serve(int reserved, int listener) {
  // Since Linux 6.6 a notification can wake its receiver on the caller's
  // processor, which the caller leaves to it at once (EINVAL before).
  ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);
  group &g = groups_[reserved];
  g.phase.store(serving);
  g.listener.store(listener);
  g.listener.notify_all();
}

bool supervisor_workers::serve(int listener) { return serve(listener, st_); }

bool supervisor_workers::serve(int listener, supervisor_state &st) {
  int i = reserve_slot(&st, nullptr);
  if (i < 0)
    return false;
  serve(i, listener);
  return true;
}

void supervisor_workers::release(int reserved) {
  group &g = groups_[reserved];
  g.phase.store(released);
  int none = -1;
  if (g.listener.compare_exchange_strong(none, -2))
    g.listener.notify_all();
}

void supervisor_workers::wake(group &g) {
  install_worker_wake();
  const pid_t self = ::getpid();
  for (auto &t : g.tids)
    if (pid_t tid = t.load(); tid != 0)
      ::syscall(SYS_tgkill, self, tid, SIGSYS);
}

int supervisor_workers::free_group() const {
  const int count = group_count_.load();
  int i = 0;
  while (i < count && groups_[i].phase.load() != free_slot)
    ++i;
  return i;
}

std::size_t supervisor_workers::sweep(int *live, std::size_t room, std::size_t *ending) {
  std::size_t n = 0;
  for (int i = 0; i < group_count_.load(); ++i) {
    group &g = groups_[i];
    const int ph = g.phase.load();
    if (ph == free_slot || ph == reserved_slot)
      continue;
    if (ph == serving) {
      const int listener = g.listener.load();
      pollfd p{listener, 0, 0};  // POLLHUP comes by itself
      if (::poll(&p, 1, 0) == 0) {
        if (n < room)
          live[n++] = listener;
        continue;
      }
      if (g.held.load())
        continue;
      if (g.workers.load() > 0) {
        wake(g);  // an older kernel leaves them in their receive
        if (ending != nullptr)
          ++*ending;
        continue;
      }
      ::close(listener);
    } else if (g.held.load()) {
      continue;
    } else if (g.workers.load() > 0) {
      if (ending != nullptr)
        ++*ending;  // released: they are ending
      continue;
    }
    g.owned.reset();
    g.state = nullptr;
    g.listener.store(-1);
    g.phase.store(free_slot);
  }
  return n;
}

bool supervisor_workers::add_worker(group &g) {
  if (g.workers.load() >= max_workers_per_listener || stopping_.load())
    return false;
  g.workers.fetch_add(1);
  g.idle.fetch_add(1);
  alive_.fetch_add(1);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int err = pthread_create(&t, &attr, run, &g);
  pthread_attr_destroy(&attr);
  if (err == 0)
    return true;
  g.workers.fetch_sub(1);
  g.idle.fetch_sub(1);
  alive_.fetch_sub(1);
  return false;
}

void *supervisor_workers::run(void *group_arg) {
  group &g = *static_cast<group *>(group_arg);
  supervisor_workers &self = *g.self;
  ::prctl(PR_SET_NAME, "vantorel-watch");
  // Every signal blocked but the one that wakes it (and those of its own
  // faults), whichever thread started it.
  sigset_t mask;
  sigfillset(&mask);
  for (int s : {SIGSYS, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP})
    sigdelset(&mask, s);
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  g.running.fetch_add(1);
  g.running.notify_all();
  std::atomic<pid_t> *slot = nullptr;
  for (auto &t : g.tids) {
    pid_t none = 0;
    if (t.compare_exchange_strong(none, ::gettid())) {
      slot = &t;
      break;
    }
  }
  int listener;
  while ((listener = g.listener.load()) == -1)
    g.listener.wait(-1);
  if (request_room *room = listener >= 0 ? new_room(listener) : nullptr) {
    self.work(g, *room);  // which ends no longer idle
    delete_room(room);
  } else {
    g.idle.fetch_sub(1);
  }
  if (slot != nullptr)
    slot->store(0);
  g.workers.fetch_sub(1);  // the last touch of the group: it may be given to another listener now
  self.alive_.fetch_sub(1);
  futex_wake(self.alive_);
  return nullptr;
}

namespace {

// A worker's turn to wait in the kernel's receive. Only one worker of a
// listener waits there (each notification wakes every waiter); one that
// serves a request keeps the turn unless the request may wait on a file.
struct turn {
  std::atomic<int> &receiving;
  bool held = false;
  void take(const std::atomic<bool> &stopping) {
    for (int free = 0; !held && !stopping.load(); free = 0) {
      if (receiving.compare_exchange_strong(free, 1))
        held = true;
      else
        receiving.wait(1);
    }
  }
  void give_up() {
    if (held) {
      held = false;
      receiving.store(0);
      receiving.notify_one();
    }
  }
  static void give_up(void *self) { static_cast<turn *>(self)->give_up(); }
};

}  // namespace

void supervisor_workers::work(group &g, request_room &room) {
  supervisor_state &st = *g.state;
  turn mine{g.receiving};
  for (;;) {
    mine.take(stopping_);
    if (stopping_.load())
      break;
    const seccomp_notif *n = receive_request(st, room);
    if (n == nullptr) {
      // ENOENT: a caller gone before it was received, or (Linux 6.6 on) a
      // filter with no process left, which wakes every receiver.
      const int err = errno;
      pollfd p{room.listener, POLLIN, 0};
      if ((err == ENOENT || err == EINTR) && (::poll(&p, 1, 0) < 0 || (p.revents & POLLHUP) == 0))
        continue;
      break;  // nothing more can come, or the listener is unusable
    }
    if (g.idle.fetch_sub(1) == 1)
      add_worker(g);  // the last one free: another can take the turn
    room.may_wait = turn::give_up;
    room.may_wait_arg = &mine;
    room.stopping = &stopping_;
    supervisor_reply r = serve_request(st, room, *n);
    if (r.refused != 0)
      say_refusal(*n, r.refused);
    // Free as it answers, unless it still owes markers: the caller's next
    // write may come before this worker is back.
    const bool owes = room.owed_fd >= 0;
    if (!owes)
      g.idle.fetch_add(1);
    send_reply(st, room, n->id, r);
    if (owes) {
      finish_markers(st, room);
      g.idle.fetch_add(1);
    }
    room.may_wait = nullptr;
  }
  mine.give_up();
  g.idle.fetch_sub(1);
  g.receiving.notify_all();  // the next, to see the end too
}

namespace {

// "/proc/PID/NAME", into `path` (room for 64).
void proc_path(char *path, pid_t pid, const char *name) {
  std::memcpy(path, "/proc/", 6);  // NOLINT(bugprone-not-null-terminated-result): terminated below
  auto [end, ec] = std::to_chars(path + 6, path + 24, pid);
  *end = '/';
  std::size_t n = std::strlen(name);
  std::memcpy(end + 1, name, std::min<std::size_t>(n, 32));
  end[1 + std::min<std::size_t>(n, 32)] = '\0';
}

// The caller's descriptor `fd`, opened again for the line when it is a
// terminal (which /proc lets the user open where it does not let this
// process read the caller's memory); -1 otherwise.
int caller_terminal(pid_t pid, int fd) {
  char name[24] = "fd/";
  auto [end, ec] = std::to_chars(name + 3, name + 20, fd);
  *end = '\0';
  char path[64];
  proc_path(path, pid, name);
  int t = ::open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios mode{};
  if (t >= 0 && ::ioctl(t, TCGETS, &mode) != 0) {
    ::close(t);
    t = -1;
  }
  return t;
}

}  // namespace

void supervisor_workers::say_refusal(const seccomp_notif &n, int err) {
  const pid_t pid = pid_t(n.pid);
  if (say_fd_ == say_nothing || refusal_said_.exchange(true))
    return;
  const int to = say_fd_ == say_to_caller ? caller_terminal(pid, int(n.data.args[0])) : say_fd_;
  if (to < 0) {
    refusal_said_.store(false);  // not said: the next may be
    return;
  }
  char comm[64] = "?";
  char path[64];
  proc_path(path, pid, "comm");
  if (int fd = ::open(path, O_RDONLY | O_CLOEXEC); fd >= 0) {
    long got = ::read(fd, comm, sizeof comm - 1);
    comm[got > 0 ? got - (comm[got - 1] == '\n') : 1] = '\0';
    ::close(fd);
  }
  char line[256];
  int len = std::snprintf(line, sizeof line,
                          "vantorel: process %d (%s) does not let vantorel read it (%s): its marked writes go "
                          "out unmarked\n",
                          int(pid), comm, std::strerror(err));
  if (len > 0 && raw_write(to, line, std::min<std::size_t>(std::size_t(len), sizeof line - 1)) < 0) {
  }
  if (to != say_fd_)
    ::close(to);
}

bool supervisor_workers::unused() const {
  for (int i = 0; i < group_count_.load(); ++i) {
    if (groups_[i].listener.load() < 0)
      continue;  // never came
    pollfd p{groups_[i].listener.load(), POLLIN, 0};
    if (::poll(&p, 1, 0) >= 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0)
      return false;
  }
  return true;
}

void supervisor_workers::stop() {
  stopping_.store(true);
  for (int i = 0; i < group_count_.load(); ++i) {
    int none = -1;  // still waiting for one: it never comes
    if (groups_[i].listener.compare_exchange_strong(none, -2))
      groups_[i].listener.notify_all();
  }
  // A worker waiting in receive wakes with EINTR on a signal it handles.
  // SIGSYS: the one signal left unblocked in the workers that vantorel
  // itself is never sent.
  for (int left; (left = alive_.load()) > 0;) {
    for (int i = 0; i < group_count_.load(); ++i)
      wake(groups_[i]);
    // One that was about to receive when its signal came gets the next.
    timespec pause{0, 1000000};
    futex_wait(alive_, left, &pause);
  }
}

void supervisor_workers::close_listeners() {
  for (int i = 0; i < group_count_.load(); ++i)
    if (int listener = groups_[i].listener.exchange(-1); listener >= 0)
      ::close(listener);
}

pid_t supervisor_workers::hand_over() {
  pid_t successor = ::fork();
  if (successor != 0)
    return successor;
  ::setsid();
  ::prctl(PR_SET_NAME, "vantorel-watch");
  // Nothing of the tree's stays open here: only the listeners.
  int keep[max_listeners];
  supervisor_state *states[max_listeners];
  int kept = 0;
  for (int i = 0; i < group_count_.load(); ++i)
    if (groups_[i].phase.load() == serving && groups_[i].listener.load() >= 0) {
      states[kept] = groups_[i].state;
      keep[kept++] = groups_[i].listener.load();
    }
  detach(keep, std::size_t(kept));
  static supervisor_workers *alone;  // in this process only: its own workers
  alone = new supervisor_workers(st_, say_nothing);
  for (int i = 0; i < kept; ++i) {
    for (auto &owed : states[i]->markers_owed)
      owed.store(0);  // owed by workers of the process that forked, which pay them
    states[i]->own_pid = 0;  // its descriptors are closed here: every file is fetched
    alone->serve(keep[i], *states[i]);
  }
  pollfd p[max_listeners];
  for (;;) {
    int open = 0;
    for (int i = 0; i < kept; ++i) {
      pollfd w{keep[i], POLLIN, 0};
      if (::poll(&w, 1, 0) >= 0 && (w.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0)
        p[open++] = {keep[i], 0, 0};  // POLLHUP comes by itself
    }
    if (open == 0)
      ::_exit(0);
    ::poll(p, nfds_t(open), -1);
  }
}

}  // namespace vantorel_cli
