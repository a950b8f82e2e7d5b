// The measured calls, shared by the instruction counter (calls.cpp) and the
// timing program (gbench.cpp). Every call goes through a volatile function
// pointer, so the compiler can neither expand it in line nor rewrite it into
// another function (fputs of a constant into fwrite, printf into puts); the
// objects are built with -fno-builtin as well.
//
// Descriptors as compare sets them up: 1 and 2 are /dev/null; fd 1 is
// untracked for the plain cases and tracked for the marked ones. The
// "high_" cases write to descriptor 400 (a copy of 1) and need
// setup_high() first; the "pty_" cases write to a pseudo-terminal on
// descriptor 2 (tracked with VANTOREL_FDS=2,), read as fast as it comes, and
// need setup_pty() first.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <termios.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

extern "C" {
int __fprintf_chk(FILE *stream, int flag, const char *format, ...);
int __overflow(FILE *stream, int ch);
}

namespace bench {

constexpr char text[] = "0123456789abcde\n";  // 16 bytes
constexpr char pre[] = "\033[31m";
constexpr char post[] = "\033[0m";
constexpr int high_fd = 400;

[[gnu::noinline]] inline void nothing() { asm volatile(""); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
template <auto fn>
inline decltype(fn) volatile ptr = fn;
#pragma GCC diagnostic pop

inline FILE *high_stream;

inline void setup_high() {
  if (dup2(1, high_fd) != high_fd || (high_stream = fdopen(high_fd, "w")) == nullptr) {
    perror("setup of descriptor 400");
    exit(2);
  }
}

// The pty's reader: takes whatever comes, so that writes never wait.
inline void *drain_pty(void *arg) {
  int master = static_cast<int>(reinterpret_cast<long>(arg));
  static char sink[65536];
  while (syscall(SYS_read, master, sink, sizeof sink) > 0) {
  }
  return nullptr;
}

// A raw pseudo-terminal on descriptor 2, put there with the system call
// itself so that the preload neither sees it nor stops tracking 2.
inline void setup_pty() {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  int slave = -1;
  if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  termios raw;
  if (slave < 0 || tcgetattr(slave, &raw) != 0) {
    perror("setup of the pty");
    exit(2);
  }
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  syscall(SYS_dup2, slave, 2);
  pthread_t reader;
  pthread_create(&reader, nullptr, drain_pty, reinterpret_cast<void *>(static_cast<long>(master)));
  pthread_detach(reader);
}

#define BENCH_CASE(name) [[gnu::noinline]] inline void case_##name()

BENCH_CASE(empty) { ptr<&nothing>(); }
BENCH_CASE(write) { ptr<&::write>(1, text, 16); }
BENCH_CASE(fputc) { ptr<&::fputc>('x', stdout); }
BENCH_CASE(putc) { ptr<&::putc>('x', stdout); }
BENCH_CASE(putchar) { ptr<&::putchar>('x'); }
BENCH_CASE(fwrite) { ptr<&::fwrite>(text, 1, 16, stdout); }
BENCH_CASE(fwrite_unlocked) { ptr<&::fwrite_unlocked>(text, 1, 16, stdout); }
BENCH_CASE(fputs) { ptr<&::fputs>(text, stdout); }
BENCH_CASE(puts) { ptr<&::puts>("0123456789abcde"); }
BENCH_CASE(fprintf) { ptr<&::fprintf>(stdout, "%d\n", 42); }
BENCH_CASE(printf) { ptr<&::printf>("%d\n", 42); }
BENCH_CASE(__fprintf_chk) { ptr<&::__fprintf_chk>(stdout, 1, "%d\n", 42); }
BENCH_CASE(__overflow) { ptr<&::__overflow>(stdout, 'x'); }
BENCH_CASE(close) { ptr<&::close>(200); }  // not open: EBADF
BENCH_CASE(fcntl) { ptr<&::fcntl>(1, F_GETFD); }

// The marked calls made by hand, with no preload: pre marker, the call,
// post marker, each forwarded once; a write's three pieces in one writev.
BENCH_CASE(hand_write) {
  iovec pieces[3] = {{const_cast<char *>(pre), sizeof pre - 1},
                     {const_cast<char *>(text), 16},
                     {const_cast<char *>(post), sizeof post - 1}};
  ptr<&::writev>(1, pieces, 3);
}
BENCH_CASE(hand_fwrite) {
  ptr<&::fwrite>(pre, sizeof pre - 1, 1, stdout);
  ptr<&::fwrite>(text, 1, 16, stdout);
  ptr<&::fwrite>(post, sizeof post - 1, 1, stdout);
}
BENCH_CASE(hand_fputc) {
  ptr<&::fwrite>(pre, sizeof pre - 1, 1, stdout);
  ptr<&::fputc>('x', stdout);
  ptr<&::fwrite>(post, sizeof post - 1, 1, stdout);
}
BENCH_CASE(hand_fputs) {
  ptr<&::fwrite>(pre, sizeof pre - 1, 1, stdout);
  ptr<&::fputs>(text, stdout);
  ptr<&::fwrite>(post, sizeof post - 1, 1, stdout);
}
BENCH_CASE(hand_fprintf) {
  ptr<&::fwrite>(pre, sizeof pre - 1, 1, stdout);
  ptr<&::fprintf>(stdout, "%d\n", 42);
  ptr<&::fwrite>(post, sizeof post - 1, 1, stdout);
}
// A tracked descriptor that is no terminal, by hand: the terminal test and
// the call.
BENCH_CASE(hand_tty_write) {
  ptr<&::isatty>(1);
  ptr<&::write>(1, text, 16);
}
BENCH_CASE(hand_tty_fwrite) {
  ptr<&::isatty>(1);
  ptr<&::fwrite>(text, 1, 16, stdout);
}

// fprintf to stderr on a terminal, unbuffered: the case people meet most.
BENCH_CASE(pty_fprintf) { ptr<&::fprintf>(stderr, "%d\n", 42); }

BENCH_CASE(high_write) { ptr<&::write>(high_fd, text, 16); }
BENCH_CASE(high_fputc) { ptr<&::fputc>('x', high_stream); }

#undef BENCH_CASE

struct bench_case {
  const char *name;
  void (*run)();
};

#define BENCH_ENTRY(name) {#name, &case_##name}
inline constexpr bench_case cases[] = {
    BENCH_ENTRY(empty),         BENCH_ENTRY(write),          BENCH_ENTRY(fputc),
    BENCH_ENTRY(putc),          BENCH_ENTRY(putchar),        BENCH_ENTRY(fwrite),
    BENCH_ENTRY(fwrite_unlocked), BENCH_ENTRY(fputs),        BENCH_ENTRY(puts),
    BENCH_ENTRY(fprintf),       BENCH_ENTRY(printf),         BENCH_ENTRY(__fprintf_chk),
    BENCH_ENTRY(__overflow),    BENCH_ENTRY(close),          BENCH_ENTRY(fcntl),
    BENCH_ENTRY(hand_write),    BENCH_ENTRY(hand_fwrite),    BENCH_ENTRY(hand_fputc),
    BENCH_ENTRY(hand_fputs),    BENCH_ENTRY(hand_fprintf),   BENCH_ENTRY(hand_tty_write),
    BENCH_ENTRY(hand_tty_fwrite), BENCH_ENTRY(high_write),   BENCH_ENTRY(high_fputc),
    BENCH_ENTRY(pty_fprintf),
};
#undef BENCH_ENTRY

inline const bench_case *find_case(const char *name) {
  for (const auto &c : cases)
    if (strcmp(c.name, name) == 0)
      return &c;
  return nullptr;
}

inline bool is_high(const char *name) { return strncmp(name, "high_", 5) == 0; }
inline bool is_pty(const char *name) { return strncmp(name, "pty_", 4) == 0; }

}  // namespace bench
