// The exec family.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "child_changes.hpp"
#include "configuration.hpp"
#include "environment.hpp"
#include "exec_memory.hpp"
#include "export.hpp"
#include "fds_text.hpp"
#include "library_copies.hpp"
#include "slots.hpp"
#include "supervised_exec.hpp"
#include "tracked_set.hpp"

// Exec family: the new program receives the tracked set in
// VANTOREL_PRIVATE_FDS, and the VANTOREL_FDS this program read only when it
// was not the source.
//
// These interposers are written to be async-signal-safe and to run in a
// forked or a vforked child: a child forked by a threaded program may call
// only such functions, since a lock held by another thread at the fork stays
// held in the child. So no setenv, no malloc, nothing that locks: the new
// environment is a vector handed to the next execve, execvpe, fexecve or
// execveat, built in exec_memory. One condition: the slots they forward
// through are filled by the start-up; in a child of a program that never
// ran it, the first exec looks its next definition up with dlsym, which
// takes the dynamic linker's lock.
//
// A vforked child shares its parent's memory until the exec, so nothing here
// writes what the parent reads afterwards: before the start-up has run, the
// set for the new program is worked out from the environment into this
// call's memory and nothing is published; after it, the set is only read.
// The process environment is never changed, also not by a failed call.

namespace {

constexpr vantorel::entry_prefix private_prefix(vantorel::private_fds_variable);
constexpr std::size_t prefix_length = private_prefix.length;

// The next definition, looked up without filling the slot when the start-up
// has not filled it (in a vforked child the slot is the parent's).
template <typename Slot>
auto next_of(Slot &slot) noexcept {
  auto fn = slot.load();
  return fn != nullptr ? fn : slot.find();
}

// fcntl(fd, F_GETFD) as a bare system call: it cannot fail but with EBADF,
// needs no lookup in a child of a program that never ran the start-up, and
// costs no symbol binding (deep on the stack) in a signal handler.
int fd_flags(int fd) noexcept {
#if defined(__x86_64__)
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(static_cast<long>(SYS_fcntl)), "D"(static_cast<long>(fd)), "S"(static_cast<long>(F_GETFD))
               : "rcx", "r11", "memory");
  return static_cast<int>(result);
#else
  const int saved_errno = errno;
  const int result = static_cast<int>(syscall(SYS_fcntl, fd, F_GETFD));
  errno = saved_errno;
  return result;
#endif
}

// A descriptor that this exec closes must not be handed on as tracked: the
// new program would mark whatever it opens on that number next. One that is
// not open at all is handed on, as the set holds it.
int survives_exec(int fd) noexcept {
  int flags = fd_flags(fd);
  return flags < 0 || (flags & FD_CLOEXEC) == 0;
}

// Before the start-up: what it would keep (an open descriptor) and hand on.
int open_and_survives_exec(int fd) noexcept {
  int flags = fd_flags(fd);
  return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

std::size_t length_of(const char *text) noexcept {
  std::size_t length = 0;
  while (text[length] != '\0')
    ++length;
  return length;
}

// What the new environment carries: where the private entry's value comes
// from and the room it needs, and the VANTOREL_FDS value to drop. It waits
// in the frame above the vectors' one, so it is kept small.
struct handed_on {
  enum class source : unsigned char {
    as_given,  // nothing: the caller's environment goes on unchanged
    verbatim,  // `text`, handed on as it is
    set,       // the tracked set's view `set`, after the start-up
    child,     // `set` with a vforked child's changes
    list,      // `set` read from the list `text`, as the start-up would
  };
  // The last two get their list part once the call's memory is had,
  // `set.count` being the room it needs.
  fds_view set;
  const char *text = "";
  text_digest drop;
  std::size_t text_bytes = 1;
  source from = source::verbatim;

  // Entries of the list part to be filled in, and the scratch that needs.
  std::size_t list_room() const noexcept { return from == source::list || from == source::child ? set.count : 0; }
  std::size_t scratch_bytes() const noexcept {
    return from == source::list ? fds_repeats_scratch_bytes(set.count) : 0;
  }
};

// Out of line and called before the vectors' frame is set up: before the
// start-up it reads /proc, and the first calls of those functions bind
// their symbols, deep on the stack. Keeps errno.
[[gnu::noinline]] handed_on what_to_hand_on() noexcept {
  const int saved_errno = errno;
  handed_on h;
  // Behind another copy of the library, which has put the private entry in
  // place: the environment goes on as it came.
  if (has_run(initialized) ? later_copy != 0 : earlier_copy_loaded()) {
    h.from = handed_on::source::as_given;
  } else if (has_run(initialized)) {
    if (passes_through) {
      h.text = received_private_fds != nullptr ? received_private_fds : "";
      h.text_bytes = length_of(h.text) + 1;
    } else {
      if (used_fds_set_by_user)
        h.drop = user_fds_text;
      const bool child = child_changes_present();
      h.from = child ? handed_on::source::child : handed_on::source::set;
      h.set = child ? child_changes_view() : tracked_fds_view();
      h.text_bytes = fds_text_size(h.set);
    }
  } else {
    const configuration_source source = read_configuration_source(environ);
    if (role_of_program(source) == program_role::ignored) {
      h.text = source.inherited != nullptr ? source.inherited : "";
      h.text_bytes = length_of(h.text) + 1;
    } else if (source.user != nullptr || source.inherited != nullptr) {
      h.drop = digest_of(source.user);
      h.from = handed_on::source::list;
      h.text = source.user != nullptr ? source.user : source.inherited;
      h.set = fds_view_of_text(h.text);
      h.text_bytes = fds_text_size(h.set);
    }
  }
  errno = saved_errno;
  return h;
}

// Runs `exec(env, args)` with a copy of `env` (null read as empty) in which
// every private entry is replaced by the text `h` says, or one is appended
// last, and the VANTOREL_FDS this program read is dropped when it was the
// source. `args` is room for `arg_slots` pointers, for the list forms to
// gather their arguments in. `env` and the process environment are only
// read. Fails with ENOMEM when the memory for a large environment cannot be
// had.
template <typename Exec>
[[gnu::noinline]] int with_private_environment(char *const *env, handed_on &h, std::size_t arg_slots,
                                               const exec_target &target, Exec exec) noexcept {
  int saved_errno = errno;
  std::size_t count = 0;
  if (env != nullptr)
    while (env[count] != nullptr)
      ++count;
  // The vectors (room for the supervised entry too), the list part of the
  // set and its scratch, the entry, then in a session the supervised entry.
  const std::size_t pointers = count + 3 + arg_slots;
  const std::size_t list_at = pointers * sizeof(char *);
  const std::size_t scratch_at = (list_at + h.list_room() * sizeof(int) + 15) / 16 * 16;
  const std::size_t entry_at = (scratch_at + h.scratch_bytes() + 15) / 16 * 16;
  session_view view;
  const bool supervision = h.from != handed_on::source::as_given && supervision_wanted(env, view);
  const std::size_t supervised_at = entry_at + prefix_length + h.text_bytes;
  exec_memory memory;
  char *base = static_cast<char *>(
      memory.get(supervised_at + (supervision ? supervised_entry_bytes(h.text_bytes) : 0)));
  if (base == nullptr)
    return -1;
  char **env_copy = reinterpret_cast<char **>(base);
  char **args = env_copy + count + 3;
  char *fds_env = base + entry_at;
  for (std::size_t i = 0; i < sizeof private_prefix.text; ++i)
    fds_env[i] = private_prefix.text[i];
  char *text = fds_env + prefix_length;
  int *room = reinterpret_cast<int *>(base + list_at);
  if (h.from == handed_on::source::as_given) {
    for (std::size_t i = 0; i < count; ++i)
      env_copy[i] = env[i];
    env_copy[count] = nullptr;
    errno = saved_errno;
    return exec(env_copy, args);
  }
  switch (h.from) {
    case handed_on::source::as_given:  // written above
      break;
    case handed_on::source::verbatim:
      for (std::size_t i = 0; i < h.text_bytes; ++i)
        text[i] = h.text[i];
      break;
    case handed_on::source::list:
      fds_view_fill_list(h.set, h.text, room, base + scratch_at);
      write_fds_text(h.set, text, h.text_bytes, open_and_survives_exec);
      break;
    case handed_on::source::child:
      child_changes_fill_list(h.set, room);
      [[fallthrough]];
    case handed_on::source::set:
      write_fds_text(h.set, text, h.text_bytes, survives_exec);
      break;
  }
  private_environment(env, count, fds_env, h.drop, env_copy);
  errno = saved_errno;
  if (!supervision)
    return exec(env_copy, args);
  const int connection = supervise_before_exec(env_copy, view, text, target, base + supervised_at);
  const int result = exec(env_copy, args);
  supervised_exec_failed(connection);
  return result;
}

// The number of arguments from `arg` to the null pointer that ends them (0
// for a null `arg`).
std::size_t count_arguments(const char *arg, va_list ap) noexcept {
  if (arg == nullptr)
    return 0;
  va_list counting;
  va_copy(counting, ap);
  std::size_t count = 1;
  while (va_arg(counting, char *) != nullptr)
    ++count;
  va_end(counting);
  return count;
}

// Gathers `count` arguments, `arg` first, then the null pointer, into
// `args`, leaving `ap` after that null pointer (for execle, the
// environment).
void gather_arguments(const char *arg, std::size_t count, va_list ap, char **args) noexcept {
  if (count > 0) {
    args[0] = const_cast<char *>(arg);
    for (std::size_t i = 1; i < count; ++i)
      args[i] = va_arg(ap, char *);
    va_arg(ap, char *);  // the terminating null
  }
  args[count] = nullptr;
}

// The set to hand on, then the new environment: out of line, so that the
// callers' lookups of their next definitions (dlsym binds a symbol of its
// own on first use, deep on the stack) happen in frames that hold nothing
// more.
template <typename Exec>
[[gnu::noinline]] int exec_with(char *const *env, std::size_t arg_slots, const exec_target &target,
                                Exec exec) noexcept {
  handed_on h = what_to_hand_on();
  return with_private_environment(env, h, arg_slots, target, exec);
}

// The list forms' work, with the next definition (an execve or an execvpe)
// that their own frames looked up. execle's environment follows the null
// pointer that ends the arguments.
template <typename Next>
[[gnu::noinline]] int exec_list(const char *file, const char *arg, va_list ap, bool environment, bool search,
                                Next next) noexcept {
  const std::size_t count = count_arguments(arg, ap);
  char *const *env = environ;
  if (environment) {
    va_list rest;
    va_copy(rest, ap);
    for (std::size_t i = 1; i < count; ++i)
      va_arg(rest, char *);
    if (count > 0)
      va_arg(rest, char *);
    env = va_arg(rest, char *const *);
    va_end(rest);
  }
  const exec_target target{search ? exec_target::kind::search : exec_target::kind::path, file};
  return exec_with(env, count + 1, target, [&](char **new_env, char **args) {
    gather_arguments(arg, count, ap, args);
    return next(file, args, new_env);
  });
}

}  // namespace

VANTOREL_EXPORT int execve(const char *filename, char *const argv[], char *const envp[]) noexcept {
  auto next = next_of(real_execve);
  return exec_with(envp, 0, {exec_target::kind::path, filename},
                   [&](char **env, char **) { return next(filename, argv, env); });
}
VANTOREL_EXPORT int execv(const char *path, char *const argv[]) noexcept {
  auto next = next_of(real_execve);
  return exec_with(environ, 0, {exec_target::kind::path, path},
                   [&](char **env, char **) { return next(path, argv, env); });
}
// The search along PATH stays the C library's, which reads the caller's PATH.
VANTOREL_EXPORT int execvp(const char *file, char *const argv[]) noexcept {
  auto next = next_of(real_execvpe);
  return exec_with(environ, 0, {exec_target::kind::search, file},
                   [&](char **env, char **) { return next(file, argv, env); });
}
// The new program gets `envp` with the private entry, handed to the next
// execvpe; neither the caller's `envp` nor the process environment is
// written.
VANTOREL_EXPORT int execvpe(const char *file, char *const argv[], char *const envp[]) noexcept {
  auto next = next_of(real_execvpe);
  return exec_with(envp, 0, {exec_target::kind::search, file},
                   [&](char **env, char **) { return next(file, argv, env); });
}
VANTOREL_EXPORT int fexecve(int fd, char *const argv[], char *const envp[]) noexcept {
  auto next = next_of(real_fexecve);
  return exec_with(envp, 0, {exec_target::kind::fd, nullptr, fd},
                   [&](char **env, char **) { return next(fd, argv, env); });
}
VANTOREL_EXPORT int execveat(int dirfd, const char *path, char *const argv[], char *const envp[],
                             int flags) noexcept {
  auto next = next_of(real_execveat);
  return exec_with(envp, 0, {exec_target::kind::at, path, dirfd, flags},
                   [&](char **env, char **) { return next(dirfd, path, argv, env, flags); });
}
// The list forms gather their arguments into the same memory as the new
// environment, one exec_memory for the whole call. Their own frames hold
// the lookup and the register save area of a variadic function, without
// the vector registers (their arguments are all pointers); the work
// happens in exec_list.
#if defined(__GNUC__) && !defined(__clang__)
#define VANTOREL_POINTER_ARGUMENTS [[gnu::target("general-regs-only")]]
#else
#define VANTOREL_POINTER_ARGUMENTS
#endif
VANTOREL_EXPORT VANTOREL_POINTER_ARGUMENTS int execl(const char *path, const char *arg,
                                                     ...) noexcept {
  auto next = next_of(real_execve);
  va_list ap;
  va_start(ap, arg);
  int result = exec_list(path, arg, ap, false, false, next);
  va_end(ap);
  return result;
}
VANTOREL_EXPORT VANTOREL_POINTER_ARGUMENTS int execlp(const char *file, const char *arg,
                                                      ...) noexcept {
  auto next = next_of(real_execvpe);
  va_list ap;
  va_start(ap, arg);
  int result = exec_list(file, arg, ap, false, true, next);
  va_end(ap);
  return result;
}
VANTOREL_EXPORT VANTOREL_POINTER_ARGUMENTS int execle(const char *path, const char *arg,
                                                      ...) noexcept {
  auto next = next_of(real_execve);
  va_list ap;
  va_start(ap, arg);
  int result = exec_list(path, arg, ap, true, false, next);
  va_end(ap);
  return result;
}
