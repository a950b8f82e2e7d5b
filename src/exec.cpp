// The exec family and vfork.

#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <unistd.h>

#include "call_buffer.hpp"
#include "configuration.hpp"
#include "environment.hpp"
#include "export.hpp"
#include "fds_text.hpp"
#include "slots.hpp"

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
