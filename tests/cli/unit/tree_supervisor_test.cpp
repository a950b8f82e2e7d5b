// The supervisor a session's processes register with, driven in this
// process as the kernel's seccomp selftests drive a listener: a forked
// child takes the library's steps before an exec (connect, register a pipe,
// install the filter, hand over the listener) and then writes; what reaches
// the pipe is compared byte for byte with the markers. Every malformed
// message, a peer that leaves at any step and one that never sends are
// refused or dropped without harm: the supervisor serves the next one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../require_tool.hpp"
#include "tree_supervisor.hpp"
#include "vantorel/supervisor_protocol.hpp"
#include "vantorel/write_filter.hpp"

using namespace vantorel_cli;
using namespace std::chrono_literals;

namespace {

using vantorel::registration;

// A connection to the supervisor named `name`; its answers are awaited at
// most a minute, so that a supervisor that never answers fails the test
// instead of holding it.
int connect_to(const std::string &name) {
  int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  timeval limit{60, 0};
  if (s < 0 || ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr *>(&address),
                socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0)
    return -1;
  return s;
}

bool send_message(int s, const void *message, std::size_t size, const int *fds, std::size_t fd_count) {
  iovec part{const_cast<void *>(message), size};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 32)] = {};
  msghdr m{};
  m.msg_iov = &part;
  m.msg_iovlen = 1;
  if (fd_count > 0) {
    m.msg_control = control;
    m.msg_controllen = CMSG_SPACE(sizeof(int) * fd_count);
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fd_count);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * fd_count);
  }
  return ::sendmsg(s, &m, MSG_NOSIGNAL) == long(size);
}

// The supervisor's answer: its size (0 when it closed the connection
// instead) and the answer.
struct reply {
  long size = -1;
  vantorel::answer a;
  bool ready() const { return size == long(sizeof a) && a.code == vantorel::answer_ready; }
  bool refused() const { return size == long(sizeof a) && a.code == vantorel::answer_refused; }
  std::string why() const { return std::string(a.why, strnlen(a.why, sizeof a.why)); }
};

reply await_reply(int s) {
  reply r;
  r.size = ::recv(s, &r.a, sizeof r.a, 0);
  return r;
}

registration registration_of(int fd) {
  registration r;
  r.fd_count = 1;
  r.fds[0] = fd;
  r.pre_length = 1;
  r.pre[0] = '<';
  r.post_length = 1;
  r.post[0] = '>';
  r.program = vantorel::program_static;
  r.proof_address = reinterpret_cast<std::uintptr_t>(vantorel::proof_text);
  std::strcpy(r.program_path, "/bin/prog");
  return r;
}

// Registers descriptor `fd` of this process: the answer, and the
// connection in `s` (closed by the caller).
reply register_fd(const std::string &name, int fd, int &s) {
  s = connect_to(name);
  registration r = registration_of(fd);
  if (s < 0 || !send_message(s, &r, sizeof r, &fd, 1))
    return {};
  return await_reply(s);
}

// The library's steps before an exec, in a forked child: registered,
// filtered for `fd`, its listener handed over. The connection, or -1.
int enter_supervision(const std::string &name, int fd) {
  int s = -1;
  if (!register_fd(name, fd, s).ready())
    return -1;
  sock_filter code[vantorel::write_filter_size];
  sock_fprog program{static_cast<unsigned short>(vantorel::write_filter(&fd, 1, code)), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return -1;
  int listener = int(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                               SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, &program));
  vantorel::listener_message handed;
  if (listener < 0 || !send_message(s, &handed, sizeof handed, &listener, 1) || !await_reply(s).ready())
    return -1;
  ::close(listener);
  return s;
}

void put(int fd, const char *text) {
  if (::syscall(SYS_write, fd, text, std::strlen(text)) != long(std::strlen(text)))
    ::_exit(3);
}

// Runs `body` in a forked child and waits for it: its exit status, or -1.
int in_child(const std::function<int()> &body) {
  pid_t child = ::fork();
  if (child == 0)
    ::_exit(body());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (long n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, std::size_t(n));
  return out;
}

// A child that enters supervision for a pipe, writes "a\n" to it and
// "b\n" to another pipe, then (with `fail_exec`) reports a failed exec and
// writes "c\n": what each pipe received.
struct supervised_run {
  int status = -1;
  std::string watched, other;
};

supervised_run run_supervised_child(const std::string &name, bool fail_exec = false) {
  int watched[2], other[2];
  if (::pipe2(watched, O_CLOEXEC) != 0 || ::pipe2(other, O_CLOEXEC) != 0)
    return {};
  supervised_run run;
  run.status = in_child([&] {
    int s = enter_supervision(name, watched[1]);
    if (s < 0)
      return 2;
    put(watched[1], "a\n");
    put(other[1], "b\n");
    if (fail_exec) {
      vantorel::exec_failed_message failed;
      if (!send_message(s, &failed, sizeof failed, nullptr, 0) || !await_reply(s).ready())
        return 4;
      put(watched[1], "c\n");
    }
    return 0;
  });
  ::close(watched[1]);
  ::close(other[1]);
  run.watched = read_all(watched[0]);
  run.other = read_all(other[0]);
  ::close(watched[0]);
  ::close(other[0]);
  return run;
}

// A supervisor started on a thread, whose connections wait for their next
// message 200 ms at most.
struct started {
  tree_supervisor sup{supervisor_workers::say_nothing, 200ms};
  started() {
    EXPECT_EQ(sup.open(), "");
    EXPECT_EQ(sup.listen(), "");
    EXPECT_EQ(sup.start(), "");
  }
};

TEST(tree_supervisor, marks_a_registered_programs_writes_to_the_file_it_sent_only) {
  started s;
  EXPECT_TRUE(s.sup.name().starts_with("vantorel-" + std::to_string(::geteuid()) + "-"));
  EXPECT_EQ(s.sup.name().size(), std::string("vantorel-" + std::to_string(::geteuid()) + "-").size() + 32);
  supervised_run run = run_supervised_child(s.sup.name());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.watched, "<a\n>");
  EXPECT_EQ(run.other, "b\n");
}

TEST(tree_supervisor, lets_every_write_through_once_the_exec_failed) {
  started s;
  supervised_run run = run_supervised_child(s.sup.name(), true);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.watched, "<a\n>c\n");
}

// A registration of this process's pipe, changed as `change` says, sent
// with `fds_sent` copies of the pipe (`extra` bytes more than a
// registration).
struct malformed_row {
  const char *what;
  std::function<void(registration &, int other_fd)> change;
  std::size_t fds_sent = 1;
  std::size_t size = sizeof(registration);
  const char *reason;  // in the line said; empty: refused without a word
};

TEST(tree_supervisor, refuses_each_malformed_registration_with_its_reason_and_serves_the_next) {
  int pipe_ends[2], other[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
  static const char not_the_proof[sizeof vantorel::proof_text] = "something else!";
  auto nothing = [](registration &, int) {};
  const malformed_row rows[] = {
      {"a short message", nothing, 1, 8, "it sent no registration"},
      {"not the protocol", [](registration &r, int) { r.head.magic = 0x12345678; }, 1, sizeof(registration), ""},
      {"another version", [](registration &r, int) { r.head.version = 7; }, 1, sizeof(registration),
       "it speaks version 7 of the protocol, not 1"},
      {"a listener message first", [](registration &r, int) { r.head.kind = vantorel::message_listener; }, 1,
       sizeof(registration), "it sent no registration"},
      {"longer than a registration", nothing, 1, sizeof(registration) + 4, "it sent no registration"},
      {"no descriptor", [](registration &r, int) { r.fd_count = 0; }, 0, sizeof(registration),
       "malformed: it names 0 descriptors"},
      {"more descriptors sent than named", nothing, 2, sizeof(registration),
       "malformed: it names 1 descriptors and sent 2"},
      {"more descriptors than a registration takes",
       [](registration &r, int) {
         r.fd_count = 17;
       },
       17, sizeof(registration), "it sent more than 16 descriptors"},
      {"a negative descriptor number", [](registration &r, int) { r.fds[0] = -1; }, 1, sizeof(registration),
       "a negative descriptor number"},
      {"a descriptor named twice",
       [](registration &r, int) {
         r.fd_count = 2;
         r.fds[1] = r.fds[0];
       },
       2, sizeof(registration), "named twice"},
      {"a number past the count", [](registration &r, int) { r.fds[3] = 9; }, 1, sizeof(registration),
       "a descriptor number past its count"},
      {"a marker too long", [](registration &r, int) { r.pre_length = 257; }, 1, sizeof(registration),
       "a marker longer than 256 bytes"},
      {"an unknown program kind", [](registration &r, int) { r.program = 9; }, 1, sizeof(registration),
       "an unknown kind of program"},
      {"a reserved field set", [](registration &r, int) { r.reserved = 1; }, 1, sizeof(registration),
       "a field out of range"},
      {"a path without its end", [](registration &r, int) { std::memset(r.program_path, 'a', sizeof r.program_path); },
       1, sizeof(registration), "a program path without its end"},
      {"a number that is another file in the caller", [](registration &r, int other_fd) { r.fds[0] = other_fd; }, 1,
       sizeof(registration), "is not the file it sent"},
      {"a number not open in the caller", [](registration &r, int) { r.fds[0] = 999; }, 1, sizeof(registration),
       "cannot fetch its descriptor 999: Bad file descriptor"},
      {"a proof address that cannot be read", [](registration &r, int) { r.proof_address = 16; }, 1,
       sizeof(registration), "cannot read its memory: Bad address"},
      {"a proof address of other bytes",
       [](registration &r, int) { r.proof_address = reinterpret_cast<std::uintptr_t>(not_the_proof); }, 1,
       sizeof(registration), "its memory reads wrong"},
  };
  for (const malformed_row &row : rows) {
    SCOPED_TRACE(row.what);
    started s;
    int conn = connect_to(s.sup.name());
    ASSERT_GE(conn, 0);
    registration r = registration_of(pipe_ends[1]);
    row.change(r, other[1]);
    std::vector<int> fds(row.fds_sent, pipe_ends[1]);
    std::vector<unsigned char> bytes(row.size, 0);
    std::memcpy(bytes.data(), &r, std::min(row.size, sizeof r));
    ASSERT_TRUE(send_message(conn, bytes.data(), bytes.size(), fds.data(), fds.size()));
    reply got = await_reply(conn);
    EXPECT_TRUE(got.refused()) << got.size;
    if (*row.reason == '\0')
      EXPECT_EQ(got.why(), "");
    else
      EXPECT_TRUE(got.why().starts_with("vantorel: ") && got.why().ends_with("\n") &&
                  got.why().find(row.reason) != std::string::npos)
          << got.why();
    EXPECT_EQ(await_reply(conn).size, 0) << "closed after the refusal";
    ::close(conn);
    // The next one is served.
    int next = -1;
    EXPECT_TRUE(register_fd(s.sup.name(), pipe_ends[1], next).ready());
    ::close(next);
  }
  for (int fd : {pipe_ends[0], pipe_ends[1], other[0], other[1]})
    ::close(fd);
}

TEST(tree_supervisor, says_a_refusals_reason_to_the_first_refused_only) {
  started s;
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  std::vector<std::string> said;
  for (int i = 0; i < 3; ++i) {
    int conn = connect_to(s.sup.name());
    registration r = registration_of(pipe_ends[1]);
    r.proof_address = 16;
    ASSERT_TRUE(send_message(conn, &r, sizeof r, &pipe_ends[1], 1));
    reply got = await_reply(conn);
    EXPECT_TRUE(got.refused());
    said.push_back(got.why());
    ::close(conn);
  }
  EXPECT_EQ(said[0], "vantorel: /bin/prog runs uncoloured: cannot supervise it: cannot read its memory: Bad address\n");
  EXPECT_EQ(said[1], "");
  EXPECT_EQ(said[2], "");
  // A path too long for the line is cut; the reason stays whole.
  started other;
  int conn = connect_to(other.sup.name());
  registration r = registration_of(pipe_ends[1]);
  r.proof_address = 16;
  std::memset(r.program_path, 'p', sizeof r.program_path - 1);
  ASSERT_TRUE(send_message(conn, &r, sizeof r, &pipe_ends[1], 1));
  reply got = await_reply(conn);
  EXPECT_TRUE(got.why().starts_with("vantorel: ppp") && got.why().ends_with("p... runs uncoloured: cannot supervise "
                                                                            "it: cannot read its memory: Bad address\n"))
      << got.why();
  ::close(conn);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST(tree_supervisor, a_peer_that_leaves_at_any_step_leaves_it_serving) {
  started s;
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const std::string &name = s.sup.name();
  struct row {
    const char *what;
    std::function<void()> leave;
  };
  const row rows[] = {
      {"once connected", [&] { ::close(connect_to(name)); }},
      {"with its registration unanswered",
       [&] {
         int conn = connect_to(name);
         registration r = registration_of(pipe_ends[1]);
         send_message(conn, &r, sizeof r, &pipe_ends[1], 1);
         ::close(conn);
       }},
      {"once answered, before its listener",
       [&] {
         int conn = -1;
         EXPECT_TRUE(register_fd(name, pipe_ends[1], conn).ready());
         ::close(conn);
       }},
      {"killed once its listener is served",
       [&] { EXPECT_EQ(in_child([&] { return enter_supervision(name, pipe_ends[1]) >= 0 ? 0 : 2; }), 0); }},
  };
  // More times than there are listeners to serve: each is given back.
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    for (int i = 0; i < supervisor_workers::max_listeners + 10 && !::testing::Test::HasFailure(); ++i)
      r.leave();
    supervised_run run = run_supervised_child(name);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.watched, "<a\n>");
  }
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST(tree_supervisor, a_peer_that_never_sends_holds_up_no_other_and_is_dropped) {
  started s;
  int idle = connect_to(s.sup.name());
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  int answered = -1;  // answered, then silent: its listener never comes
  ASSERT_TRUE(register_fd(s.sup.name(), pipe_ends[1], answered).ready());
  supervised_run run = run_supervised_child(s.sup.name());
  EXPECT_EQ(run.watched, "<a\n>");
  // Both are closed by the supervisor in time.
  EXPECT_EQ(await_reply(idle).size, 0);
  EXPECT_EQ(await_reply(answered).size, 0);
  ::close(idle);
  ::close(answered);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST(tree_supervisor, closes_another_users_connection_unanswered) {
  if (::geteuid() != 0)
    VANTOREL_SKIP_UNAVAILABLE("a second user (the test runs as root to be one)");
  started s;
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  int status = in_child([&] {
    if (::setresuid(65534, 65534, 65534) != 0)
      return 2;
    int conn = -1;
    reply got = register_fd(s.sup.name(), pipe_ends[1], conn);
    // Closed with the registration unread, or read and not answered.
    return got.size == 0 || (got.size < 0 && errno == ECONNRESET) ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  supervised_run run = run_supervised_child(s.sup.name());
  EXPECT_EQ(run.watched, "<a\n>");
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST(tree_supervisor, once_finished_takes_no_registration_and_still_serves_a_listener) {
  int pipe_ends[2], go[2], served[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(served, O_CLOEXEC), 0);
  started s;
  const std::string name = s.sup.name();
  pid_t child = ::fork();
  if (child == 0) {
    // Served, then it writes once told to. The supervisor's socket, which
    // a fork keeps, is closed here, as an exec closes it.
    ::close(go[1]);
    ::syscall(SYS_close_range, std::max({pipe_ends[1], go[0], served[1]}) + 1, ~0u, 0);
    if (enter_supervision(name, pipe_ends[1]) < 0)
      ::_exit(2);
    put(served[1], "s");
    char c;
    if (::read(go[0], &c, 1) != 1)
      ::_exit(3);
    put(pipe_ends[1], "late\n");
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(pipe_ends[1]);
  ::close(served[1]);
  char c = 0;
  ASSERT_EQ(::read(served[0], &c, 1), 1);
  ::close(served[0]);
  s.sup.finish();
  int refused = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  EXPECT_NE(::connect(refused, reinterpret_cast<sockaddr *>(&address),
                      socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(refused);
  EXPECT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_all(pipe_ends[0]), "<late\n>");
  ::close(pipe_ends[0]);
}

TEST(tree_supervisor, signals_its_first_connection_and_says_when_one_was_there_first) {
  // In a child of its own, the only thread there: the signal is blocked
  // and waited for, as the waiting vantorel waits for it.
  int status = in_child([] {
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    ::sigprocmask(SIG_BLOCK, &io, nullptr);
    tree_supervisor early(supervisor_workers::say_nothing), late(supervisor_workers::say_nothing);
    if (!early.open().empty() || !early.listen().empty() || !late.open().empty() || !late.listen().empty())
      return 2;
    // One there before it is armed sends no signal: arm says so.
    int first = connect_to(early.name());
    if (first < 0 || !early.arm(SIGIO))
      return 3;
    if (late.arm(SIGIO))
      return 4;  // nothing was there
    int second = connect_to(late.name());
    siginfo_t info{};
    timespec limit{60, 0};
    if (second < 0 || ::sigtimedwait(&io, &info, &limit) != SIGIO)
      return 5;
    if (!late.is_signal_of(info) || early.is_signal_of(info))
      return 6;
    info.si_code = SI_USER;  // the same signal sent by a process is not its own
    if (late.is_signal_of(info))
      return 7;
    ::close(first);
    ::close(second);
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
