#include "supervisor_files.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <string_view>

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace vantorel_cli {

namespace {

#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL  // Linux 6.9: a pidfd of a thread, not only of a process
#endif

// The process of thread `tid`, where pidfd_open takes no thread: read from
// /proc/TID/status; 0 when it cannot be.
pid_t process_of(pid_t tid) {
  char path[48];
  std::memcpy(path, "/proc/", 6);  // NOLINT(bugprone-not-null-terminated-result): terminated below
  auto [end, ec] = std::to_chars(path + 6, path + 40, tid);
  std::memcpy(end, "/status", 8);  // NOLINT(bugprone-not-null-terminated-result): with its NUL
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  char text[1024];
  long n = ::read(fd, text, sizeof text);
  ::close(fd);
  std::string_view s(text, n > 0 ? std::size_t(n) : 0);
  std::size_t at = s.find("\nTgid:\t");
  pid_t tgid = 0;
  if (at != std::string_view::npos)
    std::from_chars(s.data() + at + 7, s.data() + s.size(), tgid);
  return tgid;
}

int open_pidfd(const supervisor_state &st, pid_t tid) {
  if (st.thread_pidfds)
    return int(::syscall(SYS_pidfd_open, tid, PIDFD_THREAD));
  long fd = ::syscall(SYS_pidfd_open, tid, 0);
  if (fd < 0 && errno == EINVAL)  // a thread other than the first
    if (pid_t process = process_of(tid); process > 0)
      fd = ::syscall(SYS_pidfd_open, process, 0);
  return int(fd);
}

// The caller's open file for its descriptor `fd`, a copy in this process;
// -errno when it cannot be had (EBADF: not open; EPERM: not ours to take).
int fetch_file(const supervisor_state &st, request_room &room, pid_t tid, int fd) {
  request_room::known_caller *c = nullptr;
  for (auto &k : room.callers)
    if (k.tid == tid && k.pidfd >= 0)
      c = &k;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (c == nullptr) {
      c = &room.callers[room.next_caller++ % std::size(room.callers)];
      if (c->pidfd >= 0)
        ::close(c->pidfd);
      c->tid = tid;
      c->pidfd = open_pidfd(st, tid);
      if (c->pidfd < 0) {
        int err = errno;
        c->tid = 0;
        return -err;
      }
    }
    long got = ::syscall(SYS_pidfd_getfd, c->pidfd, fd, 0);
    if (got >= 0)
      return int(got);
    if (errno != ESRCH || attempt > 0)
      return -errno;
    ::close(c->pidfd);  // a process gone: the thread number is another's now
    c->pidfd = -1;
    c->tid = 0;
    c = nullptr;
  }
  return -ESRCH;
}

}  // namespace

file_kind kind_of(const struct stat &file, bool terminal) {
  if (S_ISREG(file.st_mode) || S_ISBLK(file.st_mode))
    return file_kind::never_waits;
  if (S_ISFIFO(file.st_mode) || S_ISSOCK(file.st_mode))
    return file_kind::says_so;
  if (terminal)
    return file_kind::terminal;
  return S_ISCHR(file.st_mode) && major(file.st_rdev) == 1 ? file_kind::never_waits : file_kind::may_wait;
}


bool background_stop(int fd, const struct stat &file, pid_t pid, bool &terminal) {
  termios t{};
  terminal = S_ISCHR(file.st_mode) && ::ioctl(fd, TCGETS, &t) == 0;
  if (!terminal || (t.c_lflag & TOSTOP) == 0)
    return false;
  char path[48];
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the digits and "/stat" with its NUL follow
  std::memcpy(path, "/proc/", 6);
  auto [end, ec] = std::to_chars(path + 6, path + 40, pid);
  // Six bytes: the NUL comes along.
  std::memcpy(end, "/stat", 6);  // NOLINT(bugprone-not-null-terminated-result): it is terminated
  int proc = ::open(path, O_RDONLY | O_CLOEXEC);
  if (proc < 0)
    return false;
  char text[512];
  long n = ::read(proc, text, sizeof text);
  ::close(proc);
  return n > 0 && writes_from_background(std::string_view(text, std::size_t(n)), major(file.st_rdev),
                                         minor(file.st_rdev));
}

void caller_file::close() const {
  if (!own && fd > 0)
    ::close(fd);
}

caller_file open_caller_file(const supervisor_state &st, request_room &room, int watch, pid_t pid, int fd) {
  caller_file f;
  if (st.own_pid != 0 && ::syscall(SYS_kcmp, st.own_pid, pid, KCMP_FILE, st.tree_fd[watch], fd) == 0) {
    f.fd = st.tree_fd[watch];
    f.own = true;
    f.file.st_mode = st.mode[watch];
    f.file.st_rdev = st.rdev[watch];
    return f;
  }
  f.fd = fetch_file(st, room, pid, fd);
  if (f.fd < 0) {
    f.err = -f.fd;
    return f;
  }
  if (::fstat(f.fd, &f.file) != 0 || f.file.st_dev != st.dev[watch] || f.file.st_ino != st.ino[watch]) {
    ::close(f.fd);
    f.fd = 0;
  }
  return f;
}

}  // namespace vantorel_cli
