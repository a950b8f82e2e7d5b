// The interposers. Each one is a short instance of a shape from
// vantorel.hpp; this file also holds the marker strings and writers.

// Under optimisation glibc's <stdio.h> defines putchar, fputc_unlocked,
// putc_unlocked and putchar_unlocked in line; this library must define them
// as plain exported functions instead.
#include <features.h>
#undef __USE_EXTERN_INLINES

#include "vantorel.hpp"

#include <alloca.h>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <error.h>
#include <fcntl.h>
#include <unistd.h>

// glibc declares the fortified entries only for fortified builds, and no
// longer declares _IO_putc at all; these are its signatures.
extern "C" {
int __printf_chk(int flag, const char *format, ...);
int __fprintf_chk(FILE *stream, int flag, const char *format, ...);
int __vprintf_chk(int flag, const char *format, va_list ap);
int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list ap);
int _IO_putc(int c, FILE *stream);
}

namespace {

// A slot typed from the C library's declaration of `fn`. The declarations'
// attributes (nonnull, warn_unused_result) do not carry into a pointer type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
template <auto fn>
using slot_of = forwarding_slot<decltype(fn)>;

// Forwarding slots: the next definition of each function we forward.
constinit slot_of<&::write> real_write{"write"};
constinit slot_of<&::fwrite> real_fwrite{"fwrite"};
constinit slot_of<&::fputs> real_fputs{"fputs"};
constinit slot_of<&::fputc> real_fputc{"fputc"};
constinit slot_of<&::putc> real_putc{"putc"};  // _IO_putc forwards here too
constinit slot_of<&::putchar> real_putchar{"putchar"};
constinit slot_of<&::puts> real_puts{"puts"};
constinit slot_of<&::vprintf> real_vprintf{"vprintf"};
constinit slot_of<&::vfprintf> real_vfprintf{"vfprintf"};
constinit slot_of<&::__vprintf_chk> real___vprintf_chk{"__vprintf_chk"};
constinit slot_of<&::__vfprintf_chk> real___vfprintf_chk{"__vfprintf_chk"};
constinit slot_of<&::fwrite_unlocked> real_fwrite_unlocked{"fwrite_unlocked"};
constinit slot_of<&::fputs_unlocked> real_fputs_unlocked{"fputs_unlocked"};
constinit slot_of<&::fputc_unlocked> real_fputc_unlocked{"fputc_unlocked"};
constinit slot_of<&::putc_unlocked> real_putc_unlocked{"putc_unlocked"};
constinit slot_of<&::putchar_unlocked> real_putchar_unlocked{"putchar_unlocked"};
constinit slot_of<&::__overflow> real___overflow{"__overflow"};
constinit slot_of<&::perror> real_perror{"perror"};
constinit slot_of<&::vwarn> real_vwarn{"vwarn"};
constinit slot_of<&::vwarnx> real_vwarnx{"vwarnx"};
constinit slot_of<&::dup> real_dup{"dup"};
constinit slot_of<&::dup2> real_dup2{"dup2"};
constinit slot_of<&::dup3> real_dup3{"dup3"};
constinit slot_of<&::fcntl> real_fcntl{"fcntl"};
constinit slot_of<&::fcntl64> real_fcntl64{"fcntl64"};
constinit slot_of<&::close> real_close{"close"};
constinit slot_of<&::fclose> real_fclose{"fclose"};
constinit slot_of<&::execve> real_execve{"execve"};
constinit slot_of<&::execv> real_execv{"execv"};
constinit slot_of<&::execvp> real_execvp{"execvp"};
constinit slot_of<&::execvpe> real_execvpe{"execvpe"};
#pragma GCC diagnostic pop

// Marker strings, loaded at the first marked call. `pre_string` is stored
// last, so a thread that sees it set sees the sizes too.
constinit std::atomic<const char *> pre_string{nullptr};
std::size_t pre_string_size;
const char *post_string;
std::size_t post_string_size;

constexpr char default_pre_string[] = "\033[31m";
constexpr char default_post_string[] = "\033[0m";

// Nesting of marked calls on this thread; only the outermost writes markers.
// Initial-exec: the library is loaded at start-up, and this keeps TLS access
// a plain load with no call into the dynamic linker.
thread_local int handle_recursive [[gnu::tls_model("initial-exec")]];

template <typename Write>
void marker_pre(Write write) noexcept {
  if (handle_recursive++ > 0)
    return;
  int saved_errno = errno;
  if (pre_string.load(std::memory_order_acquire) == nullptr)
    init_pre_post_string();
  write(pre_string.load(std::memory_order_relaxed), pre_string_size);
  errno = saved_errno;
}

template <typename Write>
void marker_post(Write write) noexcept {
  if (--handle_recursive > 0)
    return;
  int saved_errno = errno;
  write(post_string, post_string_size);
  errno = saved_errno;
}

auto fd_writer(int fd) noexcept {
  return [fd](const char *s, std::size_t n) { real_write.get()(fd, s, n); };
}

auto stream_writer(FILE *stream) noexcept {
  return [stream](const char *s, std::size_t n) { real_fwrite.get()(s, n, 1, stream); };
}

}  // namespace

[[gnu::noinline]] int isatty_noinline(int fd) noexcept {
  int saved_errno = errno;
  int result = isatty(fd);
  errno = saved_errno;
  return result;
}

void init_pre_post_string() noexcept {
  const char *pre = getenv("VANTOREL_PRE");
  pre_string_size = pre != nullptr ? strlen(pre) : sizeof default_pre_string - 1;
  const char *post = getenv("VANTOREL_POST");
  post_string = post != nullptr ? post : default_post_string;
  post_string_size = post != nullptr ? strlen(post) : sizeof default_post_string - 1;
  pre_string.store(pre != nullptr ? pre : default_pre_string, std::memory_order_release);
}

void handle_fd_pre(int fd) noexcept { marker_pre(fd_writer(fd)); }
void handle_fd_post(int fd) noexcept { marker_post(fd_writer(fd)); }
void handle_file_pre(FILE *stream) noexcept { marker_pre(stream_writer(stream)); }
void handle_file_post(FILE *stream) noexcept { marker_post(stream_writer(stream)); }

// Descriptor output.

VANTOREL_EXPORT ssize_t write(int fd, const void *buf, size_t count) {
  return marked_call<real_write>(fd_target{fd}, fd, buf, count);
}

// Stream output: the markers go into the same stream, in order with the text.

VANTOREL_EXPORT size_t fwrite(const void *ptr, size_t size, size_t nmemb, FILE *stream) {
  return marked_call<real_fwrite>(stream_target{stream}, ptr, size, nmemb, stream);
}
VANTOREL_EXPORT int fputs(const char *s, FILE *stream) {
  return marked_call<real_fputs>(stream_target{stream}, s, stream);
}
VANTOREL_EXPORT int fputc(int c, FILE *stream) {
  return marked_call<real_fputc>(stream_target{stream}, c, stream);
}
VANTOREL_EXPORT int putc(int c, FILE *stream) {
  return marked_call<real_putc>(stream_target{stream}, c, stream);
}
VANTOREL_EXPORT int _IO_putc(int c, FILE *stream) {
  return marked_call<real_putc>(stream_target{stream}, c, stream);
}
VANTOREL_EXPORT int vfprintf(FILE *stream, const char *format, va_list ap) {
  return marked_call<real_vfprintf>(stream_target{stream}, stream, format, ap);
}
VANTOREL_EXPORT int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list ap) {
  return marked_call<real___vfprintf_chk>(stream_target{stream}, stream, flag, format, ap);
}
VANTOREL_EXPORT size_t fwrite_unlocked(const void *ptr, size_t size, size_t nmemb, FILE *stream) {
  return marked_call<real_fwrite_unlocked>(stream_target{stream}, ptr, size, nmemb, stream);
}
VANTOREL_EXPORT int fputs_unlocked(const char *s, FILE *stream) {
  return marked_call<real_fputs_unlocked>(stream_target{stream}, s, stream);
}
VANTOREL_EXPORT int fputc_unlocked(int c, FILE *stream) {
  return marked_call<real_fputc_unlocked>(stream_target{stream}, c, stream);
}
VANTOREL_EXPORT int putc_unlocked(int c, FILE *stream) {
  return marked_call<real_putc_unlocked>(stream_target{stream}, c, stream);
}
VANTOREL_EXPORT int __overflow(FILE *f, int ch) {
  return marked_call<real___overflow>(stream_target{f}, f, ch);
}

// Standard output, as `stdout` holds it at the time of the call.

VANTOREL_EXPORT int putchar(int c) {
  return marked_call<real_putchar>(stdout_target{}, c);
}
VANTOREL_EXPORT int puts(const char *s) {
  return marked_call<real_puts>(stdout_target{}, s);
}
VANTOREL_EXPORT int vprintf(const char *format, va_list ap) {
  return marked_call<real_vprintf>(stdout_target{}, format, ap);
}
VANTOREL_EXPORT int __vprintf_chk(int flag, const char *format, va_list ap) {
  return marked_call<real___vprintf_chk>(stdout_target{}, flag, format, ap);
}
VANTOREL_EXPORT int putchar_unlocked(int c) {
  return marked_call<real_putchar_unlocked>(stdout_target{}, c);
}

// Variadic shells: our own v form tests and marks, once per call.

VANTOREL_EXPORT int printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int result = vprintf(format, ap);
  va_end(ap);
  return result;
}
VANTOREL_EXPORT int fprintf(FILE *stream, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int result = vfprintf(stream, format, ap);
  va_end(ap);
  return result;
}
VANTOREL_EXPORT int __printf_chk(int flag, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int result = __vprintf_chk(flag, format, ap);
  va_end(ap);
  return result;
}
VANTOREL_EXPORT int __fprintf_chk(FILE *stream, int flag, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int result = __vfprintf_chk(stream, flag, format, ap);
  va_end(ap);
  return result;
}

// Diagnostic reporters. perror and the warn family write to descriptor 2
// whatever `stderr` is, so they are marked on descriptor 2 itself.

VANTOREL_EXPORT void perror(const char *s) {
  marked_call<real_perror>(fd_target{2}, s);
}
VANTOREL_EXPORT void vwarn(const char *fmt, va_list args) {
  marked_call<real_vwarn>(fd_target{2}, fmt, args);
}
VANTOREL_EXPORT void vwarnx(const char *fmt, va_list args) {
  marked_call<real_vwarnx>(fd_target{2}, fmt, args);
}
VANTOREL_EXPORT void warn(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwarn(fmt, ap);
  va_end(ap);
}
VANTOREL_EXPORT void warnx(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwarnx(fmt, ap);
  va_end(ap);
}
// The post marker is out before exit: vwarn and vwarnx write it on return.
VANTOREL_EXPORT void verr(int eval, const char *fmt, va_list args) {
  vwarn(fmt, args);
  exit(eval);
}
VANTOREL_EXPORT void verrx(int eval, const char *fmt, va_list args) {
  vwarnx(fmt, args);
  exit(eval);
}
VANTOREL_EXPORT void err(int eval, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  verr(eval, fmt, ap);
}
VANTOREL_EXPORT void errx(int eval, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  verrx(eval, fmt, ap);
}

namespace {

// Last file and line that error_at_line printed, for error_one_per_line.
// The caller's pointer is kept and compared, not the text.
const char *last_filename;
unsigned int last_linenum;

// error() and error_at_line() composed here, piece by piece through our own
// stream interposers, so that each piece is marked like any other output.
void error_vararg(int status, int errnum, const char *filename, unsigned int linenum,
                  const char *format, va_list ap) noexcept {
  bool has_position = filename != nullptr && linenum != 0;
  bool repeated = error_one_per_line != 0 && has_position && filename == last_filename &&
                  linenum == last_linenum;
  if (!repeated) {
    last_filename = filename;
    last_linenum = linenum;
    ++error_message_count;
    fflush(stdout);
    if (error_print_progname != nullptr)
      error_print_progname();
    else
      fprintf(stderr, "%s:", program_invocation_name);
    if (has_position) {
      fprintf(stderr, "%s:%u:", filename, linenum);
      if (error_print_progname != nullptr)
        fputc(' ', stderr);
    }
    if (error_print_progname == nullptr)
      fputc(' ', stderr);
    vfprintf(stderr, format, ap);
    if (errnum != 0)
      fprintf(stderr, ": %s", strerror(errnum));
    fputc('\n', stderr);
  }
  if (status != 0)
    exit(status);
}

}  // namespace

VANTOREL_EXPORT_DEFAULT void error(int status, int errnum, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  error_vararg(status, errnum, nullptr, 0, format, ap);
  va_end(ap);
}
VANTOREL_EXPORT_DEFAULT void error_at_line(int status, int errnum, const char *filename,
                                           unsigned int linenum, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  error_vararg(status, errnum, filename, linenum, format, ap);
  va_end(ap);
}

// Descriptor lifecycle: a duplicate takes the tracked state of its original,
// a closed descriptor is untracked so that its number, handed out again, is
// not marked.

namespace {

void dup_fd(int oldfd, int newfd) noexcept {
  ensure_initialized();
  if (tracked_fds_find(oldfd)) {
    if (!tracked_fds_find(newfd))
      tracked_fds_add(newfd);
  } else {
    tracked_fds_remove(newfd);
  }
}

void close_fd(int fd) noexcept {
  ensure_initialized();
  tracked_fds_remove(fd);
}

// The result of a duplicating call; only a success changes the set.
int duplicated(int oldfd, int result) noexcept {
  if (result >= 0)
    dup_fd(oldfd, result);
  return result;
}

// fcntl's third argument goes on as one pointer-sized value, so integer and
// pointer arguments alike arrive unchanged. Only F_DUPFD changes the set.
template <auto &slot>
int forward_fcntl(int fd, int cmd, va_list ap) noexcept {
  auto next = slot.get();
  void *arg = va_arg(ap, void *);
  int result = next(fd, cmd, arg);
  return cmd == F_DUPFD ? duplicated(fd, result) : result;
}

}  // namespace

VANTOREL_EXPORT int dup(int oldfd) noexcept {
  return duplicated(oldfd, real_dup.get()(oldfd));
}
VANTOREL_EXPORT int dup2(int oldfd, int newfd) noexcept {
  return duplicated(oldfd, real_dup2.get()(oldfd, newfd));
}
VANTOREL_EXPORT int dup3(int oldfd, int newfd, int flags) noexcept {
  return duplicated(oldfd, real_dup3.get()(oldfd, newfd, flags));
}
VANTOREL_EXPORT int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  int result = forward_fcntl<real_fcntl>(fd, cmd, ap);
  va_end(ap);
  return result;
}
// Programs built with large-file support (-D_FILE_OFFSET_BITS=64) call
// fcntl64 instead of fcntl; without it their F_DUPFD copies would escape.
VANTOREL_EXPORT int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  int result = forward_fcntl<real_fcntl64>(fd, cmd, ap);
  va_end(ap);
  return result;
}
// Untracked before the close, whatever the close then returns.
VANTOREL_EXPORT int close(int fd) {
  auto next = real_close.get();
  if (fd >= 0)
    close_fd(fd);
  return next(fd);
}
VANTOREL_EXPORT int fclose(FILE *fp) {
  auto next = real_fclose.get();
  if (fp != nullptr) {
    int saved_errno = errno;  // a stream without a descriptor leaves no trace
    int fd = fileno(fp);
    errno = saved_errno;
    if (fd >= 0)
      close_fd(fd);
  }
  return next(fp);
}

// Exec family: the new program receives the tracked set in
// VANTOREL_PRIVATE_FDS, and VANTOREL_FDS only when it was not the source.

namespace {

constexpr char private_prefix[] = "VANTOREL_PRIVATE_FDS=";
constexpr char user_prefix[] = "VANTOREL_FDS=";

template <std::size_t N>
bool starts_with(const char *entry, const char (&prefix)[N]) noexcept {
  return strncmp(entry, prefix, N - 1) == 0;
}

// Runs `exec` with a copy of `env` (null read as empty) in which every
// private entry is replaced by the current set, or one is appended last, and
// VANTOREL_FDS is dropped when it was the source. Everything lives on this
// frame's stack; `env` and the process environment are only read.
template <typename Exec>
int with_private_environment(char *const *env, Exec exec) noexcept {
  std::size_t count = 0;
  if (env != nullptr)
    while (env[count] != nullptr)
      ++count;
  auto **env_copy = static_cast<char **>(alloca((count + 2) * sizeof(char *)));
  std::size_t size = update_environment_buffer_size();
  auto *fds_env = static_cast<char *>(alloca(sizeof private_prefix - 1 + size));
  memcpy(fds_env, private_prefix, sizeof private_prefix);
  update_environment_buffer(fds_env + sizeof private_prefix - 1, size);

  bool found = false;
  char **x_copy = env_copy;
  for (std::size_t i = 0; i < count; ++i) {
    if (used_fds_set_by_user && starts_with(env[i], user_prefix))
      continue;
    if (starts_with(env[i], private_prefix)) {
      *x_copy++ = fds_env;
      found = true;
    } else {
      *x_copy++ = env[i];
    }
  }
  if (!found)
    *x_copy++ = fds_env;
  *x_copy = nullptr;
  return exec(env_copy);
}

// Collects `arg` and the arguments after it up to the null pointer into a
// vector on this frame's stack, then runs `exec` with it and the rest of
// `ap` (for execle, the environment). A null `arg` gives an empty vector.
template <typename Exec>
int with_argument_vector(const char *arg, va_list ap, Exec exec) noexcept {
  std::size_t count = 0;
  if (arg != nullptr) {
    va_list counting;
    va_copy(counting, ap);
    for (count = 1; va_arg(counting, char *) != nullptr;)
      ++count;
    va_end(counting);
  }
  auto **args = static_cast<char **>(alloca((count + 1) * sizeof(char *)));
  if (count > 0) {
    args[0] = const_cast<char *>(arg);
    for (std::size_t i = 1; i < count; ++i)
      args[i] = va_arg(ap, char *);
    va_arg(ap, char *);  // the terminating null
  }
  args[count] = nullptr;
  return exec(args, ap);
}

}  // namespace

VANTOREL_EXPORT int execve(const char *filename, char *const argv[], char *const envp[]) noexcept {
  auto next = real_execve.get();
  ensure_initialized();
  return with_private_environment(envp, [&](char **env) { return next(filename, argv, env); });
}
VANTOREL_EXPORT int execv(const char *path, char *const argv[]) noexcept {
  auto next = real_execv.get();
  update_environment();
  return next(path, argv);
}
VANTOREL_EXPORT int execvp(const char *file, char *const argv[]) noexcept {
  auto next = real_execvp.get();
  update_environment();
  return next(file, argv);
}
VANTOREL_EXPORT_DEFAULT int execl(const char *path, const char *arg, ...) noexcept {
  va_list ap;
  va_start(ap, arg);
  int result = with_argument_vector(arg, ap, [&](char **args, va_list) { return execv(path, args); });
  va_end(ap);
  return result;
}
VANTOREL_EXPORT_DEFAULT int execlp(const char *file, const char *arg, ...) noexcept {
  va_list ap;
  va_start(ap, arg);
  int result = with_argument_vector(arg, ap, [&](char **args, va_list) { return execvp(file, args); });
  va_end(ap);
  return result;
}
VANTOREL_EXPORT_DEFAULT int execle(const char *path, const char *arg, ...) noexcept {
  va_list ap;
  va_start(ap, arg);
  int result = with_argument_vector(arg, ap, [&](char **args, va_list rest) {
    return execve(path, args, va_arg(rest, char *const *));
  });
  va_end(ap);
  return result;
}
// The new program gets `envp` with the private entry, built on the stack like
// execve's and handed to the next execvpe. The search along PATH stays the C
// library's, which reads the caller's PATH; neither the caller's `envp` nor
// the process environment is ever written, so a failed call leaves both as
// they were.
VANTOREL_EXPORT_DEFAULT int execvpe(const char *file, char *const argv[], char *const envp[]) noexcept {
  auto next = real_execvpe.get();
  if (initialized.load(std::memory_order_acquire) == 0)
    return next(file, argv, envp);
  return with_private_environment(envp, [&](char **env) { return next(file, argv, env); });
}
// The child gets its own copy of the address space, so what the exec
// interposers change in it stays there.
VANTOREL_EXPORT_DEFAULT pid_t vfork() noexcept {
  return fork();
}
