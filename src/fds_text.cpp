#include "fds_text.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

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
    tracked_fds_list_append(fd, tracked_fds_list_count + commas + tracked_fds_list_growth);
    listed = true;
  }
  // A descriptor named twice gets one entry, so that one close untracks it.
  if (listed)
    tracked_fds_list_remove_repeats();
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

std::size_t handed_on_buffer_size() noexcept {
  std::size_t bytes = tracked_fds_list_count * entry_bytes + 1;
  for (int fd = 0; fd < tracked_fds_table_size; ++fd)
    if (tracked_fds[fd].load(std::memory_order_relaxed) != 0)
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
  for (int fd = 0; fd < tracked_fds_table_size; ++fd)
    if ((table[fd / 64] >> (fd % 64) & 1) != 0 && keep(fd))
      x = update_environment_buffer_entry(x, fd);
  if (count == 0)
    return;
  // Sorted by descriptor, then position: an item is written when it is the
  // first of its descriptor, found by a binary search in text order.
  std::sort(items, items + count, [](const list_item &a, const list_item &b) {
    return a.fd != b.fd ? a.fd < b.fd : a.position < b.position;
  });
  std::uint32_t position = 0;
  for_each_item(list, [&](int fd) {
    if (fd < tracked_fds_table_size)
      return;
    const list_item *first = std::lower_bound(items, items + count, fd, [](const list_item &a, int value) {
      return a.fd < value;
    });
    if (first->position == position++ && keep(fd))
      x = update_environment_buffer_entry(x, fd);
  });
}
