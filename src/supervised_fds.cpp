#include "supervised_fds.hpp"

#include <sys/syscall.h>

#include "glibc_thread.hpp"
#include "raw_syscall.hpp"

supervised_fd_list supervised_by_environment;
int supervised_any;

namespace {

// After a failed exec under a fresh filter: the process it holds for, and
// its descriptors. A forked child's record is its own memory; a vforked
// child's lies in its parent thread's, which its parent then reads as
// another process's.
struct failed_exec_record {
  long pid = 0;
  supervised_fd_list list;
};
failed_exec_record after_fork;
constinit thread_local failed_exec_record after_vfork [[gnu::tls_model("initial-exec")]];

bool listed(const supervised_fd_list &list, int fd) noexcept {
  for (std::size_t i = 0; i < list.count; ++i)
    if (list.fds[i] == fd)
      return true;
  return false;
}

bool holds_here(const failed_exec_record &r, int fd) noexcept {
  return r.pid != 0 && listed(r.list, fd) && raw_syscall(SYS_getpid) == r.pid;
}

}  // namespace

void supervised_fds_read(const char *text, supervised_fd_list &out) noexcept {
  out.count = 0;
  if (text == nullptr)
    return;
  while (*text != '\0' && out.count < supervised_fds_room) {
    long fd = 0;
    const char *start = text;
    while (*text >= '0' && *text <= '9' && fd <= 0x7fffffff)
      fd = fd * 10 + (*text++ - '0');
    if (text == start || *text != ',' || fd > 0x7fffffff)
      return;
    ++text;
    out.fds[out.count++] = static_cast<int>(fd);
  }
}

void supervised_after_failed_exec(const supervised_fd_list &list) noexcept {
  failed_exec_record &r = running_in_parents_memory() ? after_vfork : after_fork;
  r.list = list;
  r.pid = raw_syscall(SYS_getpid);
  supervised_any = 1;
}

bool supervised_above_slow(int fd) noexcept {
  return listed(supervised_by_environment, fd) || holds_here(after_fork, fd) ||
         holds_here(after_vfork, fd);
}
