/*
 * Turns comma-terminated decimal text into a fixed-size descriptor list, and answers membership by
 * a linear scan of the process-wide one.
 */
#include "supervised_fds.hpp"

supervised_fd_list supervised_by_environment;
int supervised_any;

namespace {

bool listed(const supervised_fd_list &list, int fd) noexcept {
  for (std::size_t i = 0; i < list.count; ++i)
    if (list.fds[i] == fd)
      return true;
  return false;
}

}  // namespace

void supervised_fds_read(const char *text, supervised_fd_list &out) noexcept {
  out.count = 0;
  if (text == nullptr)
    return;
  while (*text != '\0' && out.count < supervised_fds_room) {
    long fd = 0;
    const char *start = text;
    // Testing the bound before each digit keeps a 64-bit long from overflowing, however many
    // digits follow.
    while (*text >= '0' && *text <= '9' && fd <= 0x7fffffff)
      fd = fd * 10 + (*text++ - '0');
    // The comma is required even after the last entry: "2,5" gives only 2, as 5 meets the NUL.
    if (text == start || *text != ',' || fd > 0x7fffffff)
      return;
    ++text;
    out.fds[out.count++] = static_cast<int>(fd);
  }
}

bool supervised_above_slow(int fd) noexcept {
  return listed(supervised_by_environment, fd);
}
