#include "harness.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifndef VANTOREL_LIBRARY_PATH
#error "VANTOREL_LIBRARY_PATH must name the built library"
#endif
#ifndef VANTOREL_PRELOAD_FIRST
#define VANTOREL_PRELOAD_FIRST ""
#endif
#ifndef VANTOREL_PROBE_DIR
#error "VANTOREL_PROBE_DIR must name the directory of the built probes"
#endif
// The build tree, which holds both builds at <root>/$LIB/vantorel, and the
// i386 probes; empty without the i386 build.
#ifndef VANTOREL_LAYOUT_ROOT
#define VANTOREL_LAYOUT_ROOT ""
#endif
#ifndef VANTOREL_I386_PROBE_DIR
#define VANTOREL_I386_PROBE_DIR ""
#endif

namespace {

[[noreturn]] void fail_errno(const std::string &what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A descriptor closed when it goes out of scope.
class owned_fd {
 public:
  owned_fd() = default;
  explicit owned_fd(int fd) : fd_(fd) {}
  owned_fd(owned_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  owned_fd &operator=(owned_fd &&other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~owned_fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct pipe_pair {
  owned_fd read, write;
};

pipe_pair make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0)
    fail_errno("pipe2");
  return {owned_fd(p[0]), owned_fd(p[1])};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    fail_errno("fcntl O_NONBLOCK");
}

// A HOME of the test process's own, empty at the start, in the build tree
// (removed at exit): what a test runs reads no start-up file of the
// developer's and writes nothing into the developer's home.
const std::string &scratch_home() {
  static const scratch_dir home("home");
  return home.path();
}

std::vector<std::string> child_environment(const probe_options &opt) {
  std::vector<std::string> env = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + scratch_home(),
      "LANG=C",
      "LC_ALL=C",
  };
  if (opt.preload)
    env.push_back("LD_PRELOAD=" + preload_list());
  for (std::string &entry : sanitizer_environment())
    env.push_back(std::move(entry));
  for (const std::string &entry : opt.env) {
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0)
      throw std::invalid_argument("environment entry is not NAME=value: " + entry);
    std::string_view name(entry.data(), eq + 1);
    auto same = std::find_if(env.begin(), env.end(),
                             [&](const std::string &e) { return e.starts_with(name); });
    if (same != env.end())
      *same = entry;
    else
      env.push_back(entry);
  }
  // An LD_PRELOAD of the test's own needs the sanitizer runtime first too.
  const std::string runtime = VANTOREL_PRELOAD_FIRST;
  if (!runtime.empty())
    for (std::string &e : env)
      if (e.starts_with("LD_PRELOAD=") && !e.starts_with("LD_PRELOAD=" + runtime))
        e.insert(std::strlen("LD_PRELOAD="), runtime + ":");
  return env;
}

// One descriptor the child gets: `source` in the parent becomes `target`.
struct fd_plan {
  int source;
  int target;
};

// Tells the parent why the child could not start, and ends it.
[[noreturn]] void child_fail(int exec_error_fd, int err) {
  ssize_t ignored = ::write(exec_error_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on. The
// sources are first moved above every target so that no dup2 overwrites a
// source still to be placed; then everything but the targets and the exec
// error pipe is closed.
[[noreturn]] void start_child(const std::vector<fd_plan> &plan, const std::vector<int> &keep_sorted,
                              int exec_error_fd, const char *program, char *const argv[],
                              char *const envp[]) {
  auto die = [&](int err) { child_fail(exec_error_fd, err); };

  ::setsid();  // own process group, so that a timeout kills descendants too

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    ::sigaction(sig, &dfl, nullptr);  // ignored signals would survive exec

  int high = keep_sorted.back() + 1;
  int err_fd = ::fcntl(exec_error_fd, F_DUPFD_CLOEXEC, high);
  if (err_fd < 0)
    die(errno);
  exec_error_fd = err_fd;

  // At most a few dozen entries; a fixed array keeps malloc out of the child.
  int moved[256];
  if (plan.size() > 256)
    die(E2BIG);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    moved[i] = ::fcntl(plan[i].source, F_DUPFD_CLOEXEC, high);
    if (moved[i] < 0)
      die(errno);
  }
  for (std::size_t i = 0; i < plan.size(); ++i)
    if (::dup2(moved[i], plan[i].target) < 0)  // the target is not close-on-exec
      die(errno);

  unsigned first = 0;
  auto close_from_to = [](unsigned lo, unsigned hi) {
    if (lo > hi)
      return;
    if (::syscall(SYS_close_range, lo, hi, 0) == 0)
      return;
    unsigned top = hi > 65535 ? 65535 : hi;
    for (unsigned fd = lo; fd <= top; ++fd)
      ::close(static_cast<int>(fd));
  };
  for (int fd : keep_sorted) {
    if (static_cast<unsigned>(fd) > first)
      close_from_to(first, static_cast<unsigned>(fd) - 1);
    first = static_cast<unsigned>(fd) + 1;
  }
  close_from_to(first, static_cast<unsigned>(exec_error_fd) - 1);
  close_from_to(static_cast<unsigned>(exec_error_fd) + 1, ~0U);

  ::execve(program, argv, envp);
  child_fail(exec_error_fd, errno);
}

// One descriptor the parent reads until EOF.
struct stream {
  owned_fd fd;
  std::string *sink;
  std::string pty_slave;  // for the pty master: the slave's path
};

// Reads what is there. False at EOF: 0 from a pipe, EIO from the pty master
// once no slave descriptor is open anywhere.
bool drain(stream &s) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
    if (n > 0) {
      s.sink->append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0)
      return false;
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN)
      return true;
    if (errno == EIO)
      return false;
    fail_errno("read from child");
  }
}

// The pty master says EIO as soon as the last slave descriptor is closed,
// while bytes written just before can still be on their way to it: that EIO
// is not the end of the data. Once it has come, nobody can write any more,
// so the harness opens the slave again, writes a mark of its own and reads
// until the mark: every byte written before it has then arrived, in order.
// The mark is removed from the output.
void read_pty_to_the_end(stream &s, std::chrono::steady_clock::time_point deadline) {
  owned_fd slave(::open(s.pty_slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave)
    fail_errno("open " + s.pty_slave + " again");
  static unsigned serial = 0;
  const std::string mark = "\001vantorel-harness-end-" + std::to_string(::getpid()) + "-" +
                           std::to_string(++serial) + "\002";
  if (::write(slave.get(), mark.data(), mark.size()) != static_cast<ssize_t>(mark.size()))
    fail_errno("write the end mark to " + s.pty_slave);
  const std::size_t from = s.sink->size();
  for (;;) {
    if (!drain(s))
      throw std::runtime_error("the pty master ended while the harness held its slave");
    std::size_t at = s.sink->find(mark, from);
    if (at != std::string::npos) {
      s.sink->erase(at, mark.size());
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("the end mark written to " + s.pty_slave + " never arrived");
    pollfd p{s.fd.get(), POLLIN, 0};
    ::poll(&p, 1, 100);
  }
}

int decode_status(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string_view test_abi() {
  const char *abi = std::getenv("VANTOREL_TEST_ABI");
  if (abi == nullptr || *abi == '\0' || std::string_view(abi) == "x86_64")
    return "x86_64";
  if (std::string_view(abi) == "i386" && !std::string_view(VANTOREL_I386_PROBE_DIR).empty())
    return "i386";
  throw std::invalid_argument(std::string("VANTOREL_TEST_ABI=") + abi +
                              ": not an ABI of this build (x86_64, or i386 with the i386 build)");
}

// VANTOREL_TEST_LIBRARY, when set and not empty, names another build to test
// (an older one, to see which tests catch what it gets wrong).
std::string library_path() {
  const char *other = std::getenv("VANTOREL_TEST_LIBRARY");
  if (other != nullptr && other[0] != '\0')
    return other;
  // The i386 run names the library through $LIB, as the command does, so
  // that the 64-bit programs a probe starts (sh, ls) load the 64-bit build.
  if (test_abi() == "i386")
    return std::string(VANTOREL_LAYOUT_ROOT) + "/$LIB/vantorel/libvantorel.so.0";
  return VANTOREL_LIBRARY_PATH;
}

std::string probe_dir() {
  return test_abi() == "i386" ? VANTOREL_I386_PROBE_DIR : VANTOREL_PROBE_DIR;
}

std::string preload_list() {
  const std::string runtime = VANTOREL_PRELOAD_FIRST;
  return runtime.empty() ? library_path() : runtime + ":" + library_path();
}

std::vector<std::string> sanitizer_environment() {
  std::vector<std::string> entries;
  if (std::string_view(VANTOREL_PRELOAD_FIRST).empty())
    return entries;
  for (std::string_view name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char *value = std::getenv(std::string(name).c_str());
    if (value == nullptr)
      continue;
    std::string entry = std::string(name) + "=" + value;
    // Probes and the programs they start exit without freeing what they
    // allocated, so leaks are looked for in the test processes only.
    if (name == "ASAN_OPTIONS")
      entry += ":detect_leaks=0";
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string probe_path(std::string_view name, std::string_view variant) {
  std::string path = probe_dir();
  path += "/probe_";
  path += name;
  path += '_';
  path += variant;
  return path;
}

std::string marked(std::string_view text, std::string_view pre, std::string_view post) {
  std::string out(pre);
  out += text;
  out += post;
  return out;
}

std::string escaped(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char oct[8];
          std::snprintf(oct, sizeof oct, "\\%03o", c);
          out += oct;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::ostream &operator<<(std::ostream &out, const probe_result &r) {
  out << "\n  exit_code: " << r.exit_code << (r.timed_out ? " (timed out)" : "")
      << "\n  terminal: \"" << escaped(r.terminal) << '"';
  for (const auto &[fd, bytes] : r.pipes)
    out << "\n  pipe " << fd << ": \"" << escaped(bytes) << '"';
  out << "\n  report: \"" << escaped(r.report) << "\"\n";
  return out;
}

probe_result run_probe(const std::string &program, const std::vector<std::string> &args,
                       const probe_options &opt) {
  // Check the descriptor list.
  struct rlimit nofile {};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  std::set<int> listed;
  bool any_terminal = false;
  for (const auto &[fd, ch] : opt.fds) {
    if (fd < 0 || fd == report_fd)
      throw std::invalid_argument("descriptor " + std::to_string(fd) + " cannot be given to a probe");
    // Room is needed above the highest target to move descriptors around.
    if (static_cast<rlim_t>(fd) + 64 >= nofile.rlim_cur)
      throw std::invalid_argument("descriptor " + std::to_string(fd) + " is too close to RLIMIT_NOFILE");
    if (!listed.insert(fd).second)
      throw std::invalid_argument("descriptor " + std::to_string(fd) + " listed twice");
    any_terminal = any_terminal || ch == channel::terminal;
  }
  if (!opt.stdin_data.empty() && listed.contains(0))
    throw std::invalid_argument("stdin_data given while descriptor 0 is listed");

  probe_result result;
  std::vector<stream> streams;
  std::vector<owned_fd> child_side;  // closed in the parent once the child runs
  std::vector<fd_plan> plan;

  owned_fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull)
    fail_errno("open /dev/null");

  if (any_terminal) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      fail_errno("openpty");
    owned_fd m(master), s(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Raw: no \n -> \r\n or any other output processing, no echo.
    struct termios tio {};
    if (::tcgetattr(slave, &tio) != 0)
      fail_errno("tcgetattr");
    ::cfmakeraw(&tio);
    if (::tcsetattr(slave, TCSANOW, &tio) != 0)
      fail_errno("tcsetattr");
    set_nonblocking(master);
    for (const auto &[fd, ch] : opt.fds)
      if (ch == channel::terminal)
        plan.push_back({slave, fd});
    char slave_path[128];
    if (::ptsname_r(master, slave_path, sizeof slave_path) != 0)
      fail_errno("ptsname_r");
    streams.push_back({std::move(m), &result.terminal, slave_path});
    child_side.push_back(std::move(s));
  }

  for (const auto &[fd, ch] : opt.fds) {
    if (ch != channel::pipe)
      continue;
    pipe_pair p = make_pipe();
    set_nonblocking(p.read.get());
    plan.push_back({p.write.get(), fd});
    streams.push_back({std::move(p.read), &result.pipes[fd]});
    child_side.push_back(std::move(p.write));
  }

  {
    pipe_pair p = make_pipe();
    set_nonblocking(p.read.get());
    plan.push_back({p.write.get(), report_fd});
    streams.push_back({std::move(p.read), &result.report});
    child_side.push_back(std::move(p.write));
  }

  if (!opt.stdin_data.empty()) {
    pipe_pair p = make_pipe();
    if (opt.stdin_data.size() > 65536 &&
        ::fcntl(p.write.get(), F_SETPIPE_SZ, static_cast<int>(opt.stdin_data.size())) < 0)
      fail_errno("stdin_data does not fit in a pipe");
    set_nonblocking(p.write.get());
    ssize_t n = ::write(p.write.get(), opt.stdin_data.data(), opt.stdin_data.size());
    if (n != static_cast<ssize_t>(opt.stdin_data.size()))
      fail_errno("write stdin_data");
    p.write.reset();  // the child sees EOF after the data
    plan.push_back({p.read.get(), 0});
    child_side.push_back(std::move(p.read));
  }
  for (int fd = 0; fd <= 2; ++fd)
    if (!listed.contains(fd) && !(fd == 0 && !opt.stdin_data.empty()))
      plan.push_back({devnull.get(), fd});

  std::vector<int> keep;
  for (const fd_plan &p : plan)
    keep.push_back(p.target);
  std::sort(keep.begin(), keep.end());

  // argv and envp, built before fork: the child must not allocate.
  std::vector<std::string> env = child_environment(opt);
  std::vector<char *> envp;
  for (std::string &e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : argv_strings)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  pipe_pair exec_error = make_pipe();

  pid_t pid = ::fork();
  if (pid < 0)
    fail_errno("fork");
  if (pid == 0)
    start_child(plan, keep, exec_error.write.get(), program.c_str(), argv.data(), envp.data());

  child_side.clear();
  devnull.reset();
  exec_error.write.reset();

  // The exec error pipe closes on a successful exec; otherwise it holds errno.
  int exec_errno = 0;
  ssize_t got;
  do
    got = ::read(exec_error.read.get(), &exec_errno, sizeof exec_errno);
  while (got < 0 && errno == EINTR);
  if (got > 0) {
    int status;
    ::waitpid(pid, &status, 0);
    throw std::runtime_error("cannot run " + program + ": " + std::strerror(exec_errno));
  }

  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(opt.timeout_seconds);
  // After a timeout kill, a descendant that left the process group could
  // still hold a descriptor: stop waiting for it after this grace period.
  auto give_up = clock::time_point::max();
  bool reaped = false;
  int status = 0;

  for (;;) {
    if (!reaped) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid)
        reaped = true;
      else if (w < 0 && errno != EINTR)
        fail_errno("waitpid");
    }
    if (reaped && streams.empty())
      break;
    auto now = clock::now();
    if (!result.timed_out && now >= deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      if (!reaped)
        ::kill(pid, SIGKILL);
      give_up = now + std::chrono::seconds(2);
    }
    if (now >= give_up)
      break;

    std::vector<pollfd> fds;
    for (const stream &s : streams)
      fds.push_back({s.fd.get(), POLLIN, 0});
    // Short slices: the child's exit is noticed by waitpid, not by poll.
    int r = ::poll(fds.data(), fds.size(), 20);
    if (r < 0 && errno != EINTR)
      fail_errno("poll");
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0 || drain(streams[i]))
        continue;
      if (!streams[i].pty_slave.empty() && !result.timed_out)
        read_pty_to_the_end(streams[i], deadline);
      streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  if (!reaped)
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  result.exit_code = result.timed_out ? -1 : decode_status(status);
  return result;
}

std::string unmarked(std::string bytes, std::string_view pre, std::string_view post) {
  for (std::string_view m : {pre, post})
    for (std::size_t at; !m.empty() && (at = bytes.find(m)) != std::string::npos;)
      bytes.erase(at, m.size());
  return bytes;
}

std::size_t occurrences(std::string_view bytes, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = 0; !what.empty() && (at = bytes.find(what, at)) != std::string::npos; at += what.size())
    ++count;
  return count;
}

std::string tag(int fd) { return "<" + std::to_string(fd) + ">"; }

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

scratch_dir::scratch_dir(std::string_view label) {
  std::filesystem::path parent = std::filesystem::path(VANTOREL_PROBE_DIR) / "scratch";
  std::filesystem::create_directories(parent);
  std::string pattern = (parent / "").string();
  for (char c : label)
    pattern += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  pattern += "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  path_ = pattern;
}

scratch_dir::~scratch_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string scratch_dir::file(std::string_view name) const {
  return (std::filesystem::path(path_) / name).string();
}

void scratch_dir::clear() const {
  for (const std::filesystem::directory_entry &e : std::filesystem::directory_iterator(path_))
    std::filesystem::remove_all(e.path());
}
