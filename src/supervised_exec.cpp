#include "supervised_exec.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "environment.hpp"
#include "program_look.hpp"
#include "raw_syscall.hpp"
#include "supervised_fds.hpp"
#include "vantorel/contract.hpp"
#include "vantorel/supervisor_protocol.hpp"
#include "vantorel/write_filter.hpp"

#if defined(__x86_64__)

namespace {

constexpr vantorel::entry_prefix supervised_prefix(vantorel::supervised_fds_variable);

// The bytes the supervisor reads back from this process: a copy of the
// library's own (the header's would be an exported object).
const char proof_here[sizeof vantorel::proof_text] = "vantorel-proof!";
constexpr bool same_proof() {
  for (std::size_t i = 0; i < sizeof vantorel::proof_text; ++i)
    if ("vantorel-proof!"[i] != vantorel::proof_text[i])
      return false;
  return true;
}
static_assert(same_proof());

void close_fd(int fd) noexcept { raw_syscall(SYS_close, fd); }

// A copy of variable length without the C library's memcpy, which the
// library does not import (every import is a lookup at each start-up).
[[gnu::optimize("no-tree-loop-distribute-patterns")]] void copy_bytes(void *to, const void *from,
                                                                       std::size_t n) noexcept {
  auto *t = static_cast<unsigned char *>(to);
  const auto *f = static_cast<const unsigned char *>(from);
  for (std::size_t i = 0; i < n; ++i)
    t[i] = f[i];
}

// The work memory: the file's first bytes, a path, the messages and the
// filter, none of it on the stack.
struct room_layout {
  alignas(16) unsigned char head[program_head_bytes];
  char path[4096];
  vantorel::registration reg;
  vantorel::answer ans;
  sock_filter filter[vantorel::write_filter_size];
  alignas(8) unsigned char control[CMSG_SPACE(sizeof(int) * vantorel::registration_max_fds)];
  char say[320];
};

// The supervisor's address NAME of "NAME:PATH", its length; 0 when
// malformed (empty, no colon, longer than an address takes).
std::size_t name_length(const char *value) noexcept {
  std::size_t n = 0;
  while (value[n] != '\0' && value[n] != ':')
    ++n;
  return value[n] == ':' && n > 0 && n < sizeof(sockaddr_un{}.sun_path) - 1 ? n : 0;
}

int is_terminal(int fd) noexcept {
  termios t;
  return raw_syscall(SYS_ioctl, fd, TCGETS, reinterpret_cast<long>(&t)) == 0;
}

// Whether the open file `fd` runs with privileges of its own: set-user-ID,
// set-group-ID or file capabilities. Under no-new-privileges it would lose
// them, so such a program is never supervised.
bool privileged(int fd) noexcept {
  struct stat file {};
  if (raw_syscall(SYS_fstat, fd, reinterpret_cast<long>(&file)) != 0 || (file.st_mode & (S_ISUID | S_ISGID)) != 0)
    return true;
  return raw_syscall(SYS_fgetxattr, fd, reinterpret_cast<long>("security.capability"), 0, 0) >= 0;
}

// What the file `target` runs is, from its first bytes read into `head`
// (a file it cannot read, or a privileged one, counts as reached: its exec
// goes on as always). For a name searched along PATH, the first candidate
// that may be executed and opened is taken, its path left in `path`.
program_reach look_at(const exec_target &target, unsigned char *head, char *path) noexcept {
  int fd = -1;
  bool own = true;
  switch (target.how) {
    case exec_target::kind::fd:
      fd = target.fd, own = false;
      break;
    case exec_target::kind::at:
      if ((target.flags & AT_EMPTY_PATH) != 0 && target.path != nullptr && target.path[0] == '\0')
        fd = target.fd, own = false;
      else
        fd = int(raw_syscall(SYS_openat, target.fd, reinterpret_cast<long>(target.path),
                             O_RDONLY | O_CLOEXEC | ((target.flags & AT_SYMLINK_NOFOLLOW) != 0 ? O_NOFOLLOW : 0)));
      break;
    case exec_target::kind::path:
      fd = int(raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(target.path), O_RDONLY | O_CLOEXEC));
      break;
    case exec_target::kind::search: {
      const char *file = target.path;
      std::size_t file_length = 0;
      bool slash = false;
      for (; file[file_length] != '\0'; ++file_length)
        slash = slash || file[file_length] == '/';
      if (file_length == 0)
        return program_reach::reached;
      if (slash) {
        fd = int(raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(file), O_RDONLY | O_CLOEXEC));
        break;
      }
      // The C library's search: the caller's PATH, or its default; an
      // empty entry is the working directory.
      const char *search = environment_value(environ, "PATH");
      if (search == nullptr)
        search = "/bin:/usr/bin";
      for (const char *dir = search;; ++dir) {
        std::size_t dir_length = 0;
        while (dir[dir_length] != '\0' && dir[dir_length] != ':')
          ++dir_length;
        if (dir_length + 1 + file_length + 1 <= 4096) {
          std::size_t at = 0;
          for (std::size_t i = 0; i < dir_length; ++i)
            path[at++] = dir[i];
          if (dir_length > 0)
            path[at++] = '/';
          for (std::size_t i = 0; i <= file_length; ++i)
            path[at++] = file[i];
          if (raw_syscall(SYS_access, reinterpret_cast<long>(path), X_OK) == 0 &&
              (fd = int(raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC))) >= 0)
            break;
        }
        dir += dir_length;
        if (*dir == '\0')
          break;
      }
      break;
    }
  }
  if (fd < 0)
    return program_reach::reached;
  const long n = raw_syscall(SYS_pread64, fd, reinterpret_cast<long>(head), program_head_bytes, 0);
  program_reach reach = n > 0 ? program_reach_of(head, std::size_t(n)) : program_reach::reached;
  if (reach != program_reach::reached && privileged(fd))
    reach = program_reach::reached;
  if (own)
    close_fd(fd);
  return reach;
}

// The descriptors the new program marks that the supervisor is to watch:
// those of its descriptor list that are terminals (all of them when the
// new program is forced to mark), at most as many as a filter takes.
std::size_t watched_fds(const char *list, bool forced, int *out) noexcept {
  if (list == nullptr)
    return 0;
  std::size_t count = 0;
  while (*list != '\0' && count < vantorel::registration_max_fds) {
    long fd = 0;
    bool digits = false;
    while (*list >= '0' && *list <= '9' && fd < 1000000)
      fd = fd * 10 + (*list++ - '0'), digits = true;
    if (!digits || *list != vantorel::fds_terminator)
      break;
    ++list;
    if (forced ? raw_syscall(SYS_fcntl, fd, F_GETFD) >= 0 : is_terminal(int(fd)))
      out[count++] = int(fd);
  }
  return count;
}

std::size_t copy_marker(const char *value, const char *fallback, char *out, bool &fits) noexcept {
  const char *text = value != nullptr ? value : fallback;
  std::size_t n = 0;
  while (text[n] != '\0')
    ++n;
  if (n > vantorel::registration_max_marker) {
    fits = false;
    return 0;
  }
  copy_bytes(out, text, n);
  return n;
}

// One message with descriptors, then the answer; false when either fails.
bool exchange(int connection, const void *message, std::size_t size, const int *fds, std::size_t fd_count,
              room_layout &r) noexcept {
  iovec part{const_cast<void *>(message), size};
  msghdr m{};
  m.msg_iov = &part;
  m.msg_iovlen = 1;
  if (fd_count > 0) {
    m.msg_control = r.control;
    m.msg_controllen = CMSG_SPACE(sizeof(int) * fd_count);
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fd_count);
    copy_bytes(CMSG_DATA(c), fds, sizeof(int) * fd_count);
  }
  long sent;
  do
    sent = raw_syscall(SYS_sendmsg, connection, reinterpret_cast<long>(&m), MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent != long(size))
    return false;
  r.ans = {};
  long got;
  do
    got = raw_syscall(SYS_recvfrom, connection, reinterpret_cast<long>(&r.ans), sizeof r.ans, 0, 0, 0);
  while (got < 0 && errno == EINTR);
  r.ans.why[sizeof r.ans.why - 1] = '\0';
  return got == long(sizeof r.ans);
}

void say(int fd, const char *text) noexcept {
  std::size_t n = 0;
  while (text[n] != '\0')
    ++n;
  if (n > 0)
    raw_syscall(SYS_write, fd, reinterpret_cast<long>(text), long(n));
}

// Connected to the supervisor named NAME in `value`, checked to be the
// user's own: the connection, or -1.
int connect_to(const char *value, std::size_t length) noexcept {
  int s = int(raw_syscall(SYS_socket, AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (s < 0)
    return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  copy_bytes(address.sun_path + 1, value, length);  // abstract: a NUL first
  const long address_size = long(offsetof(sockaddr_un, sun_path) + 1 + length);
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  // A supervisor that stops answering makes the exec go on unsupervised,
  // not wait; a connect waits for room in its queue at most as long.
  timeval limit{10, 0};
  if (raw_syscall(SYS_setsockopt, s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<long>(&limit), sizeof limit) != 0 ||
      raw_syscall(SYS_connect, s, reinterpret_cast<long>(&address), address_size) != 0 ||
      raw_syscall(SYS_getsockopt, s, SOL_SOCKET, SO_PEERCRED, reinterpret_cast<long>(&peer),
                   reinterpret_cast<long>(&peer_size)) != 0 ||
      peer.uid != uid_t(raw_syscall(SYS_getuid)) ||
      raw_syscall(SYS_setsockopt, s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<long>(&limit), sizeof limit) != 0) {
    close_fd(s);
    return -1;
  }
  // Under Yama's ptrace_scope 1, a supervisor that is not an ancestor may
  // read this process only when named (no Yama: EINVAL, nothing to do).
  raw_syscall(SYS_prctl, PR_SET_PTRACER, peer.pid, 0, 0, 0);
  return s;
}

void append_entry(char **env, char *entry) noexcept {
  std::size_t n = 0;
  while (env[n] != nullptr)
    ++n;
  env[n] = entry;
  env[n + 1] = nullptr;
}

// VANTOREL_SUPERVISED_FDS=2,5, for `fds`. Not the list's writer
// (write_fds_text), whose view and frames would take this, the deepest of
// the exec path, past its stack budget.
void write_supervised_entry(char *out, const int *fds, std::size_t count) noexcept {
  std::size_t at = 0;
  for (std::size_t i = 0; i < sizeof supervised_prefix.text - 1; ++i)
    out[at++] = supervised_prefix.text[i];
  for (std::size_t i = 0; i < count; ++i) {
    char digits[12];
    std::size_t d = 0;
    unsigned v = unsigned(fds[i]);
    do
      digits[d++] = char('0' + v % 10);
    while ((v /= 10) != 0);
    while (d > 0)
      out[at++] = digits[--d];
    out[at++] = vantorel::fds_terminator;
  }
  out[at] = '\0';
}

std::uint32_t kind_for(program_reach reach) noexcept {
  switch (reach) {
    case program_reach::foreign:
      return vantorel::program_foreign;
    case program_reach::go_cgo:
      return vantorel::program_go_cgo;
    default:
      return vantorel::program_static;
  }
}

void copy_path(const exec_target &target, const char *found, char *out, std::size_t room) noexcept {
  const char *from = target.how == exec_target::kind::search && found[0] != '\0' ? found
                     : target.path != nullptr                                    ? target.path
                                                                                 : "";
  std::size_t n = 0;
  while (from[n] != '\0' && n + 1 < room) {
    out[n] = from[n];
    ++n;
  }
  out[n] = '\0';
}

}  // namespace

std::size_t supervision_room_bytes() noexcept { return (sizeof(room_layout) + 15) / 16 * 16; }

bool supervision_wanted(char *const *env, session_view &view) noexcept {
  if (supervised_any != 0 || env == nullptr)
    return false;  // under a filter already: a second listener is refused
  // One pass: the variables of the library, NO_COLOR and TERM.
  constexpr std::size_t prefix = sizeof vantorel::variable_prefix - 1;
  bool refused = false, under_filter = false;
  view = {};
  for (char *const *e = env; *e != nullptr; ++e) {
    const char *entry = *e;
    if (entry[0] == 'V') {
      std::size_t i = 0;
      while (i < prefix && entry[i] == vantorel::variable_prefix[i])
        ++i;
      if (i < prefix)
        continue;
      const char *rest = entry + prefix;
      const char *value;
      if (view.supervisor == nullptr && (value = entry_value(rest, vantorel::supervisor_variable + prefix)))
        view.supervisor = value;
      else if (entry_value(rest, vantorel::supervised_fds_variable + prefix) != nullptr)
        under_filter = true;
      else if (view.pre == nullptr && (value = entry_value(rest, vantorel::pre_variable + prefix)))
        view.pre = value;
      else if (view.post == nullptr && (value = entry_value(rest, vantorel::post_variable + prefix)))
        view.post = value;
      else if ((value = entry_value(rest, vantorel::force_write_variable + prefix)))
        view.forced = view.forced || value[0] != '\0';
    } else if (entry[0] == 'N') {
      if (const char *value = entry_value(entry, "NO_COLOR"))
        refused = refused || value[0] != '\0';
    } else if (entry[0] == 'T') {
      if (const char *value = entry_value(entry, "TERM"))
        refused = refused || (value[0] == 'd' && value[1] == 'u' && value[2] == 'm' && value[3] == 'b' && value[4] == '\0');
    }
  }
  // The new program's own refusal of colour, which its library would follow.
  return view.supervisor != nullptr && name_length(view.supervisor) != 0 && !under_filter &&
         (view.forced || !refused);
}

namespace {

// The look, then the protocol, in the work memory `r`: the connection, or
// -1 when the program is not handed over.
int hand_over(char **env, const session_view &view, const int *fds, std::size_t fd_count, const exec_target &target,
              room_layout &r, char *entry) noexcept {
  r.path[0] = '\0';
  const program_reach reach = look_at(target, r.head, r.path);
  if (reach == program_reach::reached)
    return -1;
  const int connection = connect_to(view.supervisor, name_length(view.supervisor));
  if (connection < 0)
    return -1;
  // The registration: what to watch, the markers of the new program.
  r.reg = {};
  r.reg.fd_count = std::uint32_t(fd_count);
  for (std::size_t i = 0; i < fd_count; ++i)
    r.reg.fds[i] = fds[i];
  bool fits = true;
  r.reg.pre_length = std::uint32_t(copy_marker(view.pre, vantorel::default_pre, r.reg.pre, fits));
  r.reg.post_length =
      std::uint32_t(copy_marker(view.post, vantorel::default_post, r.reg.post, fits));
  r.reg.program = kind_for(reach);
  r.reg.proof_address = reinterpret_cast<std::uintptr_t>(proof_here);
  copy_path(target, r.path, r.reg.program_path, sizeof r.reg.program_path);
  if (!fits || !exchange(connection, &r.reg, sizeof r.reg, fds, fd_count, r) || r.ans.code != vantorel::answer_ready) {
    if (fits && r.ans.code == vantorel::answer_refused)
      say(2, r.ans.why);
    close_fd(connection);
    return -1;
  }
  // Past this point the process is under the filter: its one way to say
  // what went wrong is a descriptor the filter does not watch.
  const int spare = int(raw_syscall(SYS_fcntl, 2, F_DUPFD_CLOEXEC, 100));
  sock_fprog program{static_cast<unsigned short>(vantorel::write_filter(fds, fd_count, r.filter)), r.filter};
  long listener = -1;
  if (raw_syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
    listener = raw_syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                           SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV,
                           reinterpret_cast<long>(&program));
  if (listener < 0) {
    // Not installed (an older kernel, a listener above): the exec goes on
    // unsupervised, and the supervisor sees this connection end.
    if (spare >= 0)
      close_fd(spare);
    close_fd(connection);
    return -1;
  }
  const int listener_fd = int(listener);
  const vantorel::listener_message handed;
  const bool served = exchange(connection, &handed, sizeof handed, &listener_fd, 1, r) &&
                      r.ans.code == vantorel::answer_ready;
  close_fd(listener_fd);
  if (!served) {
    // Its marked writes would find no supervisor (they fail with ENOSYS):
    // better no program than one whose messages are lost.
    say(spare >= 0 ? spare : 2, "vantorel: the supervisor went away while taking this program: it does not run\n");
    raw_syscall(SYS_exit_group, 127);
  }
  if (spare >= 0)
    close_fd(spare);
  write_supervised_entry(entry, fds, fd_count);
  append_entry(env, entry);
  return connection;
}

}  // namespace

std::size_t supervised_entry_bytes(std::size_t fds_text_bytes) noexcept {
  return sizeof supervised_prefix.text + fds_text_bytes;
}

int supervise_before_exec(char **env, const session_view &view, const char *fds_text, const exec_target &target,
                          char *entry) noexcept {
  const int saved_errno = errno;
  int fds[vantorel::registration_max_fds];
  const std::size_t fd_count = watched_fds(fds_text, view.forced, fds);
  if (fd_count == 0)
    return -1;
  // Work memory of its own, mapped with a bare system call (no symbol to
  // bind in a fresh child) and given back before the exec: a vforked
  // child's mapping would stay in its parent.
  const std::size_t bytes = (sizeof(room_layout) + 4095) / 4096 * 4096;
  const long mapped = raw_syscall(SYS_mmap, 0, long(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  int connection = -1;
  if (mapped != -1) {
    connection = hand_over(env, view, fds, fd_count, target, *reinterpret_cast<room_layout *>(mapped), entry);
    raw_syscall(SYS_munmap, mapped, long(bytes));
  }
  errno = saved_errno;
  return connection;
}

void supervised_exec_failed(int connection) noexcept {
  if (connection < 0)
    return;
  const int saved_errno = errno;
  // The answer is awaited: a write of this process that followed at once
  // would otherwise still be marked by the supervisor as well.
  vantorel::answer got;
  const vantorel::exec_failed_message failed;
  if (raw_syscall(SYS_sendto, connection, reinterpret_cast<long>(&failed), sizeof failed, MSG_NOSIGNAL, 0, 0) ==
      long(sizeof failed)) {
    long n;
    do
      n = raw_syscall(SYS_recvfrom, connection, reinterpret_cast<long>(&got), sizeof got, 0, 0, 0);
    while (n < 0 && errno == EINTR);
  }
  close_fd(connection);
  errno = saved_errno;
}

bool spawn_needs_supervision(const exec_target &target, void *room, char *file_out) noexcept {
  const int saved_errno = errno;
  auto &r = *static_cast<room_layout *>(room);
  r.path[0] = '\0';
  const bool unreachable = look_at(target, r.head, r.path) != program_reach::reached;
  copy_path(target, r.path, file_out, 4096);
  errno = saved_errno;
  return unreachable;
}

const char *supervision_trampoline(const session_view &view) noexcept {
  const char *value = view.supervisor;
  std::size_t n = value != nullptr ? name_length(value) : 0;
  const char *path = n > 0 && value[n + 1] == '/' ? value + n + 1 : nullptr;
  return path != nullptr && raw_syscall(SYS_access, reinterpret_cast<long>(path), X_OK) == 0 ? path : nullptr;
}

#else  // the i386 library leaves supervision to the x86-64 one

std::size_t supervision_room_bytes() noexcept { return 0; }
bool supervision_wanted(char *const *, session_view &) noexcept { return false; }
std::size_t supervised_entry_bytes(std::size_t) noexcept { return 0; }
int supervise_before_exec(char **, const session_view &, const char *, const exec_target &, char *) noexcept {
  return -1;
}
void supervised_exec_failed(int) noexcept {}
bool spawn_needs_supervision(const exec_target &, void *, char *) noexcept { return false; }
const char *supervision_trampoline(const session_view &) noexcept { return nullptr; }

#endif
