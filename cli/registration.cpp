#include "registration.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vantorel_cli {

namespace {

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5
#endif

using vantorel::registration;

std::string error_text(const char *what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace

received_message::~received_message() {
  for (std::size_t i = 0; i < fd_count; ++i)
    if (fds[i] >= 0)
      ::close(fds[i]);
}

int received_message::take(std::size_t i) {
  int fd = fds[i];
  fds[i] = -1;
  return fd;
}

void receive_message(int connection, received_message &m) {
  // Room for one descriptor more than a message may carry, to see that it
  // carried too many; the kernel drops those beyond the room (MSG_CTRUNC).
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * (vantorel::registration_max_fds + 1))];
  iovec part{m.bytes, sizeof m.bytes};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  long got;
  do
    got = ::recvmsg(connection, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  while (got < 0 && errno == EINTR);
  m.size = got;
  m.err = got < 0 ? errno : 0;
  if (got < 0)
    return;
  m.cut = (msg.msg_flags & MSG_TRUNC) != 0 || std::size_t(got) >= sizeof m.bytes;
  m.too_many_fds = (msg.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0))
      continue;
    std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (m.fd_count < std::size(m.fds))
        m.fds[m.fd_count++] = fd;
      else
        ::close(fd);  // cannot be: the room above holds no more
    }
  }
  if (m.fd_count > vantorel::registration_max_fds)
    m.too_many_fds = true;
}

bool identify_peer(int connection, peer_process &p) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.pid <= 0)
    return false;
  p.pid = cred.pid;
  p.uid = cred.uid;
  int pidfd = -1;
  size = sizeof pidfd;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 && pidfd >= 0) {
    p.pidfd = pidfd;
    return true;
  }
  // The pid may have been given to another process since it connected,
  // unless the connection still shows the peer there after the open.
  p.pidfd = int(::syscall(SYS_pidfd_open, cred.pid, 0));
  pollfd still{connection, POLLRDHUP, 0};
  if (p.pidfd >= 0 && ::poll(&still, 1, 0) == 0)
    return true;
  if (p.pidfd >= 0)
    ::close(p.pidfd);
  p.pidfd = -1;
  return false;
}

bool speaks_protocol(const received_message &m) {
  vantorel::message_head head;
  if (m.size < long(sizeof head))
    return false;
  std::memcpy(&head, m.bytes, sizeof head);
  return head.magic == vantorel::protocol_magic && head.version == vantorel::protocol_version;
}

std::uint32_t message_kind_of(const received_message &m) {
  if (!speaks_protocol(m) || m.cut || m.too_many_fds)
    return 0;
  vantorel::message_head head;
  std::memcpy(&head, m.bytes, sizeof head);
  const std::size_t size = std::size_t(m.size);
  switch (head.kind) {
    case vantorel::message_registration:
      return size == sizeof(registration) ? head.kind : 0;
    case vantorel::message_listener:
      return size == sizeof(vantorel::listener_message) ? head.kind : 0;
    case vantorel::message_exec_failed:
      return size == sizeof(vantorel::exec_failed_message) ? head.kind : 0;
    default:
      return 0;
  }
}

namespace {

// The fields of `r` against the descriptors that came with it; empty or
// what is wrong.
std::string malformed(const registration &r, std::size_t fds_sent) {
  if (r.fd_count == 0 || r.fd_count > vantorel::registration_max_fds)
    return "it names " + std::to_string(r.fd_count) + " descriptors";
  if (r.fd_count != fds_sent)
    return "it names " + std::to_string(r.fd_count) + " descriptors and sent " + std::to_string(fds_sent);
  for (std::size_t i = 0; i < vantorel::registration_max_fds; ++i) {
    if (i >= r.fd_count && r.fds[i] != 0)
      return "a descriptor number past its count";
    if (i < r.fd_count && r.fds[i] < 0)
      return "a negative descriptor number";
    for (std::size_t j = 0; j < i && i < r.fd_count; ++j)
      if (r.fds[j] == r.fds[i])
        return "descriptor " + std::to_string(r.fds[i]) + " named twice";
  }
  if (r.pre_length > vantorel::registration_max_marker || r.post_length > vantorel::registration_max_marker)
    return "a marker longer than " + std::to_string(vantorel::registration_max_marker) + " bytes";
  if (r.program != vantorel::program_static && r.program != vantorel::program_foreign &&
      r.program != vantorel::program_go_cgo)
    return "an unknown kind of program";
  if (r.reserved != 0 || r.proof_address == 0)
    return "a field out of range";
  if (std::memchr(r.program_path, '\0', sizeof r.program_path) == nullptr)
    return "a program path without its end";
  return {};
}

// The proof that this process can do its work on `p`: each descriptor it
// names fetched and found to be the file it sent, and its proof bytes read
// from its memory, while it is still the process that connected.
std::string prove(const registration &r, const struct stat *files, const peer_process &p) {
  for (std::size_t i = 0; i < r.fd_count; ++i) {
    int fd = int(::syscall(SYS_pidfd_getfd, p.pidfd, r.fds[i], 0));
    if (fd < 0)
      return error_text(("cannot fetch its descriptor " + std::to_string(r.fds[i])).c_str(), errno);
    struct stat file {};
    const bool same = ::fstat(fd, &file) == 0 && file.st_dev == files[i].st_dev && file.st_ino == files[i].st_ino;
    ::close(fd);
    if (!same)
      return "its descriptor " + std::to_string(r.fds[i]) + " is not the file it sent";
  }
  char copy[sizeof vantorel::proof_text] = {};
  iovec local{copy, sizeof copy};
  iovec remote{reinterpret_cast<void *>(std::uintptr_t(r.proof_address)), sizeof copy};
  if (::process_vm_readv(p.pid, &local, 1, &remote, 1, 0) != long(sizeof copy))
    return error_text("cannot read its memory", errno);
  // Read from the process that connected only while its pid was its own.
  pollfd ended{p.pidfd, POLLIN, 0};
  if (::poll(&ended, 1, 0) != 0)
    return "it has ended";
  if (std::memcmp(copy, vantorel::proof_text, sizeof copy) != 0)
    return "its memory reads wrong";
  return {};
}

}  // namespace

std::string check_registration(const received_message &m, const peer_process &p, supervisor_state &st,
                               std::string &program) {
  program.clear();
  if (m.too_many_fds)
    return "it sent more than " + std::to_string(vantorel::registration_max_fds) + " descriptors";
  if (message_kind_of(m) != vantorel::message_registration)
    return "it sent no registration";
  registration r;
  std::memcpy(&r, m.bytes, sizeof r);
  if (std::memchr(r.program_path, '\0', sizeof r.program_path) != nullptr)
    program = r.program_path;
  if (std::string why = malformed(r, m.fd_count); !why.empty())
    return "its registration is malformed: " + why;
  struct stat files[vantorel::registration_max_fds];
  for (std::size_t i = 0; i < r.fd_count; ++i)
    if (::fstat(m.fds[i], &files[i]) != 0)
      return error_text("cannot look at the descriptors it sent", errno);
  if (std::string why = prove(r, files, p); !why.empty())
    return why;
  return prepare_listener_state(st, r.fds, files, r.fd_count, std::string_view(r.pre, r.pre_length),
                                std::string_view(r.post, r.post_length));
}

bool is_listener(int fd) {
  std::uint64_t none = 0;
  return ::ioctl(fd, SECCOMP_IOCTL_NOTIF_ID_VALID, &none) != 0 && errno == ENOENT;
}

}  // namespace vantorel_cli
