// A bare forwarder preload: the least an interposer of this design does, as
// the yardstick for the library's own figures. Per function: a slot filled
// by dlsym(RTLD_NEXT) on first use, for streams fileno(), one read of a
// 256-entry table (filled from VANTOREL_FDS at the first use), and a tail
// call. A tracked descriptor takes an out-of-line path that writes the two
// markers (terminal test unless VANTOREL_FORCE_WRITE is set). No nesting
// counter, no exec bookkeeping, no untracking on close: descriptor and exec
// functions are forwarded unchanged. Only for measuring.
// Under optimisation <stdio.h> defines putchar and the _unlocked character
// functions in line; they must be plain exported functions here.
#include <features.h>
#undef __USE_EXTERN_INLINES

#include <dlfcn.h>
#include <err.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "glibc_entries.hpp"

#define EXPORT extern "C" [[gnu::visibility("default")]]

namespace {

int table[256];
constexpr int high_capacity = 1024;
int high[high_capacity];
int high_count;
int force;
std::atomic<int> started{0};

const char pre[] = "\033[31m";
const char post[] = "\033[0m";

// VANTOREL_FDS: decimal numbers each followed by a comma.
[[gnu::cold]] void start() noexcept {
  if (started.exchange(1) != 0)
    return;
  int saved_errno = errno;
  const char *f = getenv("VANTOREL_FORCE_WRITE");
  force = f != nullptr && f[0] != '\0';
  const char *list = getenv("VANTOREL_FDS");
  int value = 0;
  bool digits = false;
  for (const char *c = list; c != nullptr && *c != '\0'; ++c) {
    if (*c >= '0' && *c <= '9') {
      value = value * 10 + (*c - '0');
      digits = true;
    } else if (*c == ',') {
      if (digits) {
        if (value < 256)
          table[value] = 1;
        else if (high_count < high_capacity)
          high[high_count++] = value;
      }
      value = 0;
      digits = false;
    }
  }
  errno = saved_errno;
}

[[gnu::cold, gnu::noinline]] void *lookup(const char *name) noexcept {
  start();
  void *fn = dlsym(RTLD_NEXT, name);
  if (fn == nullptr)
    abort();
  return fn;
}

template <typename Fn>
struct slot {
  const char *name;
  std::atomic<Fn> fn{nullptr};
  constexpr explicit slot(const char *n) noexcept : name(n) {}
  Fn get() noexcept {
    Fn f = fn.load(std::memory_order_acquire);
    if (f != nullptr) [[likely]]
      return f;
    f = reinterpret_cast<Fn>(lookup(name));
    fn.store(f, std::memory_order_release);
    return f;
  }
};

int tracked_high(int fd) noexcept {
  for (int i = 0; i < high_count; ++i)
    if (high[i] == fd)
      return 1;
  return 0;
}

// The common path: a descriptor 0..255 whose flag is clear. Everything else
// (negative, above 255, tracked) goes out of line.
inline bool plain(int fd) noexcept {
  return static_cast<unsigned>(fd) < 256 && table[fd] == 0;
}

inline int tracked(int fd) noexcept {
  if (static_cast<unsigned>(fd) < 256)
    return table[fd];
  return fd >= 0 && tracked_high(fd);
}

[[gnu::noinline]] int terminal(int fd) noexcept {
  if (force)
    return 1;
  int saved_errno = errno;
  int result = isatty(fd);
  errno = saved_errno;
  return result;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#define SLOT(name) constinit slot<decltype(&::name)> next_##name{#name}
SLOT(write);
SLOT(fwrite);
SLOT(fputs);
SLOT(fputc);
SLOT(putc);
SLOT(putchar);
SLOT(puts);
SLOT(vprintf);
SLOT(vfprintf);
SLOT(__vprintf_chk);
SLOT(__vfprintf_chk);
SLOT(fwrite_unlocked);
SLOT(fputs_unlocked);
SLOT(fputc_unlocked);
SLOT(putc_unlocked);
SLOT(putchar_unlocked);
SLOT(__overflow);
SLOT(perror);
SLOT(vwarn);
SLOT(vwarnx);
SLOT(dup);
SLOT(dup2);
SLOT(dup3);
SLOT(fcntl);
SLOT(fcntl64);
SLOT(close);
SLOT(fclose);
SLOT(execve);
SLOT(execv);
SLOT(execvp);
SLOT(execvpe);
#undef SLOT
#pragma GCC diagnostic pop

// The rare path, out of line so that the common path saves nothing: the
// list above 255, then for a tracked descriptor the markers.
template <auto &next, typename... Args>
[[gnu::noinline]] auto fd_marked(int fd, Args... args) noexcept {
  auto fn = next.get();
  if (!tracked(fd) || !terminal(fd))
    return fn(args...);
  auto put = next_write.get();
  int *error = &errno;
  int saved_errno = *error;
  put(fd, pre, sizeof pre - 1);
  *error = saved_errno;
  auto result = fn(args...);
  saved_errno = *error;
  put(fd, post, sizeof post - 1);
  *error = saved_errno;
  return result;
}

template <auto &next, typename... Args>
[[gnu::noinline]] auto stream_marked(int fd, FILE *stream, Args... args) noexcept {
  auto fn = next.get();
  if (!tracked(fd) || !terminal(fd))
    return fn(args...);
  auto put = next_fwrite.get();
  int *error = &errno;
  int saved_errno = *error;
  put(pre, sizeof pre - 1, 1, stream);
  *error = saved_errno;
  auto result = fn(args...);
  saved_errno = *error;
  put(post, sizeof post - 1, 1, stream);
  *error = saved_errno;
  return result;
}

// An empty slot also takes the rare path, which fills it: the common path
// is a tail call with the arguments as they came.
template <auto &next, typename... Args>
[[gnu::always_inline]] inline auto forward_stream(FILE *stream, Args... args) noexcept {
  auto fn = next.fn.load(std::memory_order_acquire);
  int fd = fileno(stream);
  if (fn != nullptr && plain(fd)) [[likely]]
    return fn(args...);
  return stream_marked<next>(fd, stream, args...);
}

}  // namespace

EXPORT ssize_t write(int fd, const void *buf, size_t count) {
  auto fn = next_write.fn.load(std::memory_order_acquire);
  if (fn != nullptr && plain(fd)) [[likely]]
    return fn(fd, buf, count);
  return fd_marked<next_write>(fd, fd, buf, count);
}
EXPORT size_t fwrite(const void *p, size_t s, size_t n, FILE *f) {
  return forward_stream<next_fwrite>(f, p, s, n, f);
}
EXPORT size_t fwrite_unlocked(const void *p, size_t s, size_t n, FILE *f) {
  return forward_stream<next_fwrite_unlocked>(f, p, s, n, f);
}
EXPORT int fputs(const char *s, FILE *f) { return forward_stream<next_fputs>(f, s, f); }
EXPORT int fputs_unlocked(const char *s, FILE *f) { return forward_stream<next_fputs_unlocked>(f, s, f); }
EXPORT int fputc(int c, FILE *f) { return forward_stream<next_fputc>(f, c, f); }
EXPORT int fputc_unlocked(int c, FILE *f) { return forward_stream<next_fputc_unlocked>(f, c, f); }
EXPORT int putc(int c, FILE *f) { return forward_stream<next_putc>(f, c, f); }
EXPORT int _IO_putc(int c, FILE *f) { return forward_stream<next_putc>(f, c, f); }
EXPORT int putc_unlocked(int c, FILE *f) { return forward_stream<next_putc_unlocked>(f, c, f); }
EXPORT int __overflow(FILE *f, int c) { return forward_stream<next___overflow>(f, f, c); }
EXPORT int putchar(int c) { return forward_stream<next_putchar>(stdout, c); }
EXPORT int putchar_unlocked(int c) { return forward_stream<next_putchar_unlocked>(stdout, c); }
EXPORT int puts(const char *s) { return forward_stream<next_puts>(stdout, s); }
EXPORT int vprintf(const char *fmt, va_list ap) { return forward_stream<next_vprintf>(stdout, fmt, ap); }
EXPORT int vfprintf(FILE *f, const char *fmt, va_list ap) {
  return forward_stream<next_vfprintf>(f, f, fmt, ap);
}
EXPORT int __vprintf_chk(int flag, const char *fmt, va_list ap) {
  return forward_stream<next___vprintf_chk>(stdout, flag, fmt, ap);
}
EXPORT int __vfprintf_chk(FILE *f, int flag, const char *fmt, va_list ap) {
  return forward_stream<next___vfprintf_chk>(f, f, flag, fmt, ap);
}
EXPORT int printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = forward_stream<next_vprintf>(stdout, fmt, ap);
  va_end(ap);
  return r;
}
EXPORT int fprintf(FILE *f, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = forward_stream<next_vfprintf>(f, f, fmt, ap);
  va_end(ap);
  return r;
}
EXPORT int __printf_chk(int flag, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = forward_stream<next___vprintf_chk>(stdout, flag, fmt, ap);
  va_end(ap);
  return r;
}
EXPORT int __fprintf_chk(FILE *f, int flag, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = forward_stream<next___vfprintf_chk>(f, f, flag, fmt, ap);
  va_end(ap);
  return r;
}

// Forwarded unchanged.
EXPORT void perror(const char *s) { next_perror.get()(s); }
EXPORT void vwarn(const char *fmt, va_list ap) { next_vwarn.get()(fmt, ap); }
EXPORT void vwarnx(const char *fmt, va_list ap) { next_vwarnx.get()(fmt, ap); }
EXPORT void warn(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  next_vwarn.get()(fmt, ap);
  va_end(ap);
}
EXPORT void warnx(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  next_vwarnx.get()(fmt, ap);
  va_end(ap);
}
EXPORT void verr(int eval, const char *fmt, va_list ap) {
  next_vwarn.get()(fmt, ap);
  exit(eval);
}
EXPORT void verrx(int eval, const char *fmt, va_list ap) {
  next_vwarnx.get()(fmt, ap);
  exit(eval);
}
EXPORT void err(int eval, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  verr(eval, fmt, ap);
}
EXPORT void errx(int eval, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  verrx(eval, fmt, ap);
}
EXPORT int dup(int fd) noexcept { return next_dup.get()(fd); }
EXPORT int dup2(int fd, int to) noexcept { return next_dup2.get()(fd, to); }
EXPORT int dup3(int fd, int to, int flags) noexcept { return next_dup3.get()(fd, to, flags); }
EXPORT int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return next_fcntl.get()(fd, cmd, arg);
}
EXPORT int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return next_fcntl64.get()(fd, cmd, arg);
}
EXPORT int close(int fd) { return next_close.get()(fd); }
EXPORT int fclose(FILE *f) { return next_fclose.get()(f); }
EXPORT int execve(const char *p, char *const a[], char *const e[]) noexcept {
  return next_execve.get()(p, a, e);
}
EXPORT int execv(const char *p, char *const a[]) noexcept { return next_execv.get()(p, a); }
EXPORT int execvp(const char *p, char *const a[]) noexcept { return next_execvp.get()(p, a); }
EXPORT int execvpe(const char *p, char *const a[], char *const e[]) noexcept {
  return next_execvpe.get()(p, a, e);
}
