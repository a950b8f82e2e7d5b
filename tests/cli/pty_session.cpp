#include "pty_session.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

pty_session::pty_session(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
  struct winsize size {};
  size.ws_row = 50;
  size.ws_col = 250;  // wide, so that no line editor wraps a command line
  int slave = -1;
  if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0)
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  char path[128];
  if (::ptsname_r(master_, path, sizeof path) == 0)
    slave_path_ = path;
  std::vector<char *> args, envp;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string &e : env)
    envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0)
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd)
      ::dup2(slave, fd);
    if (slave > 2)
      ::close(slave);
    for (int fd = 3; fd < 1024; ++fd)
      ::close(fd);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // As a terminal starts a shell: no signal ignored (a test run from a
    // background job of a script inherits SIGINT and SIGQUIT ignored).
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP)
        ::signal(sig, SIG_DFL);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
}

pty_session::~pty_session() {
  if (!reaped_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0)
    ::close(master_);
}

void pty_session::send(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(master_, text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw std::runtime_error(std::string("write to pty: ") + std::strerror(errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int pty_session::read_some(int timeout_ms) {
  struct pollfd p {master_, POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms);
  if (r == 0 || (r < 0 && errno == EINTR))
    return 0;
  if (r < 0)
    return -1;
  char buffer[4096];
  ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n > 0) {
    output_.append(buffer, static_cast<std::size_t>(n));
    return 1;
  }
  return n < 0 && errno == EINTR ? 0 : -1;
}

bool pty_session::wait_for(std::string_view needle, std::size_t from, int timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  auto found = [&] { return output_.size() >= from && output_.find(needle, from) != std::string::npos; };
  for (;;) {
    if (found())
      return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || read_some(static_cast<int>(std::min<long>(left.count(), 200))) < 0)
      return found();
  }
}

// What was written on the slave side before this call may still be on its
// way to the master, and an EIO from the master (no slave open) or a quiet
// moment says nothing about it. A mark written through a slave descriptor
// of our own comes after all of it: reading up to the mark reads it all.
void pty_session::read_to_the_end(std::chrono::steady_clock::time_point deadline) {
  int slave = slave_path_.empty() ? -1 : ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0)
    throw std::runtime_error("cannot open the pty's slave again: " + slave_path_);
  const std::string mark = "\001pty-session-end-" + std::to_string(::getpid()) + "\002";
  // The slave may be in cooked mode: the mark has no byte that output
  // processing changes.
  bool written = ::write(slave, mark.data(), mark.size()) == static_cast<ssize_t>(mark.size());
  const std::size_t from = output_.size();
  std::size_t at = std::string::npos;
  while (written && (at = output_.find(mark, from)) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && read_some(100) >= 0) {
  }
  ::close(slave);
  if (at == std::string::npos)
    throw std::runtime_error("the end mark never came back from the pty");
  output_.erase(at, mark.size());
}

int pty_session::finish(int timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      read_to_the_end(deadline);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return -1;
    }
    read_some(100);
  }
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}
