// The descriptor lifecycle interposers: the dup family, fcntl, and the
// close family with fclose.

#include <climits>
#include <cstdarg>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include "configuration.hpp"
#include "export.hpp"
#include "glibc_file.hpp"
#include "glibc_thread.hpp"
#include "slots.hpp"
#include "tracked_set.hpp"

// Descriptor lifecycle: a duplicate takes the tracked state of its original,
// a closed descriptor is untracked so that its number, handed out again, is
// not marked.

namespace {

// A vforked child runs in its parent's memory until it execs (Python starts
// every subprocess so, after dup2 onto 0, 1 and 2 and a close_range): what
// it changed in the set, or a start-up it ran, would be its parent's after
// the exec. So it leaves both alone, and its exec hands on the parent's set
// less what the exec closes. Asked only where the set would change.
bool set_is_parents(bool started) noexcept {
  return started ? running_in_parents_memory() != 0 : !has_run(initialized) && running_in_parents_memory();
}

void dup_fd(int oldfd, int newfd) noexcept {
  if (set_is_parents(false))
    return;
  ensure_initialized();
  const int tracked = tracked_fds_find(oldfd);
  if (tracked == tracked_fds_find(newfd) || set_is_parents(true))
    return;
  if (tracked)
    tracked_fds_add(newfd);
  else
    tracked_fds_remove(newfd);
}

void close_fd(int fd) noexcept {
  if (set_is_parents(false))
    return;
  ensure_initialized();
  if (tracked_fds_find(fd) && !set_is_parents(true))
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
// Programs and libraries close whole ranges at once (before an exec, in
// daemons); without these, the numbers would stay tracked and a file opened
// on one later would be marked. CLOSE_RANGE_CLOEXEC closes nothing (the exec
// then leaves those descriptors out), and flags the kernel refuses close
// nothing either.
VANTOREL_EXPORT int close_range(unsigned int first, unsigned int last, int flags) noexcept {
  auto next = real_close_range.get();
  if (first <= last && (flags & ~CLOSE_RANGE_UNSHARE) == 0 && !set_is_parents(false)) {
    ensure_initialized();
    if (!set_is_parents(true))
      tracked_fds_remove_range(first, last);
  }
  return next(first, last, flags);
}
VANTOREL_EXPORT void closefrom(int lowfd) noexcept {
  auto next = real_closefrom.get();
  if (!set_is_parents(false)) {
    ensure_initialized();
    if (!set_is_parents(true))
      tracked_fds_remove_range(lowfd > 0 ? static_cast<unsigned int>(lowfd) : 0, INT_MAX);
  }
  next(lowfd);
}
