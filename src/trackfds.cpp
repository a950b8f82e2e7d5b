#include "trackfds.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

// The library calls no string or conversion functions of the C library here:
// this code runs in the start-up of every program, in forked children and
// in exec interposers, where each first call of a C library function costs
// a symbol binding and fresh pages, and not all of them are safe.

constinit std::atomic<int> tracked_fds[tracked_fds_table_size];
int *tracked_fds_list;
std::size_t tracked_fds_list_count;
std::size_t tracked_fds_list_space;

constinit once_state initialized{0};
int force_write_to_non_tty;
int used_fds_set_by_user;

namespace {

// Bytes of the mapping behind tracked_fds_list (a whole number of pages).
std::size_t tracked_fds_list_bytes;

// Makes the list's memory hold `space` entries. Keeps the entries; false
// when the memory cannot be had, the list then being as it was.
bool reserve_list(std::size_t space) noexcept {
  if (space > SIZE_MAX / sizeof *tracked_fds_list)
    return false;
  constexpr std::size_t page = 4096;  // x86-64
  std::size_t bytes = (space * sizeof *tracked_fds_list + page - 1) / page * page;
  if (bytes <= tracked_fds_list_bytes)
    return true;
  int saved_errno = errno;
  void *list = tracked_fds_list == nullptr
                   ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                   : mremap(tracked_fds_list, tracked_fds_list_bytes, bytes, MREMAP_MAYMOVE);
  errno = saved_errno;
  if (list == MAP_FAILED)
    return false;
  tracked_fds_list = static_cast<int *>(list);
  tracked_fds_list_bytes = bytes;
  return true;
}

// Appends `fd` to the list, growing it to hold `space` entries when full.
void append_to_list(int fd, std::size_t space) noexcept {
  if (tracked_fds_list_count >= tracked_fds_list_space) {
    if (!reserve_list(space))
      return;
    tracked_fds_list_space = space;
  }
  tracked_fds_list[tracked_fds_list_count++] = fd;
}

// Keeps the list entries for which `keep` holds, in their order.
template <typename Keep>
void filter_list(Keep keep) noexcept {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < tracked_fds_list_count; ++i)
    if (keep(tracked_fds_list[i]))
      tracked_fds_list[kept++] = tracked_fds_list[i];
  tracked_fds_list_count = kept;
}

// Leaves the first entry of each descriptor in the list and drops later
// repeats, in n log n: a sorted scratch copy of (descriptor, position) finds
// them. Without memory for the copy, a quadratic scan does the same.
void remove_list_repeats() noexcept {
  const std::size_t count = tracked_fds_list_count;
  if (count < 2)
    return;
  struct entry {
    int fd;
    std::size_t position;
  };
  const std::size_t bytes = count * sizeof(entry);
  int saved_errno = errno;
  void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  errno = saved_errno;
  if (memory == MAP_FAILED) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      int fd = tracked_fds_list[i];
      if (std::find(tracked_fds_list, tracked_fds_list + kept, fd) == tracked_fds_list + kept)
        tracked_fds_list[kept++] = fd;
    }
    tracked_fds_list_count = kept;
    return;
  }
  auto *sorted = static_cast<entry *>(memory);
  for (std::size_t i = 0; i < count; ++i)
    sorted[i] = {tracked_fds_list[i], i};
  std::sort(sorted, sorted + count, [](const entry &a, const entry &b) {
    return a.fd != b.fd ? a.fd < b.fd : a.position < b.position;
  });
  bool repeats = false;
  // List entries are above 255, so -1 can mark a repeat in place.
  for (std::size_t i = 1; i < count; ++i) {
    if (sorted[i].fd == sorted[i - 1].fd) {
      tracked_fds_list[sorted[i].position] = -1;
      repeats = true;
    }
  }
  saved_errno = errno;
  munmap(memory, bytes);
  errno = saved_errno;
  if (repeats)
    filter_list([](int fd) { return fd >= 0; });
}

bool is_blank(char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// `entry` is "name=value": the value, else null.
const char *value_of(const char *entry, const char *name) noexcept {
  while (*name != '\0' && *entry == *name)
    ++entry, ++name;
  return *name == '\0' && *entry == '=' ? entry + 1 : nullptr;
}

}  // namespace

int tracked_fds_find_slow(int fd) noexcept {
  for (std::size_t i = 0; i < tracked_fds_list_count; ++i)
    if (tracked_fds_list[i] == fd)
      return 1;
  return 0;
}

void tracked_fds_add(int fd) noexcept {
  if (fd < tracked_fds_table_size) {
    tracked_fds[fd].store(1, std::memory_order_relaxed);
    return;
  }
  append_to_list(fd, tracked_fds_list_space + tracked_fds_list_growth);
}

int tracked_fds_remove(int fd) noexcept {
  if (fd < tracked_fds_table_size)
    return tracked_fds_table_remove(fd);
  for (std::size_t i = 0; i < tracked_fds_list_count; ++i) {
    if (tracked_fds_list[i] == fd) {
      std::copy(tracked_fds_list + i + 1, tracked_fds_list + tracked_fds_list_count,
                tracked_fds_list + i);
      --tracked_fds_list_count;
      return 1;
    }
  }
  return 0;
}

void tracked_fds_remove_range(unsigned int first, unsigned int last) noexcept {
  for (unsigned int fd = first; fd <= last && fd < tracked_fds_table_size; ++fd)
    tracked_fds[fd].store(0, std::memory_order_relaxed);
  if (last >= tracked_fds_table_size)
    filter_list([=](int fd) {
      return static_cast<unsigned int>(fd) < first || static_cast<unsigned int>(fd) > last;
    });
}

int init_tracked_fds_list(std::size_t count) noexcept {
  std::size_t space = count + tracked_fds_list_growth;
  if (!reserve_list(space))
    return 0;
  tracked_fds_list_space = space;
  return 1;
}

void tracked_fds_list_release() noexcept {
  if (tracked_fds_list != nullptr)
    munmap(tracked_fds_list, tracked_fds_list_bytes);
  tracked_fds_list = nullptr;
  tracked_fds_list_bytes = 0;
  tracked_fds_list_count = 0;
  tracked_fds_list_space = 0;
}

int descriptor_value(const char *item) noexcept {
  const char *c = item;
  while (is_blank(*c))
    ++c;
  bool negative = *c == '-';
  if (*c == '+' || *c == '-')
    ++c;
  // strtol's long: LONG_MAX or LONG_MIN once the digits overflow it.
  unsigned long magnitude = 0;
  bool overflow = false;
  for (; *c >= '0' && *c <= '9'; ++c) {
    unsigned digit = static_cast<unsigned>(*c - '0');
    if (magnitude > (ULONG_MAX - digit) / 10)
      overflow = true;
    else
      magnitude = magnitude * 10 + digit;
  }
  const unsigned long limit = negative ? 0UL - static_cast<unsigned long>(LONG_MIN) : LONG_MAX;
  if (overflow || magnitude > limit)
    magnitude = limit;
  long value = negative ? static_cast<long>(0UL - magnitude) : static_cast<long>(magnitude);
  return static_cast<int>(value);  // narrowed as atoi narrows strtol's result
}

void tracked_fds_read(const char *text) noexcept {
  std::size_t commas = 0;
  for (const char *c = text; *c != '\0'; ++c)
    commas += *c == ',';

  // Only text followed by a comma is an item; an item's conversion stops at
  // its comma as it would at a NUL put there.
  bool listed = false;
  for (const char *last = text, *c = text; *c != '\0'; ++c) {
    if (*c != ',')
      continue;
    const char *item = last;
    last = c + 1;
    if (item == c)
      continue;  // empty item
    int fd = descriptor_value(item);
    if (fd < 0)
      continue;
    if (fd < tracked_fds_table_size) {
      tracked_fds[fd].store(1, std::memory_order_relaxed);
      continue;
    }
    // Sized once for every item; when the memory cannot be had, this item
    // is skipped and the next one above 255 tries again.
    if (tracked_fds_list == nullptr && !init_tracked_fds_list(commas))
      continue;
    append_to_list(fd, tracked_fds_list_count + commas + tracked_fds_list_growth);
    listed = true;
  }
  // A descriptor named twice gets one entry, so that one close untracks it.
  if (listed)
    remove_list_repeats();
}

int is_program_ignored(const char *filename, const char *ignore) noexcept {
  for (;;) {
    while (*ignore == ',')
      ++ignore;
    if (*ignore == '\0')
      return 0;
    const char *f = filename;
    while (*ignore != ',' && *ignore != '\0' && *ignore == *f)
      ++ignore, ++f;
    if ((*ignore == ',' || *ignore == '\0') && *f == '\0')
      return 1;
    while (*ignore != ',' && *ignore != '\0')
      ++ignore;
  }
}

const char *environment_value(char *const *env, const char *name) noexcept {
  if (env == nullptr)
    return nullptr;
  for (; *env != nullptr; ++env)
    if (const char *value = value_of(*env, name))
      return value;
  return nullptr;
}

namespace {

// The start-up proper: one pass over the environment, then the ignored-
// programs test and the descriptor list.
void read_configuration() noexcept {
  const char *ignore = nullptr, *force = nullptr, *user = nullptr, *inherited = nullptr;
  constexpr char prefix[] = "VANTOREL_";
  for (char *const *env = environ; env != nullptr && *env != nullptr; ++env) {
    const char *entry = *env;
    std::size_t i = 0;
    while (i < sizeof prefix - 1 && entry[i] == prefix[i])
      ++i;
    if (i < sizeof prefix - 1)
      continue;
    // getenv's answer is the first entry of a name.
    const char *value;
    if (ignore == nullptr && (value = value_of(entry, "VANTOREL_IGNORED_BINARIES")))
      ignore = value;
    else if (force == nullptr && (value = value_of(entry, "VANTOREL_FORCE_WRITE")))
      force = value;
    else if (user == nullptr && (value = value_of(entry, user_fds_variable)))
      user = value;
    else if (inherited == nullptr && (value = value_of(entry, private_fds_variable)))
      inherited = value;
  }

  if (ignore != nullptr) {
    // A path that does not fit counts as not ignored.
    char path[PATH_MAX];
    ssize_t written = readlink("/proc/self/exe", path, sizeof path);
    if (written > 0 && static_cast<std::size_t>(written) < sizeof path) {
      path[written] = '\0';
      if (is_program_ignored(path, ignore))
        return;
    }
  }

  if (force != nullptr && force[0] != '\0')
    force_write_to_non_tty = 1;

  const char *list = user;
  if (list != nullptr)
    used_fds_set_by_user = 1;
  else if ((list = inherited) == nullptr)
    return;
  tracked_fds_read(list);
}

void start_up() noexcept {
  int saved_errno = errno;
  tracked_fds_list_count = 0;
  read_configuration();
  errno = saved_errno;
}

}  // namespace

void init_from_environment() noexcept {
  run_once(initialized, start_up);
}

namespace {

// "%d" of a non-negative int: at most 10 digits, then the comma.
constexpr std::size_t entry_bytes = 11;

constexpr int decimal_length(int fd) noexcept {
  int length = 1;
  for (; fd >= 10; fd /= 10)
    ++length;
  return length;
}

// Every descriptor 0..255 with its comma.
constexpr std::size_t table_text_bytes = [] {
  std::size_t bytes = 0;
  for (int fd = 0; fd < tracked_fds_table_size; ++fd)
    bytes += static_cast<std::size_t>(decimal_length(fd)) + 1;
  return bytes;
}();

}  // namespace

std::size_t update_environment_buffer_size() noexcept {
  return table_text_bytes + tracked_fds_list_count * entry_bytes + 1;
}

char *update_environment_buffer_entry(char *x, int fd) noexcept {
  if (fd < 0)
    return x;
  int length = decimal_length(fd);
  for (int i = length - 1; i >= 0; --i, fd /= 10)
    x[i] = static_cast<char>('0' + fd % 10);
  x[length] = ',';
  x[length + 1] = '\0';
  return x + length + 1;
}

void update_environment_buffer(char *x, std::size_t size, int (*keep)(int fd)) noexcept {
  char *const end = x + size;
  // An entry writes its digits, the comma and a NUL from x.
  auto write = [&](int fd) {
    if (fd >= 0 && end - x >= decimal_length(fd) + 2 && (keep == nullptr || keep(fd)))
      x = update_environment_buffer_entry(x, fd);
  };
  for (int fd = 0; fd < tracked_fds_table_size; ++fd)
    if (tracked_fds[fd].load(std::memory_order_relaxed) != 0)
      write(fd);
  for (std::size_t i = 0; i < tracked_fds_list_count; ++i)
    write(tracked_fds_list[i]);
}

void private_environment(char *const *env, std::size_t count, char *entry, bool drop_user_fds,
                         char **out) noexcept {
  bool found = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (drop_user_fds && value_of(env[i], user_fds_variable) != nullptr)
      continue;
    if (value_of(env[i], private_fds_variable) != nullptr) {
      *out++ = entry;
      found = true;
    } else {
      *out++ = env[i];
    }
  }
  if (!found)
    *out++ = entry;
  *out = nullptr;
}
