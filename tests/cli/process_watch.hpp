// Watching processes the tests start and the ones those leave behind:
// fields of /proc, children, thread names, the end of a process that is
// not the test's child, and the test as the reaper of orphans.
#pragma once

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// A process's field `name` in /proc/PID/status ("PPid", "Seccomp"); empty
// when it is gone.
inline std::string status_field(pid_t pid, const std::string &name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":"))
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return {};
}

// The children of `pid`.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t c; in >> c;)
      out.push_back(c);
  }
  return out;
}

// The names of the threads of `pid`.
inline std::multiset<std::string> thread_names(pid_t pid) {
  std::multiset<std::string> out;
  std::error_code ec;
  for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name))
      out.insert(name);
  }
  return out;
}

// A process of another's to wait for: a pidfd, readable once it has ended.
class process_end {
 public:
  explicit process_end(pid_t pid) : fd_(int(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~process_end() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  process_end(const process_end &) = delete;
  process_end &operator=(const process_end &) = delete;
  bool open() const { return fd_ >= 0; }
  // Whether it has ended, at once or, with `wait`, once it does.
  bool ended(bool wait = false) const {
    pollfd p{fd_, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, wait ? -1 : 0)) < 0 && errno == EINTR) {
    }
    return n == 1 && (p.revents & POLLIN) != 0;
  }

 private:
  int fd_;
};

// This test process as the reaper of orphans, for as long as it lives.
class reaping_orphans {
 public:
  reaping_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~reaping_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};
