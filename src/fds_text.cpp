#include "fds_text.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include "tracked_set.hpp"

// No string or conversion functions of the C library here: this code runs
// in the start-up of every program, in forked children and in exec
// interposers, where each first call of a C library function costs a symbol
// binding and fresh pages, and not all of them are safe.

namespace {

bool is_blank(char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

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

namespace {

// The descriptors of a list being read: table part as bits, list part in a
// mapping of its own until it is published.
struct read_set {
  std::uint64_t table[tracked_fds_table_size / 64] = {};
  int *list = nullptr;
  std::size_t count = 0;
  std::size_t space = 0;

  bool in_table(int fd) const noexcept { return (table[fd / 64] >> (fd % 64) & 1) != 0; }

  // Calls `f(fd)` for each descriptor of the table part, in order; a word at
  // a time, as most of the table is empty.
  template <typename F>
  void for_each_in_table(F f) const noexcept {
    for (int word = 0; word < tracked_fds_table_size / 64; ++word)
      for (std::uint64_t bits = table[word]; bits != 0; bits &= bits - 1)
        f(word * 64 + __builtin_ctzll(bits));
  }
};

// Drops from `set` the descriptors that are not open, of the table part and
// of the list entries from `first_new` on: one poll with no timeout tells
// them all, POLLNVAL marking a closed one. Up to 16 fit in a buffer on the
// stack; more get one of their own from mmap, so that a long list costs one
// call too. Where that memory cannot be had they go 16 at a time, and where
// the kernel refuses that many at once (more than RLIMIT_NOFILE), as many at
// a time as the limit allows; a group that poll refuses otherwise is kept.
void drop_closed(read_set &set, std::size_t first_new) noexcept {
  // New list entries exist only when the text named some (set.count counts
  // from first_new then); without them set.count is 0 and first_new may not.
  std::size_t total = set.list != nullptr ? set.count - first_new : 0;
  set.for_each_in_table([&](int) { ++total; });
  if (total == 0)
    return;
  // Where the next candidate comes from: the table bits in order, then the
  // list entries.
  struct cursor {
    int table_fd;
    std::size_t list_index;
  };
  auto next = [&](cursor &at) {
    while (at.table_fd < tracked_fds_table_size) {
      // The next table bit from at.table_fd on.
      const int word = at.table_fd / 64;
      const std::uint64_t bits = set.table[word] & (~std::uint64_t{0} << (at.table_fd % 64));
      if (bits != 0) {
        const int fd = word * 64 + __builtin_ctzll(bits);
        at.table_fd = fd + 1;
        return fd;
      }
      at.table_fd = (word + 1) * 64;
    }
    // NOLINTNEXTLINE(clang-analyzer-core.NullDereference): past the table only while entries from first_new remain, so the list exists
    return set.list[at.list_index++];
  };
  constexpr std::size_t local_room = 16;
  pollfd local[local_room];
  pollfd *buffer = local;
  std::size_t room = local_room;
  void *mapped = MAP_FAILED;
  const std::size_t mapped_bytes = total * sizeof(pollfd);
  int saved_errno = errno;
  if (total > local_room) {
    mapped = mmap(nullptr, mapped_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) {
      buffer = static_cast<pollfd *>(mapped);
      room = total;
    }
  }
  std::uint64_t closed[tracked_fds_table_size / 64] = {};
  bool list_dropped = false;
  cursor at{0, first_new};
  for (std::size_t done = 0; done < total;) {
    const cursor chunk_start = at;
    const std::size_t n = total - done < room ? total - done : room;
    for (std::size_t k = 0; k < n; ++k)
      buffer[k] = {next(at), 0, 0};
    if (poll(buffer, n, 0) < 0) {
      if (errno == EINTR) {
        // The C library's own signals are not blocked in the start-up.
        at = chunk_start;
      } else if (errno == EINVAL && room > local_room) {
        // More at once than the descriptor limit allows: the same again,
        // as many at a time as it does.
        rlimit limit;
        room = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= local_room && limit.rlim_cur < room
                   ? static_cast<std::size_t>(limit.rlim_cur)
                   : local_room;
        at = chunk_start;
      } else {
        done += n;  // kept
      }
      continue;
    }
    // The list entries of this chunk start at the chunk's cursor.
    std::size_t list_index = chunk_start.list_index;
    for (std::size_t k = 0; k < n; ++k) {
      int fd = buffer[k].fd;
      bool is_closed = (buffer[k].revents & POLLNVAL) != 0;
      if (fd < tracked_fds_table_size) {
        if (is_closed)
          closed[fd / 64] |= std::uint64_t{1} << (fd % 64);
      } else {
        if (is_closed) {
          // NOLINTNEXTLINE(clang-analyzer-core.NullDereference): a descriptor above the table came from the list, so it exists
          set.list[list_index] = -1;  // taken out below
          list_dropped = true;
        }
        ++list_index;
      }
    }
    done += n;
  }
  if (mapped != MAP_FAILED)
    munmap(mapped, mapped_bytes);
  errno = saved_errno;
  for (std::size_t i = 0; i < tracked_fds_table_size / 64; ++i)
    set.table[i] &= ~closed[i];
  if (list_dropped) {
    std::size_t kept = first_new;
    for (std::size_t i = first_new; i < set.count; ++i)
      if (set.list[i] >= 0)
        set.list[kept++] = set.list[i];
    set.count = kept;
  }
}

}  // namespace

void tracked_fds_read(const char *text, bool only_open) noexcept {
  std::size_t commas = 0;
  for (const char *c = text; *c != '\0'; ++c)
    commas += *c == ',';

  // Read apart and published at the end, the list in one store: a thread
  // that scans the list meanwhile sees it whole, before or after.
  read_set set;
  const std::size_t first_new = tracked_fds_list_length();
  bool list_memory_failed = false;
  // Only text followed by a comma is an item; an item's conversion stops at
  // its comma as it would at a NUL put there.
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
      set.table[fd / 64] |= std::uint64_t{1} << (fd % 64);
      continue;
    }
    // Sized once for every item; without the memory, the list part is left
    // out.
    if (set.list == nullptr && !list_memory_failed) {
      set.space = first_new + commas + tracked_fds_list_growth;
      set.list = tracked_fds_list_copy(set.space);
      set.count = first_new;
      list_memory_failed = set.list == nullptr;
    }
    if (set.list != nullptr)
      set.list[set.count++] = fd;
  }
  // A descriptor named twice gets one entry, so that one close untracks it.
  if (set.list != nullptr)
    set.count = tracked_fds_remove_repeats(set.list, set.count);
  if (only_open)
    drop_closed(set, first_new);
  tracked_fds_publish(set.table, set.list, set.count, set.space);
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

std::size_t fds_text_bound() noexcept {
  return table_text_bytes + tracked_fds_list_length() * entry_bytes + 1;
}

char *write_fds_item(char *x, int fd) noexcept {
  if (fd < 0)
    return x;
  int length = decimal_length(fd);
  for (int i = length - 1; i >= 0; --i, fd /= 10)
    x[i] = static_cast<char>('0' + fd % 10);
  x[length] = ',';
  x[length + 1] = '\0';
  return x + length + 1;
}

void write_fds_text(char *x, std::size_t size, int (*keep)(int fd)) noexcept {
  char *const end = x + size;
  // An entry writes its digits, the comma and a NUL from x.
  auto write = [&](int fd) {
    if (fd >= 0 && end - x >= decimal_length(fd) + 2 && (keep == nullptr || keep(fd)))
      x = write_fds_item(x, fd);
  };
  for (int fd = 0; fd < tracked_fds_table_size; ++fd)
    if (tracked_fds_find(fd) != 0)
      write(fd);
  tracked_fds_for_each_listed(write);
}

std::size_t handed_on_buffer_size() noexcept {
  std::size_t bytes = tracked_fds_list_length() * entry_bytes + 1;
  for (int fd = 0; fd < tracked_fds_table_size; ++fd)
    if (tracked_fds_find(fd) != 0)
      bytes += static_cast<std::size_t>(decimal_length(fd)) + 1;
  return bytes;
}

namespace {

// Calls `item(fd)` for each item of a descriptor list that the start-up
// would take, in text order.
template <typename Item>
void for_each_item(const char *list, Item item) noexcept {
  for (const char *last = list, *c = list; *c != '\0'; ++c) {
    if (*c != ',')
      continue;
    const char *start = last;
    last = c + 1;
    if (start == c)
      continue;
    int fd = descriptor_value(start);
    if (fd >= 0)
      item(fd);
  }
}

struct list_item {
  int fd;
  std::uint32_t position;
};

std::size_t count_commas(const char *list) noexcept {
  std::size_t commas = 0;
  for (const char *c = list; *c != '\0'; ++c)
    commas += *c == ',';
  return commas;
}

}  // namespace

// Each item written is no longer than the text it was read from (the
// canonical decimal of its value, which needed as many characters), so the
// list's own length bounds the text.
std::size_t handed_on_text_size(const char *list) noexcept {
  std::size_t length = 0;
  while (list[length] != '\0')
    ++length;
  return length + 1;
}

std::size_t handed_on_scratch_size(const char *list) noexcept {
  return count_commas(list) * sizeof(list_item);
}

void handed_on_text(const char *list, char *x, void *scratch, int (*keep)(int fd)) noexcept {
  std::uint64_t table[tracked_fds_table_size / 64] = {};
  auto *items = static_cast<list_item *>(scratch);
  std::uint32_t count = 0;
  for_each_item(list, [&](int fd) {
    if (fd < tracked_fds_table_size)
      table[fd / 64] |= std::uint64_t{1} << (fd % 64);
    else
      items[count] = {fd, count}, ++count;
  });
  char *at = x;
  for (int fd = 0; fd < tracked_fds_table_size; ++fd)
    if ((table[fd / 64] >> (fd % 64) & 1) != 0 && keep(fd))
      at = write_fds_item(at, fd);
  if (count == 0)
    return;
  // Sorted by descriptor, then position: an item is written when it is the
  // first of its descriptor, found by a binary search in text order. A heap
  // sort, so that the stack does not grow with the list.
  const auto before = [](const list_item &a, const list_item &b) {
    return a.fd != b.fd ? a.fd < b.fd : a.position < b.position;
  };
  std::make_heap(items, items + count, before);
  std::sort_heap(items, items + count, before);
  std::uint32_t position = 0;
  for_each_item(list, [&](int fd) {
    if (fd < tracked_fds_table_size)
      return;
    const list_item *first = std::lower_bound(items, items + count, fd, [](const list_item &a, int value) {
      return a.fd < value;
    });
    if (first->position == position++ && keep(fd))
      at = write_fds_item(at, fd);
  });
}
