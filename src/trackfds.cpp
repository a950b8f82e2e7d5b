#include "trackfds.hpp"

#include <alloca.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int tracked_fds[tracked_fds_table_size];
int *tracked_fds_list;
std::size_t tracked_fds_list_count;
std::size_t tracked_fds_list_space;

constinit std::atomic<int> initialized{0};
int force_write_to_non_tty;
int used_fds_set_by_user;

int tracked_fds_find_slow(int fd) noexcept {
  for (std::size_t i = 0; i < tracked_fds_list_count; ++i)
    if (tracked_fds_list[i] == fd)
      return 1;
  return 0;
}

void tracked_fds_add(int fd) noexcept {
  if (fd < tracked_fds_table_size) {
    tracked_fds[fd] = 1;
    return;
  }
  if (tracked_fds_list_count >= tracked_fds_list_space) {
    int saved_errno = errno;
    std::size_t space = tracked_fds_list_space + tracked_fds_list_growth;
    void *list = realloc(tracked_fds_list, space * sizeof *tracked_fds_list);
    errno = saved_errno;
    if (list == nullptr)
      return;
    tracked_fds_list = static_cast<int *>(list);
    tracked_fds_list_space = space;
  }
  tracked_fds_list[tracked_fds_list_count++] = fd;
}

int tracked_fds_remove(int fd) noexcept {
  if (fd < tracked_fds_table_size) {
    int was_tracked = tracked_fds[fd];
    tracked_fds[fd] = 0;
    return was_tracked;
  }
  for (std::size_t i = 0; i < tracked_fds_list_count; ++i) {
    if (tracked_fds_list[i] == fd) {
      memmove(&tracked_fds_list[i], &tracked_fds_list[i + 1],
              (tracked_fds_list_count - i - 1) * sizeof *tracked_fds_list);
      --tracked_fds_list_count;
      return 1;
    }
  }
  return 0;
}

int init_tracked_fds_list(std::size_t count) noexcept {
  std::size_t space = count + tracked_fds_list_growth;
  tracked_fds_list = static_cast<int *>(malloc(space * sizeof *tracked_fds_list));
  if (tracked_fds_list == nullptr)
    return 0;
  tracked_fds_list_space = space;
  return 1;
}

void tracked_fds_read(const char *text) noexcept {
  std::size_t commas = 0;
  for (const char *c = text; *c != '\0'; ++c)
    commas += *c == ',';

  // Only text followed by a comma is an item. The conversion of an item can
  // be made in place: strtol stops at its comma, which is neither blank, sign
  // nor digit, exactly as it would stop at a NUL put there.
  for (const char *last = text, *c = text; *c != '\0'; ++c) {
    if (*c != ',')
      continue;
    const char *item = last;
    last = c + 1;
    if (item == c)
      continue;  // empty item
    int fd = static_cast<int>(strtol(item, nullptr, 10));  // as atoi
    if (fd < 0)
      continue;
    if (fd < tracked_fds_table_size) {
      tracked_fds[fd] = 1;
      continue;
    }
    // A descriptor named twice gets one entry, so that one close untracks it.
    if (tracked_fds_find_slow(fd))
      continue;
    // Sized once for every item; a failed allocation skips this item and the
    // next one above 255 tries again.
    if (tracked_fds_list == nullptr && !init_tracked_fds_list(commas))
      continue;
    tracked_fds_add(fd);
  }
}

int is_program_ignored(const char *filename, const char *ignore) noexcept {
  std::size_t filename_length = strlen(filename);
  for (;;) {
    while (*ignore == ',')
      ++ignore;
    if (*ignore == '\0')
      return 0;
    std::size_t length = strcspn(ignore, ",");
    if (length == filename_length && strncmp(ignore, filename, length) == 0)
      return 1;
    ignore += length;
  }
}

// The start-up proper; returns early for an ignored program or when no
// descriptor list is given.
static void read_configuration() noexcept {
  if (const char *ignore = getenv("VANTOREL_IGNORED_BINARIES")) {
    char path[512];
    ssize_t written = readlink("/proc/self/exe", path, sizeof path - 1);
    if (written > 0) {
      path[written] = '\0';
      if (is_program_ignored(path, ignore))
        return;
    }
  }

  const char *force = getenv("VANTOREL_FORCE_WRITE");
  if (force != nullptr && force[0] != '\0')
    force_write_to_non_tty = 1;

  const char *list = getenv(user_fds_variable);
  if (list != nullptr)
    used_fds_set_by_user = 1;
  else if ((list = getenv(private_fds_variable)) == nullptr)
    return;
  tracked_fds_read(list);
}

void init_from_environment() noexcept {
  // The first caller claims the start-up; a caller arriving while it runs
  // goes on without waiting (no lock, so a signal handler cannot deadlock)
  // and sees the set as filled so far.
  if (initialized.exchange(1, std::memory_order_acq_rel) != 0)
    return;
  int saved_errno = errno;
  tracked_fds_list_count = 0;
  read_configuration();
  errno = saved_errno;
}

// "%d" of a non-negative int: at most 10 digits, then the comma.
static constexpr std::size_t entry_bytes = 11;

std::size_t update_environment_buffer_size() noexcept {
  return (tracked_fds_table_size + tracked_fds_list_count) * entry_bytes + 1;
}

char *update_environment_buffer_entry(char *x, int fd) noexcept {
  int length = snprintf(x, entry_bytes, "%d", fd);
  if (length < 1 || length > static_cast<int>(entry_bytes) - 1)
    return x;
  x[length] = ',';
  x[length + 1] = '\0';
  return x + length + 1;
}

void update_environment_buffer(char *x, std::size_t size) noexcept {
  char *const end = x + size;
  // An entry writes up to 11 bytes and its NUL from x.
  auto room = [&] { return static_cast<std::size_t>(end - x) >= entry_bytes + 1; };
  for (int fd = 0; fd < tracked_fds_table_size; ++fd)
    if (tracked_fds[fd] != 0 && room())
      x = update_environment_buffer_entry(x, fd);
  for (std::size_t i = 0; i < tracked_fds_list_count && room(); ++i)
    x = update_environment_buffer_entry(x, tracked_fds_list[i]);
}

void update_environment() noexcept {
  if (initialized.load(std::memory_order_acquire) == 0)
    return;
  int saved_errno = errno;
  std::size_t size = update_environment_buffer_size();
  char *env = static_cast<char *>(alloca(size));
  env[0] = '\0';
  update_environment_buffer(env, size);
  setenv(private_fds_variable, env, 1);
  if (used_fds_set_by_user)
    unsetenv(user_fds_variable);
  errno = saved_errno;
}
