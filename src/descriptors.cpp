// The descriptor lifecycle interposers: the dup family, fcntl, and the
// close family with fclose and freopen.

#include <climits>
#include <cstdarg>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "child_changes.hpp"
#include "configuration.hpp"
#include "export.hpp"
#include "glibc_file.hpp"
#include "glibc_thread.hpp"
#include "markers.hpp"
#include "raw_syscall.hpp"
#include "slots.hpp"
#include "terminal_state.hpp"
#include "tracked_set.hpp"

// Descriptor lifecycle: a duplicate takes the tracked state of its original,
// a closed descriptor is untracked so that its number, handed out again, is
// not marked.

namespace {

// A vforked child runs in its parent's memory until it execs (Python starts
// every subprocess so, after dup2 onto 0, 1 and 2 and a close_range): what
// it changed in the set, or a start-up it ran, would be its parent's after
// the exec. So its changes go to a log of its own, which its exec reads
// (child_changes.hpp); a child of a parent that never ran the start-up
// changes nothing, and its exec hands on what the environment names.
bool in_unstarted_child() noexcept {
  return !has_run(initialized) && running_in_parents_memory();
}

void dup_fd(int oldfd, int newfd) noexcept {
  if (in_unstarted_child())
    return;
  ensure_initialized();
  if (running_in_parents_memory()) {
    child_changes_set(newfd, child_tracked(oldfd));
    return;
  }
  // The copy shares the terminal text of its original's file.
  terminal_file_follows(oldfd, newfd);
  if (tracked_fds_find(oldfd)) {
    if (!tracked_fds_find(newfd))
      tracked_fds_add(newfd);
  } else {
    tracked_fds_remove(newfd);
  }
}

void close_fd(int fd) noexcept {
  if (in_unstarted_child())
    return;
  ensure_initialized();
  // Only where something would change: a tracked descriptor, or a child's
  // log that may track it.
  if (!tracked_fds_find(fd) && !child_changes_maybe())
    return;
  if (!running_in_parents_memory())
    tracked_fds_remove(fd);
  else
    child_changes_set(fd, 0);
}

// Untracks the range, or logs it in a vforked child.
void close_range_fds(unsigned int first, unsigned int last) noexcept {
  if (running_in_parents_memory())
    child_changes_clear_range(first, last);
  else
    tracked_fds_remove_range(first, last);
}

// The result of a duplicating call; only a success changes the set.
int duplicated(int oldfd, int result) noexcept {
  if (result >= 0)
    dup_fd(oldfd, result);
  return result;
}

// Whether `a` is the terminal of `b` opened anew: the same terminal device
// in another open file. That is what a program that reopens its terminal
// (libuv does, for each standard descriptor that is a terminal) puts over
// the descriptor it had. A copy of the same open file, as `2>&1` makes of a
// terminal's stdout and stderr, is none; where the kernel cannot compare
// open files (kcmp refused), nothing counts as reopened. Keeps errno.
bool reopened_terminal(int a, int b) noexcept {
  const int saved_errno = errno;
  struct stat sa = {}, sb = {};
  // x86-64's system call fills the C library's struct stat as it is; the
  // 32-bit one has a layout of its own.
  auto stat_of = [](int fd, struct stat *st) {
#if defined(__x86_64__)
    return raw_syscall(SYS_fstat, fd, reinterpret_cast<long>(st)) == 0;
#else
    return fstat(fd, st) == 0;
#endif
  };
  bool reopened = stat_of(a, &sa) && stat_of(b, &sb) && S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) &&
                  sa.st_rdev == sb.st_rdev && isatty(a) != 0;
  if (reopened) {
    const long pid = raw_syscall(SYS_getpid);
    reopened = syscall(SYS_kcmp, pid, pid, KCMP_FILE, a, b) > 0;
  }
  errno = saved_errno;
  return reopened;
}

// dup2 and dup3 put `oldfd`'s file on `newfd`. When that untracks a tracked
// `newfd`, it is untracked before the call, as close does: from the moment
// the call returns in the kernel, output of another thread on `newfd` goes
// to the new file, and must not be marked there. A call that fails changed
// no descriptor, and gets the tracking back. A terminal put over the same
// terminal (the program reopened it, as libuv does) keeps `newfd` tracked,
// and the reopened descriptor becomes tracked too. Before the start-up the
// terminal test is made ahead of the call, which needs it, and the start-up
// waits for a call that succeeds.
template <typename Call>
[[gnu::always_inline]] inline int replace_descriptor(int oldfd, int newfd, Call call) noexcept {
  if (oldfd == newfd || newfd < 0)
    return duplicated(oldfd, call());
  // The common case first: nothing tracked is replaced. A vforked child
  // logs its changes after the call (dup_fd).
  const bool started = has_run(initialized);
  if ((started && (!tracked_fds_find(newfd) || tracked_fds_find(oldfd))) || running_in_parents_memory())
    return duplicated(oldfd, call());
  const bool reopened = reopened_terminal(oldfd, newfd);
  const bool untracked_first = started && !reopened;
  if (untracked_first)
    tracked_fds_remove(newfd);
  const int result = call();
  if (result < 0) {
    if (untracked_first)
      tracked_fds_add(newfd);
    return result;
  }
  ensure_initialized();
  terminal_file_follows(oldfd, newfd);
  if (tracked_fds_find(oldfd)) {
    if (!tracked_fds_find(newfd))
      tracked_fds_add(newfd);
  } else if (tracked_fds_find(newfd)) {
    if (reopened)
      tracked_fds_add(oldfd);
    else
      tracked_fds_remove(newfd);
  }
  return result;
}

// fcntl's third argument goes on as one pointer-sized value, so integer and
// pointer arguments alike arrive unchanged. Only the copying commands change
// the set: F_DUPFD_CLOEXEC is how Python's os.dup and Perl's open(">&") copy
// a descriptor, and the exec leaves such a copy out of the handed-on text
// anyway. Every other command is a tail call.
template <auto &slot>
[[gnu::always_inline]] inline int forward_fcntl(int fd, int cmd, void *arg) noexcept {
  auto next = slot.get();
  if (cmd != F_DUPFD && cmd != F_DUPFD_CLOEXEC)
    return next(fd, cmd, arg);
  return duplicated(fd, next(fd, cmd, arg));
}

// freopen closes the stream's file and puts the new one on the same
// descriptor with a dup3 of its own, which the library does not see: the
// number then holds the new file and must not stay marked. Untracked before
// the call, as close does; also a failing call has closed the stream. The
// new file's number, when it landed elsewhere, is untracked too. A null path
// changes the mode of the same file, and keeps the tracking.
template <auto &slot>
[[gnu::always_inline]] inline FILE *forward_freopen(const char *path, const char *mode, FILE *stream) noexcept {
  auto next = slot.get();
  if (path == nullptr || stream == nullptr)
    return next(path, mode, stream);
  ensure_initialized();
  if (int fd = stream_descriptor(stream); fd >= 0)
    tracked_fds_remove(fd);
  FILE *result = next(path, mode, stream);
  if (result != nullptr)
    if (int fd = stream_descriptor(result); fd >= 0)
      tracked_fds_remove(fd);
  return result;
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
  auto next = real_dup2.get();
  return replace_descriptor(oldfd, newfd, [&] { return next(oldfd, newfd); });
}
VANTOREL_EXPORT int dup3(int oldfd, int newfd, int flags) noexcept {
  auto next = real_dup3.get();
  return replace_descriptor(oldfd, newfd, [&] { return next(oldfd, newfd, flags); });
}
VANTOREL_EXPORT int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return forward_fcntl<real_fcntl>(fd, cmd, arg);
}
// Programs built with large-file support (-D_FILE_OFFSET_BITS=64) call
// fcntl64 instead of fcntl; without it their copies would escape.
VANTOREL_EXPORT int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return forward_fcntl<real_fcntl64>(fd, cmd, arg);
}
// Untracked before the close, whatever the close then returns. Closing an
// untracked descriptor of the table, the common case, is one table read.
VANTOREL_EXPORT int close(int fd) {
  auto next = real_close.load();
  if (next != nullptr && static_cast<unsigned>(fd) < tracked_fds_table_size && has_run(initialized) &&
      tracked_fds_find(fd) == 0)
    return next(fd);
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
VANTOREL_EXPORT FILE *freopen(const char *path, const char *mode, FILE *stream) {
  return forward_freopen<real_freopen>(path, mode, stream);
}
VANTOREL_EXPORT FILE *freopen64(const char *path, const char *mode, FILE *stream) {
  return forward_freopen<real_freopen64>(path, mode, stream);
}
// fcloseall is not interposed: the C library's flushes every stream and
// closes no descriptor, so the tracking stays right as it is.

// Programs and libraries close whole ranges at once (before an exec, in
// daemons); without these, the numbers would stay tracked and a file opened
// on one later would be marked. CLOSE_RANGE_CLOEXEC closes nothing (the exec
// then leaves those descriptors out). The range is untracked before the
// call, as close does: another thread may open a file on a freed number the
// moment the kernel frees it. A call that fails closes nothing (old kernels
// and some container filters answer ENOSYS, and the caller then closes one
// by one), so what it untracked is tracked again.
VANTOREL_EXPORT int close_range(unsigned int first, unsigned int last, int flags) noexcept {
  auto next = real_close_range.get();
  if ((flags & CLOSE_RANGE_CLOEXEC) != 0 || in_unstarted_child())
    return next(first, last, flags);
  ensure_initialized();
  if (running_in_parents_memory()) {
    const int result = next(first, last, flags);
    if (result == 0)
      child_changes_clear_range(first, last);
    return result;
  }
  tracked_fds_removal removed;
  tracked_fds_remove_range(first, last, &removed);
  const int result = next(first, last, flags);
  if (result != 0)
    tracked_fds_restore(removed);
  return result;
}
// The C library's closefrom always closes: it falls back to closing one by
// one where close_range fails, and ends the process when that fails too.
VANTOREL_EXPORT void closefrom(int lowfd) noexcept {
  auto next = real_closefrom.get();
  if (!in_unstarted_child()) {
    ensure_initialized();
    close_range_fds(lowfd > 0 ? static_cast<unsigned int>(lowfd) : 0, INT_MAX);
  }
  next(lowfd);
}
