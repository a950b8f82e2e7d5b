// The interposers. Each one is a short instance of a shape from
// vantorel.hpp; this file also holds the marker strings and writers.

// Under optimisation glibc's <stdio.h> defines putchar, fputc_unlocked,
// putc_unlocked and putchar_unlocked in line; this library must define them
// as plain exported functions instead.
#include <features.h>
#undef __USE_EXTERN_INLINES

#include "glibc_entries.hpp"
#include "vantorel.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <err.h>
#include <error.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wchar.h>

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
constinit slot_of<&::close_range> real_close_range{"close_range"};
constinit slot_of<&::closefrom> real_closefrom{"closefrom"};
constinit slot_of<&::fclose> real_fclose{"fclose"};
constinit slot_of<&::execve> real_execve{"execve"};
constinit slot_of<&::execv> real_execv{"execv"};
constinit slot_of<&::execvp> real_execvp{"execvp"};
constinit slot_of<&::execvpe> real_execvpe{"execvpe"};
#pragma GCC diagnostic pop

// Marker strings, loaded once, at the first marked call.
const char *pre_string;
std::size_t pre_string_size;
const char *post_string;
std::size_t post_string_size;
constinit once_state markers_loaded{0};

constexpr char default_pre_string[] = "\033[31m";
constexpr char default_post_string[] = "\033[0m";

// Nesting of marked calls on this thread; only the outermost writes markers.
// Initial-exec: the library is loaded at start-up, and this keeps TLS access
// a plain load with no call into the dynamic linker.
thread_local int handle_recursive [[gnu::tls_model("initial-exec")]];

template <typename Write>
[[gnu::always_inline]] inline void marker_pre(Write write) noexcept {
  if (handle_recursive++ > 0)
    return;
  run_once(markers_loaded, init_pre_post_string);
  write(pre_string, pre_string_size);
}

template <typename Write>
[[gnu::always_inline]] inline void marker_post(Write write) noexcept {
  if (--handle_recursive > 0)
    return;
  write(post_string, post_string_size);
}

auto fd_writer(int fd) noexcept {
  return [fd](const char *s, std::size_t n) { real_write.get()(fd, s, n); };
}

auto stream_writer(FILE *stream) noexcept {
  return [stream](const char *s, std::size_t n) { real_fwrite.get()(s, n, 1, stream); };
}

// glibc's flag of an unbuffered stream (stderr, setvbuf _IONBF); the public
// headers do not name it.
constexpr int unbuffered_stream_flag = 0x0002;

// The post marker into a stream. When the marked call's text has already
// left the buffer (a line-buffered terminal at its newline, or text larger
// than the buffer), the marker follows it out at once instead of waiting in
// the buffer, where it would leave the terminal coloured until the next
// flush, or for good after _exit or a kill.
auto stream_post_writer(FILE *stream) noexcept {
  return [stream](const char *s, std::size_t n) {
    bool drained = stream->_IO_write_ptr == stream->_IO_write_base &&
                   (stream->_flags & unbuffered_stream_flag) == 0;
    stream_writer(stream)(s, n);
    if (drained)
      fflush(stream);
  };
}

}  // namespace

[[gnu::noinline]] int isatty_noinline(int fd) noexcept {
  int saved_errno = errno;
  int result = isatty(fd);
  errno = saved_errno;
  return result;
}

void init_pre_post_string() noexcept {
  auto load = [](const char *name, const char *fallback, const char *&string, std::size_t &size) {
    const char *value = environment_value(environ, name);
    string = value != nullptr ? value : fallback;
    size = 0;
    while (string[size] != '\0')
      ++size;
  };
  load("VANTOREL_PRE", default_pre_string, pre_string, pre_string_size);
  load("VANTOREL_POST", default_post_string, post_string, post_string_size);
}

[[gnu::always_inline]] inline void handle_fd_pre(int fd) noexcept { marker_pre(fd_writer(fd)); }
[[gnu::always_inline]] inline void handle_fd_post(int fd) noexcept { marker_post(fd_writer(fd)); }
[[gnu::always_inline]] inline void handle_file_pre(FILE *stream) noexcept {
  marker_pre(stream_writer(stream));
}
[[gnu::always_inline]] inline void handle_file_post(FILE *stream) noexcept {
  marker_post(stream_post_writer(stream));
}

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

// Memory for one call's vectors and text: a fixed buffer on the stack serves
// the common case, so that stack use stays small whatever the caller's data;
// what does not fit comes from mmap (safe in a forked child and in a signal
// handler, unlike malloc) and goes when the object does.
template <typename T, std::size_t N>
class call_buffer {
 public:
  call_buffer() = default;
  call_buffer(const call_buffer &) = delete;
  call_buffer &operator=(const call_buffer &) = delete;
  ~call_buffer() {
    if (mapped_ != 0) {
      int saved_errno = errno;
      munmap(data_, mapped_);
      errno = saved_errno;
    }
  }

  // Room for `n` elements, or null with errno ENOMEM.
  T *get(std::size_t n) noexcept {
    if (n <= N)
      return local_;
    if (n > SIZE_MAX / sizeof(T)) {
      errno = ENOMEM;
      return nullptr;
    }
    void *memory = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
      return nullptr;
    data_ = memory;
    mapped_ = n * sizeof(T);
    return static_cast<T *>(memory);
  }

 private:
  T local_[N];
  void *data_ = nullptr;
  std::size_t mapped_ = 0;
};

// The C library's error-reporting globals, looked up when error() is first
// used rather than bound in every process at load time. The program's own
// copies, where it has them, are the ones found.
struct {
  unsigned int *message_count;
  int *one_per_line;
  void (**print_progname)();
  char **invocation_name;
  FILE **stream;
} error_globals;
constinit once_state error_globals_loaded{0};

void load_error_globals() noexcept {
  error_globals.message_count = static_cast<unsigned int *>(dlsym_data("error_message_count"));
  error_globals.one_per_line = static_cast<int *>(dlsym_data("error_one_per_line"));
  error_globals.print_progname = reinterpret_cast<void (**)()>(dlsym_data("error_print_progname"));
  error_globals.invocation_name = static_cast<char **>(dlsym_data("program_invocation_name"));
  error_globals.stream = static_cast<FILE **>(dlsym_data("stderr"));
}

// Last file and line that error_at_line printed, for error_one_per_line.
// The caller's pointer is kept and compared, not the text.
const char *last_filename;
unsigned int last_linenum;

// The message on a wide-oriented stderr, where byte output is refused: the
// same pieces through the wide functions, as the C library's error() does.
// Wide output is never marked.
void error_pieces_wide(FILE *stream, int errnum, const char *filename, unsigned int linenum,
                       bool has_position, const char *format, va_list ap) noexcept {
  void (*print_progname)() = *error_globals.print_progname;
  if (print_progname != nullptr)
    print_progname();
  else
    fwprintf(stream, L"%s:", *error_globals.invocation_name);
  if (has_position) {
    fwprintf(stream, L"%s:%u:", filename, linenum);
    if (print_progname != nullptr)
      fputwc(L' ', stream);
  }
  if (print_progname == nullptr)
    fputwc(L' ', stream);
  mbstate_t state{};
  const char *source = format;
  std::size_t length = mbsrtowcs(nullptr, &source, 0, &state);
  call_buffer<wchar_t, 256> wide_format;
  wchar_t *wide = length != static_cast<std::size_t>(-1) ? wide_format.get(length + 1) : nullptr;
  if (wide != nullptr) {
    source = format;
    state = mbstate_t{};
    mbsrtowcs(wide, &source, length + 1, &state);
    vfwprintf(stream, wide, ap);
  }
  if (errnum != 0)
    fwprintf(stream, L": %s", strerror(errnum));
  fputwc(L'\n', stream);
}

// error() and error_at_line() composed here, piece by piece through our own
// stream interposers, so that each piece is marked like any other output.
// stderr is flushed at the end, as the C library does, so that the message
// is out even when stderr is buffered and the program then calls _exit.
void error_vararg(int status, int errnum, const char *filename, unsigned int linenum,
                  const char *format, va_list ap) noexcept {
  run_once(error_globals_loaded, load_error_globals);
  bool has_position = filename != nullptr && linenum != 0;
  bool repeated = *error_globals.one_per_line != 0 && has_position && filename == last_filename &&
                  linenum == last_linenum;
  if (!repeated) {
    last_filename = filename;
    last_linenum = linenum;
    ++*error_globals.message_count;
    fflush(stdout);
    FILE *stream = *error_globals.stream;
    void (*print_progname)() = *error_globals.print_progname;
    if (fwide(stream, 0) > 0) {
      error_pieces_wide(stream, errnum, filename, linenum, has_position, format, ap);
    } else {
      if (print_progname != nullptr)
        print_progname();
      else
        fprintf(stream, "%s:", *error_globals.invocation_name);
      if (has_position) {
        fprintf(stream, "%s:%u:", filename, linenum);
        if (print_progname != nullptr)
          fputc(' ', stream);
      }
      if (print_progname == nullptr)
        fputc(' ', stream);
      vfprintf(stream, format, ap);
      if (errnum != 0)
        fprintf(stream, ": %s", strerror(errnum));
      fputc('\n', stream);
    }
    fflush(stream);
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
// pointer arguments alike arrive unchanged. Only F_DUPFD changes the set;
// every other command is a tail call.
template <auto &slot>
[[gnu::always_inline]] inline int forward_fcntl(int fd, int cmd, void *arg) noexcept {
  auto next = slot.get();
  if (cmd != F_DUPFD)
    return next(fd, cmd, arg);
  return duplicated(fd, next(fd, cmd, arg));
}

[[gnu::noinline]] int close_slow(int fd) noexcept {
  auto next = real_close.get();
  if (fd >= 0)
    close_fd(fd);
  return next(fd);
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
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return forward_fcntl<real_fcntl>(fd, cmd, arg);
}
// Programs built with large-file support (-D_FILE_OFFSET_BITS=64) call
// fcntl64 instead of fcntl; without it their F_DUPFD copies would escape.
VANTOREL_EXPORT int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return forward_fcntl<real_fcntl64>(fd, cmd, arg);
}
// Untracked before the close, whatever the close then returns. Closing an
// untracked descriptor of the table, the common case, writes nothing.
VANTOREL_EXPORT int close(int fd) {
  auto next = real_close.load();
  if (next != nullptr && static_cast<unsigned>(fd) < tracked_fds_table_size && has_run(initialized)) {
    tracked_fds_table_remove(fd);
    return next(fd);
  }
  return close_slow(fd);
}
VANTOREL_EXPORT int fclose(FILE *fp) {
  auto next = real_fclose.get();
  if (fp != nullptr) {
    int fd = stream_descriptor(fp);
    if (fd >= 0)
      close_fd(fd);
  }
  return next(fp);
}
// Programs and libraries close whole ranges at once (before an exec, in
// daemons); without these, the numbers would stay tracked and a file opened
// on one later would be marked. CLOSE_RANGE_CLOEXEC closes nothing (the exec
// then leaves those descriptors out), and flags the kernel refuses close
// nothing either.
VANTOREL_EXPORT int close_range(unsigned int first, unsigned int last, int flags) noexcept {
  auto next = real_close_range.get();
  if (first <= last && (flags & ~CLOSE_RANGE_UNSHARE) == 0) {
    ensure_initialized();
    tracked_fds_remove_range(first, last);
  }
  return next(first, last, flags);
}
VANTOREL_EXPORT void closefrom(int lowfd) noexcept {
  auto next = real_closefrom.get();
  ensure_initialized();
  tracked_fds_remove_range(lowfd > 0 ? static_cast<unsigned int>(lowfd) : 0, INT_MAX);
  next(lowfd);
}

// Exec family: the new program receives the tracked set in
// VANTOREL_PRIVATE_FDS, and VANTOREL_FDS only when it was not the source.
//
// Every exec interposer is async-signal-safe, as POSIX requires of exec: a
// child forked by a threaded program may call only such functions, since a
// lock held by another thread at the fork stays held forever in the child.
// So no setenv, no malloc, nothing that locks: the new environment is built
// as a vector handed to the next execve or execvpe, in a fixed stack buffer,
// or in mmap'd memory when it does not fit. The process environment is never
// changed, also not by a failed call.

namespace {

constexpr char private_prefix[] = "VANTOREL_PRIVATE_FDS=";

// A descriptor that this exec closes must not be handed on as tracked: the
// new program would mark whatever it opens on that number next. One that is
// not open at all is handed on, as the set holds it.
int survives_exec(int fd) noexcept {
  int flags = real_fcntl.get()(fd, F_GETFD);
  return flags < 0 || (flags & FD_CLOEXEC) == 0;
}

// Runs `exec` with a copy of `env` (null read as empty) in which every
// private entry is replaced by the current set, or one is appended last, and
// VANTOREL_FDS is dropped when it was the source. `env` and the process
// environment are only read. Fails with ENOMEM when the memory for a large
// environment cannot be had.
template <typename Exec>
int with_private_environment(char *const *env, Exec exec) noexcept {
  int saved_errno = errno;
  std::size_t count = 0;
  if (env != nullptr)
    while (env[count] != nullptr)
      ++count;
  call_buffer<char *, 256> vector;
  call_buffer<char, 1024> entry;
  std::size_t size = update_environment_buffer_size();
  char **env_copy = vector.get(count + 2);
  char *fds_env = entry.get(sizeof private_prefix - 1 + size);
  if (env_copy == nullptr || fds_env == nullptr)
    return -1;
  for (std::size_t i = 0; i < sizeof private_prefix; ++i)
    fds_env[i] = private_prefix[i];
  update_environment_buffer(fds_env + sizeof private_prefix - 1, size, survives_exec);
  private_environment(env, count, fds_env, used_fds_set_by_user != 0, env_copy);
  errno = saved_errno;
  return exec(env_copy);
}

// Collects `arg` and the arguments after it up to the null pointer into a
// vector, then runs `exec` with it and the rest of `ap` (for execle, the
// environment). A null `arg` gives an empty vector.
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
  call_buffer<char *, 64> vector;
  char **args = vector.get(count + 1);
  if (args == nullptr)
    return -1;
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
// Before the start-up has run, the environment already holds what the new
// program's start-up would read, and goes on untouched.
VANTOREL_EXPORT int execv(const char *path, char *const argv[]) noexcept {
  if (!has_run(initialized))
    return real_execv.get()(path, argv);
  auto next = real_execve.get();
  return with_private_environment(environ, [&](char **env) { return next(path, argv, env); });
}
// The search along PATH stays the C library's, which reads the caller's PATH.
VANTOREL_EXPORT int execvp(const char *file, char *const argv[]) noexcept {
  if (!has_run(initialized))
    return real_execvp.get()(file, argv);
  auto next = real_execvpe.get();
  return with_private_environment(environ, [&](char **env) { return next(file, argv, env); });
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
// The new program gets `envp` with the private entry, handed to the next
// execvpe; neither the caller's `envp` nor the process environment is
// written.
VANTOREL_EXPORT_DEFAULT int execvpe(const char *file, char *const argv[], char *const envp[]) noexcept {
  auto next = real_execvpe.get();
  if (!has_run(initialized))
    return next(file, argv, envp);
  return with_private_environment(envp, [&](char **env) { return next(file, argv, env); });
}
// The child gets its own copy of the address space, so what the exec
// interposers change in it stays there.
VANTOREL_EXPORT_DEFAULT pid_t vfork() noexcept {
  return fork();
}
