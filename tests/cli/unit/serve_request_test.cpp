// The supervisor's request handling driven in this process, as the kernel's
// seccomp selftests drive a listener: a forked child installs the filter
// and hands its listener over, then makes one call; the test receives the
// notification, serves it with its own supervisor state and answers. What
// the child's call returns and what reaches the file are compared with the
// same call made without the filter.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../require_tool.hpp"
#include "supervisor.hpp"
#include "temp_dir.hpp"

using namespace vantorel_cli;

namespace {

// The call a child makes on descriptor `fd`: the system call's own return
// value (-errno on failure). Raw system calls, so that no C library or
// sanitizer wrapper looks at the arguments first.
using call = std::function<long(int fd)>;

struct call_result {
  bool exited = false;  // else killed by `signal`
  int signal = 0;
  long ret = 0;
};

bool operator==(const call_result &a, const call_result &b) {
  return a.exited == b.exited && a.signal == b.signal && (!a.exited || a.ret == b.ret);
}

std::ostream &operator<<(std::ostream &out, const call_result &r) {
  return r.exited ? out << "returned " << r.ret : out << "killed by signal " << r.signal;
}

long raw(long result) { return result < 0 ? -errno : result; }

// A forked child that makes `c` on `fd`, with the supervision filter for
// `fd` installed first when `filtered`; its listener comes back here.
class child_call {
 public:
  child_call(int fd, const call &c, bool filtered) {
    int channel[2], result[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0 || ::pipe2(result, O_CLOEXEC) != 0)
      throw std::runtime_error("socketpair or pipe2");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(channel[0]);
      ::close(result[0]);
      if (filtered && !install_filter(fd, channel[1]))
        ::_exit(120);
      ::close(channel[1]);
      long ret = c(fd);
      if (::write(result[1], &ret, sizeof ret) != sizeof ret)
        ::_exit(121);
      ::_exit(0);
    }
    ::close(channel[1]);
    ::close(result[1]);
    result_ = result[0];
    if (filtered)
      listener_ = receive_listener(channel[0]);
    ::close(channel[0]);
  }
  ~child_call() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(result_);
    if (listener_ >= 0)
      ::close(listener_);
  }
  child_call(const child_call &) = delete;
  child_call &operator=(const child_call &) = delete;

  pid_t pid() const { return pid_; }
  int listener() const { return listener_; }

  // Waits for the child to end.
  call_result wait() {
    call_result r;
    long ret = 0;
    bool got = ::read(result_, &ret, sizeof ret) == sizeof ret;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    r.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0 && got;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.ret = ret;
    return r;
  }

  // Kills the child and waits for it to end.
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  static bool install_filter(int fd, int channel) {
    std::vector<sock_filter> code = supervision_filter({fd});
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
      return false;
    long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                              SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, &program);
    return listener >= 0 && send_listener(channel, int(listener)) == 0 && ::close(int(listener)) == 0;
  }

  pid_t pid_ = -1;
  int result_ = -1;
  int listener_ = -1;
  bool reaped_ = false;
};

// The test as the supervisor: a state watching one descriptor with the
// markers "<" and ">", and one worker's room.
// With `fetching`, the test's own descriptor is not used: the caller's
// open file is fetched, as where the supervisor has none of its own.
struct supervising {
  explicit supervising(int fd, bool fetching = false) {
    std::string problem = prepare_supervisor(*st, {{fd}, "<", ">"});
    if (!problem.empty())
      throw std::runtime_error(problem);
    if (fetching)
      st->own_pid = 0;
  }
  ~supervising() { clear_room(*room); }
  supervising(const supervising &) = delete;
  supervising &operator=(const supervising &) = delete;

  void listen_to(const child_call &child) { room->listener = child.listener(); }
  // The next notification; null when the filter lost its users without one.
  const seccomp_notif *next_request() {
    pollfd p{room->listener, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return (p.revents & POLLIN) != 0 ? receive_request(*st, *room) : nullptr;
  }
  supervisor_reply serve(const seccomp_notif &n) { return serve_request(*st, *room, n); }
  bool reply(const seccomp_notif &n, const supervisor_reply &r) { return send_reply(*st, *room, n.id, r); }

  std::unique_ptr<supervisor_state> st = std::make_unique<supervisor_state>();
  std::unique_ptr<request_room> room = std::make_unique<request_room>();
};

std::string contents(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0)
      return out;
    out.append(buf, std::size_t(n));
    at += n;
  }
}

// A regular file of the test's, empty, open for writing at its start.
int scratch_file(const temp_dir &t, const std::string &name) {
  int fd = ::open((t / name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0)
    throw std::runtime_error("open " + name);
  return fd;
}

// What `c` does without the filter: its result and what it wrote.
std::pair<call_result, std::string> native(const temp_dir &t, const call &c) {
  int fd = scratch_file(t, "native");
  child_call child(fd, c, false);
  call_result r = child.wait();
  std::string written = contents(fd);
  ::close(fd);
  return {r, written};
}

bool write_all(int fd, const std::string &bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      return false;
    done += std::size_t(n);
  }
  return true;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = char('a' + i % 26);
  return s;
}

long do_write(int fd, const std::string &s) { return raw(::syscall(SYS_write, fd, s.data(), s.size())); }

long do_writev(int fd, std::vector<iovec> v) { return raw(::syscall(SYS_writev, fd, v.data(), v.size())); }

iovec piece(const std::string &s) { return {const_cast<char *>(s.data()), s.size()}; }

// An address with nothing mapped at it.
void *unmapped() {
  void *p = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ::munmap(p, 4096);
  return p;
}

const std::string hello = "hello", ab = "ab", cd = "cd", empty;
const std::string big = pattern(400000);

struct served_case {
  const char *what;
  call c;
  bool marked;        // served between the markers; else left to the kernel
  bool i386 = false;  // made as an i386 caller (int $0x80)
};

void PrintTo(const served_case &c, std::ostream *out) { *out << c.what; }

class serve_request_call : public ::testing::TestWithParam<served_case> {};

// The caller gets what the call returns natively, and the file gets the
// native bytes: between the markers when the supervisor served the call,
// as they are when it left the call to the kernel.
TEST_P(serve_request_call, returns_the_native_result_and_marks_only_what_it_writes) {
  const served_case &c = GetParam();
  temp_dir t;
  auto [expected, written] = native(t, c.c);
  if (c.i386 && !expected.exited)
    VANTOREL_SKIP_UNAVAILABLE("32-bit system calls (a kernel without CONFIG_IA32_EMULATION)");
  for (bool fetching : {false, true}) {
    SCOPED_TRACE(fetching ? "the caller's file fetched" : "the supervisor's own descriptor");
    int fd = scratch_file(t, "watched");
    supervising sup(fd, fetching);
    child_call child(fd, c.c, true);
    ASSERT_GE(child.listener(), 0) << "the child could not install the filter";
    sup.listen_to(child);
    const seccomp_notif *n = sup.next_request();
    ASSERT_NE(n, nullptr) << "no notification";
    supervisor_reply reply = sup.serve(*n);
    std::string served = contents(fd);
    EXPECT_TRUE(sup.reply(*n, reply));
    call_result got = child.wait();

    EXPECT_EQ(got, expected);
    if (c.marked) {
      EXPECT_EQ(reply.kind, supervisor_reply::value);
      EXPECT_EQ(reply.val, expected.ret);
      EXPECT_TRUE(served == "<" + written + ">") << "served " << served.size() << " bytes";
    } else {
      EXPECT_EQ(reply.kind, supervisor_reply::proceed);
      EXPECT_EQ(served, "") << "the supervisor wrote before leaving the call to the kernel";
    }
    EXPECT_TRUE(contents(fd) == (c.marked ? "<" + written + ">" : written));
    ::close(fd);
  }
}

// int $0x80 from this 64-bit process: an i386 caller to the filter, with
// 32-bit pointers and lengths in memory below 4 GiB.
long i386_writev(int fd) {
  auto *page = static_cast<unsigned char *>(
      ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  if (page == MAP_FAILED)
    return -ENOMEM;
  std::memcpy(page + 64, "abcdefgh", 8);
  const std::uint32_t base = std::uint32_t(reinterpret_cast<std::uintptr_t>(page));
  const std::uint32_t iov[6] = {base + 64, 2, base + 66, 3, base + 69, 3};
  std::memcpy(page, iov, sizeof iov);
  long ret;
  asm volatile("int $0x80"
               : "=a"(ret)
               : "a"(146L), "b"(long(fd)), "c"(long(base)), "d"(3L)
               : "memory", "r8", "r9", "r10", "r11");
  return ret;
}

// The same with a length of 0x80000000, negative as the kernel reads an
// i386 iovec: EINVAL, though more than a frame of it could be read.
long i386_writev_of_a_negative_length(int fd) {
  auto *page = static_cast<unsigned char *>(::mmap(nullptr, 2 * frame_data_size, PROT_READ | PROT_WRITE,
                                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
  if (page == MAP_FAILED)
    return -ENOMEM;
  const std::uint32_t base = std::uint32_t(reinterpret_cast<std::uintptr_t>(page));
  const std::uint32_t iov[2] = {base + 64, 0x80000000u};
  std::memcpy(page, iov, sizeof iov);
  long ret;
  asm volatile("int $0x80"
               : "=a"(ret)
               : "a"(146L), "b"(long(fd)), "c"(long(base)), "d"(1L)
               : "memory", "r8", "r9", "r10", "r11");
  return ret;
}

INSTANTIATE_TEST_SUITE_P(
    calls, serve_request_call,
    ::testing::Values(
        served_case{"write", [](int fd) { return do_write(fd, hello); }, true},
        served_case{"writev_with_an_empty_piece",
                    [](int fd) { return do_writev(fd, {piece(ab), piece(empty), piece(cd)}); }, true},
        served_case{"writev_over_several_frames",
                    [](int fd) {
                      // Pieces that end inside a frame and in the next.
                      std::vector<iovec> v;
                      for (std::size_t at = 0; at < big.size(); at += 100000)
                        v.push_back({const_cast<char *>(big.data()) + at, 100000});
                      return do_writev(fd, v);
                    },
                    true},
        served_case{"pwritev2_at_the_current_offset",
                    [](int fd) {
                      iovec v[] = {piece(ab), piece(cd)};
                      return raw(::syscall(SYS_pwritev2, fd, v, 2, -1L, 0L, 0));
                    },
                    true},
        served_case{"i386_writev", i386_writev, true, true},
        served_case{"write_of_nothing", [](int fd) { return do_write(fd, empty); }, false},
        served_case{"writev_of_no_pieces", [](int fd) { return do_writev(fd, {}); }, false},
        served_case{"writev_of_more_pieces_than_the_kernel_takes",
                    [](int fd) { return do_writev(fd, std::vector<iovec>(1025, piece(ab))); }, false},
        served_case{"writev_whose_array_is_unmapped",
                    [](int fd) { return raw(::syscall(SYS_writev, fd, unmapped(), 2)); }, false},
        served_case{"write_from_an_unmapped_buffer",
                    [](int fd) { return raw(::syscall(SYS_write, fd, unmapped(), 5)); }, false},
        served_case{"writev_whose_second_piece_is_unmapped",
                    [](int fd) { return do_writev(fd, {piece(ab), {unmapped(), 5}}); }, false},
        served_case{"writev_of_more_than_ssize_max",
                    [](int fd) {
                      return do_writev(fd, {{const_cast<char *>(ab.data()), std::size_t(SSIZE_MAX)}, piece(ab)});
                    },
                    false},
        // More than a frame of it could be read: the kernel's check comes first.
        served_case{"write_past_the_users_addresses",
                    [](int fd) { return raw(::syscall(SYS_write, fd, big.data(), 1ul << 62)); }, false},
        served_case{"i386_writev_of_a_negative_length", i386_writev_of_a_negative_length, false, true},
        served_case{"writev_whose_piece_after_the_first_frame_is_unmapped",
                    [](int fd) { return do_writev(fd, {piece(big), {unmapped(), 5}}); }, false},
        served_case{"write_to_another_file_on_the_same_number",
                    [](int fd) {
                      int null = ::open("/dev/null", O_WRONLY);
                      ::dup2(null, fd);
                      return do_write(fd, hello);
                    },
                    false}),
    [](const auto &info) { return std::string(info.param.what); });

// The test process as the supervisor: ignoring `sig` for as long as it lives.
class ignoring {
 public:
  explicit ignoring(int sig) : sig_(sig) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(sig_, &ignore, &old_);
  }
  ~ignoring() { ::sigaction(sig_, &old_, nullptr); }

 private:
  int sig_;
  struct sigaction old_ {};
};

// A write the file takes only in part (the file size limit): the caller's
// count is the part of its bytes that went out, or the error when none did.
TEST(serve_request, a_short_write_answers_the_callers_part_of_it) {
  struct row {
    const char *what;
    std::size_t size;   // bytes the child writes
    rlim_t limit;       // of the file
    long reply;         // the count, or -errno
    std::size_t file;   // bytes in the file then
  };
  const row rows[] = {
      {"part of the data", 10, 1 + 4, 4, 5},
      {"nothing at all", 10, 0, -EFBIG, 0},
      {"part of a later frame", 300000, 1 + frame_data_size + 100, long(frame_data_size) + 100,
       1 + frame_data_size + 100},
  };
  const std::string data = pattern(300000);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir t;
    int fd = scratch_file(t, "limited");
    supervising sup(fd);
    const std::string sent = data.substr(0, r.size);
    child_call child(fd, [&](int target) { return do_write(target, sent); }, true);
    ASSERT_GE(child.listener(), 0);
    sup.listen_to(child);
    const seccomp_notif *n = sup.next_request();
    ASSERT_NE(n, nullptr);
    supervisor_reply reply;
    {
      ignoring xfsz(SIGXFSZ);
      rlimit old{};
      ::getrlimit(RLIMIT_FSIZE, &old);
      rlimit limited{r.limit, old.rlim_max};
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
      reply = sup.serve(*n);
      ::setrlimit(RLIMIT_FSIZE, &old);
    }
    sup.reply(*n, reply);
    call_result got = child.wait();
    EXPECT_EQ(got, (call_result{true, 0, r.reply}));
    if (r.reply < 0) {
      EXPECT_EQ(reply.kind, supervisor_reply::failure);
      EXPECT_EQ(reply.error, -r.reply);
    } else {
      EXPECT_EQ(reply.kind, supervisor_reply::value);
      EXPECT_EQ(reply.val, r.reply);
    }
    EXPECT_TRUE(contents(fd) == ("<" + sent).substr(0, r.file));
    ::close(fd);
  }
}

// A pipe nobody reads: the supervisor writes nothing and leaves the call
// to the kernel, which fails it with EPIPE and sends the caller SIGPIPE, as
// it does natively.
TEST(serve_request, a_broken_pipe_is_left_to_the_kernel_for_the_callers_sigpipe) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  supervising sup(ends[1]);
  child_call child(ends[1], [](int fd) { return do_write(fd, hello); }, true);
  ASSERT_GE(child.listener(), 0);
  sup.listen_to(child);
  const seccomp_notif *n = sup.next_request();
  ASSERT_NE(n, nullptr);
  supervisor_reply reply;
  {
    ignoring no_sigpipe(SIGPIPE);
    reply = sup.serve(*n);
  }
  EXPECT_EQ(reply.kind, supervisor_reply::proceed);
  EXPECT_TRUE(sup.reply(*n, reply));
  EXPECT_EQ(child.wait(), (call_result{false, SIGPIPE, 0}));
  ::close(ends[1]);
}

// The caller killed once its notification is received, before its memory
// is read: nothing is written and there is nobody to answer.
TEST(serve_request, a_caller_killed_before_its_bytes_are_read_gets_nothing_written) {
  temp_dir t;
  int fd = scratch_file(t, "watched");
  supervising sup(fd);
  child_call child(fd, [](int target) { return do_write(target, hello); }, true);
  ASSERT_GE(child.listener(), 0);
  sup.listen_to(child);
  const seccomp_notif *n = sup.next_request();
  ASSERT_NE(n, nullptr);
  child.kill();
  supervisor_reply reply = sup.serve(*n);
  EXPECT_EQ(reply.kind, supervisor_reply::proceed);
  EXPECT_FALSE(sup.reply(*n, reply));
  EXPECT_EQ(contents(fd), "");
  ::close(fd);
}

// The caller killed while its first frame goes out, on a pipe too small for
// the frame: what was read goes out whole, the post marker closes it, and
// nothing more of the caller's is read.
TEST(serve_request, a_caller_killed_between_frames_gets_the_frame_read_and_the_post_marker) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  supervising sup(ends[1]);
  const std::string data = pattern(600000);
  child_call child(ends[1], [&](int fd) { return do_write(fd, data); }, true);
  ASSERT_GE(child.listener(), 0);
  sup.listen_to(child);
  const seccomp_notif *n = sup.next_request();
  ASSERT_NE(n, nullptr);
  // The reader: at the first bytes of the frame (which cannot all be in the
  // pipe yet), the caller is killed and gone; then it reads on to the end.
  std::string out;
  std::thread reader([&] {
    char buf[65536];
    ssize_t got = ::read(ends[0], buf, sizeof buf);
    if (got > 0)
      out.append(buf, std::size_t(got));
    child.kill();
    while ((got = ::read(ends[0], buf, sizeof buf)) > 0)
      out.append(buf, std::size_t(got));
  });
  supervisor_reply reply = sup.serve(*n);
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_EQ(reply.kind, supervisor_reply::value);
  EXPECT_EQ(reply.val, long(frame_data_size));
  EXPECT_EQ(out.size(), 1 + frame_data_size + 1);
  EXPECT_TRUE(out == "<" + data.substr(0, frame_data_size) + ">");
  EXPECT_FALSE(sup.reply(*n, reply));
}

// A non-blocking pipe with room for part of a write: the caller gets at
// once the part of its bytes that went out, and the post marker follows
// them as soon as the pipe takes it.
TEST(serve_request, a_write_that_would_block_returns_at_once_and_its_post_marker_follows) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);  // the caller's open file: it shares it
  const long room = ::fcntl(ends[1], F_GETPIPE_SZ);
  const std::string data = pattern(std::size_t(room) + 5000);
  supervising sup(ends[1], true);
  child_call child(ends[1], [&](int fd) { return do_write(fd, data); }, true);
  ASSERT_GE(child.listener(), 0);
  sup.listen_to(child);
  const seccomp_notif *n = sup.next_request();
  ASSERT_NE(n, nullptr);
  supervisor_reply reply = sup.serve(*n);  // nobody reads yet: it must not wait
  EXPECT_EQ(reply.kind, supervisor_reply::value);
  EXPECT_EQ(reply.val, room - 1);  // the pre marker took one byte
  EXPECT_TRUE(sup.reply(*n, reply));
  EXPECT_EQ(child.wait(), (call_result{true, 0, room - 1}));
  std::string out;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t got; (got = ::read(ends[0], buf, sizeof buf)) > 0;)
      out.append(buf, std::size_t(got));
  });
  finish_markers(*sup.st, *sup.room);
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_TRUE(out == "<" + data.substr(0, std::size_t(room) - 1) + ">") << out.size() << " bytes";
}

// Over the kernel's cap on one write (INT_MAX rounded down to a page): the
// caller's count is the cap, as natively.
TEST(serve_request, a_write_over_the_kernels_cap_returns_the_capped_count) {
  const std::size_t size = std::size_t(3) << 30;
  void *p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto write_all_of_it = [&](int fd) { return raw(::syscall(SYS_write, fd, p, size)); };
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  call_result expected = child_call(null, write_all_of_it, false).wait();
  EXPECT_EQ(expected, (call_result{true, 0, long(max_rw_count)}));
  supervising sup(null);
  child_call child(null, write_all_of_it, true);
  ASSERT_GE(child.listener(), 0);
  sup.listen_to(child);
  const seccomp_notif *n = sup.next_request();
  ASSERT_NE(n, nullptr);
  supervisor_reply reply = sup.serve(*n);
  EXPECT_EQ(reply.kind, supervisor_reply::value);
  EXPECT_EQ(reply.val, long(max_rw_count));
  EXPECT_TRUE(sup.reply(*n, reply));
  EXPECT_EQ(child.wait(), expected);
  ::close(null);
  ::munmap(p, size);
}

// clone3 with the pid it is to have (struct clone_args of linux/sched.h).
pid_t clone_with_pid(pid_t pid) {
  struct {
    std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size;
  } args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(&pid);
  args.set_tid_size = 1;
  return pid_t(::syscall(SYS_clone3, &args, sizeof args));
}

// As PID 1 of a PID namespace of its own: a caller of a 600,000-byte write
// killed while its first frame goes out, and its pid given at once to a
// new process whose memory holds 'X' where the caller's bytes were. What
// reaches the pipe, on `report`.
int reused_pid_case(int report) {
  int ends[2];
  if (::pipe(ends) != 0)
    return 120;
  const std::string data = pattern(600000);
  supervising sup(ends[1], true);
  child_call child(ends[1], [&](int fd) { return do_write(fd, data); }, true);
  if (child.listener() < 0)
    return 121;
  sup.listen_to(child);
  const seccomp_notif *n = sup.next_request();
  if (n == nullptr)
    return 122;
  std::string out;
  pid_t reuser = -1;
  std::thread reader([&] {
    char buf[65536];
    ssize_t got = ::read(ends[0], buf, sizeof buf);
    if (got > 0)
      out.append(buf, std::size_t(got));
    const pid_t caller = child.pid();
    child.kill();
    int ready[2];
    if (::pipe(ready) != 0)
      return;
    reuser = clone_with_pid(caller);
    if (reuser == 0) {
      ::dup2(ready[1], 0);  // only that: the pipe must see its end
      ::syscall(SYS_close_range, 1, ~0u, 0);
      std::memset(const_cast<char *>(data.data()), 'X', data.size());
      char byte = 1;
      if (::write(0, &byte, 1) == 1)
        ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    if (reuser > 0 && ::read(ready[0], &byte, 1) != 1)
      reuser = -1;
    ::close(ready[0]);
    while ((got = ::read(ends[0], buf, sizeof buf)) > 0)
      out.append(buf, std::size_t(got));
  });
  sup.serve(*n);
  ::close(ends[1]);
  reader.join();
  if (reuser <= 0)
    return 123;
  ::kill(reuser, SIGKILL);
  ::waitpid(reuser, nullptr, 0);
  return write_all(report, out) ? 0 : 124;
}

TEST(serve_request, a_pid_given_again_to_another_process_is_never_read) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t outer = ::fork();
  if (outer == 0) {
    ::close(report[0]);
    if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0)
      ::_exit(77);
    pid_t init = ::fork();
    if (init == 0)
      ::_exit(reused_pid_case(report[1]));
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
  }
  ::close(report[1]);
  std::string out;
  char buf[65536];
  for (ssize_t got; (got = ::read(report[0], buf, sizeof buf)) > 0;)
    out.append(buf, std::size_t(got));
  ::close(report[0]);
  int status = 0;
  ::waitpid(outer, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77)
    VANTOREL_SKIP_UNAVAILABLE("a PID namespace (root, or user namespaces)");
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out.find('X'), std::string::npos) << "the new process's memory was written";
  EXPECT_TRUE(out == "<" + pattern(600000).substr(0, frame_data_size) + ">") << out.size() << " bytes";
}

}  // namespace
