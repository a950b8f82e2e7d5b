#include "tracked_set.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/mman.h>

constinit std::atomic<int> tracked_fds[tracked_fds_table_size];
constinit std::atomic<std::size_t> tracked_fds_list_count{0};

namespace {

// The overflow list's entries, and their room in entries.
constinit std::atomic<int *> tracked_fds_list{nullptr};
std::size_t tracked_fds_list_space;

constexpr std::size_t page = 4096;  // x86-64 and i386 alike

// In front of the entries of each mapping: the mapping before it (kept for
// readers that may still scan it) and its size.
// The entries start 32 bytes in on both ABIs, aligned as mmap gives them.
struct alignas(32) mapping_header {
  int *previous;
  std::size_t bytes;
};
static_assert(sizeof(mapping_header) == 32);

mapping_header *header_of(int *list) noexcept {
  return reinterpret_cast<mapping_header *>(list) - 1;
}

std::size_t mapped_bytes() noexcept {
  int *list = tracked_fds_list.load(std::memory_order_relaxed);
  return list == nullptr ? 0 : header_of(list)->bytes;
}

// The entries of a new mapping of at least `bytes`, or null. Keeps errno.
int *map_list(std::size_t bytes) noexcept {
  int saved_errno = errno;
  void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  errno = saved_errno;
  if (memory == MAP_FAILED)
    return nullptr;
  auto *header = static_cast<mapping_header *>(memory);
  header->previous = nullptr;
  header->bytes = bytes;
  return reinterpret_cast<int *>(header + 1);
}

// Bytes of a mapping for `space` entries, in whole pages; 0 when too many.
std::size_t bytes_for(std::size_t space) noexcept {
  if (space > (SIZE_MAX - sizeof(mapping_header) - page) / sizeof(int))
    return 0;
  return (sizeof(mapping_header) + space * sizeof(int) + page - 1) / page * page;
}

// Makes `list` with its first `count` entries the set's list: every change
// that adds entries ends here. The pointer goes first and readers load the
// count first (tracked_fds_listed), so a reader that finds the new count
// finds the new pointer, and one that finds the old count finds at least
// that many entries under either pointer: a new mapping holds a copy of the
// old entries, and the old one stays.
void publish_list(int *list, std::size_t count) noexcept {
  tracked_fds_list.store(list, std::memory_order_release);
  tracked_fds_list_count.store(count, std::memory_order_release);
}

// The list cut to its first `count` entries, in place: the count alone.
void shorten_list(std::size_t count) noexcept {
  tracked_fds_list_count.store(count, std::memory_order_release);
}

// The list's memory with room for `space` entries: the current mapping, or
// a new one that holds a copy of the entries and is published with the
// change that needed it. Null when the memory cannot be had, the list then
// being as it was.
int *room_for(std::size_t space) noexcept {
  int *old = tracked_fds_list.load(std::memory_order_relaxed);
  std::size_t bytes = bytes_for(space);
  if (bytes == 0)
    return nullptr;
  if (bytes <= mapped_bytes())
    return old;
  // Geometric, so that the mappings kept for readers stay within twice the
  // last one.
  std::size_t doubled = 2 * mapped_bytes();
  std::size_t count = tracked_fds_list_count.load(std::memory_order_relaxed);
  int *list = map_list(doubled > bytes ? doubled : bytes);
  if (list == nullptr && doubled > bytes)
    list = map_list(bytes);
  if (list == nullptr)
    return nullptr;
  if (old != nullptr)
    std::copy(old, old + count, list);
  header_of(list)->previous = old;
  return list;
}

// Appends `fd`, growing the list by tracked_fds_list_growth entries when it
// is full; when the memory cannot be had, `fd` is left out.
void append(int fd) noexcept {
  const std::size_t count = tracked_fds_list_count.load(std::memory_order_relaxed);
  int *list = tracked_fds_list.load(std::memory_order_relaxed);
  if (count >= tracked_fds_list_space) {
    const std::size_t space = tracked_fds_list_space + tracked_fds_list_growth;
    list = room_for(space);
    if (list == nullptr)
      return;
    tracked_fds_list_space = space;
  }
  list[count] = fd;
  publish_list(list, count + 1);
}

// Keeps the list entries for which `keep` holds, in their order.
template <typename Keep>
void filter_list(Keep keep) noexcept {
  int *list = tracked_fds_list.load(std::memory_order_relaxed);
  const std::size_t count = tracked_fds_list_count.load(std::memory_order_relaxed);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (keep(list[i]))
      list[kept++] = list[i];
  shorten_list(kept);
}

}  // namespace

tracked_list tracked_fds_listed() noexcept {
  const std::size_t count = tracked_fds_list_count.load(std::memory_order_acquire);
  return {tracked_fds_list.load(std::memory_order_acquire), count};
}

fds_view tracked_fds_view() noexcept {
  fds_view view;
  for (int fd = 0; fd < tracked_fds_table_size; ++fd)
    if (tracked_fds[fd].load(std::memory_order_relaxed) != 0)
      view.add_to_table(fd);
  const tracked_list listed = tracked_fds_listed();
  view.list = listed.entries;
  view.count = listed.count;
  return view;
}

void tracked_fds_list_clear() noexcept {
  shorten_list(0);
}

int *tracked_fds_list_copy(std::size_t space) noexcept {
  const std::size_t count = tracked_fds_list_count.load(std::memory_order_relaxed);
  if (space < count)
    space = count;
  std::size_t bytes = bytes_for(space);
  int *list = bytes == 0 ? nullptr : map_list(bytes);
  if (list == nullptr)
    return nullptr;
  if (int *old = tracked_fds_list.load(std::memory_order_relaxed))
    std::copy(old, old + count, list);
  return list;
}

void tracked_fds_publish(const fds_view &read, int *list, std::size_t space) noexcept {
  read.for_each_in_table([](int fd) { tracked_fds[fd].store(1, std::memory_order_relaxed); });
  if (list == nullptr)
    return;
  header_of(list)->previous = tracked_fds_list.load(std::memory_order_relaxed);
  tracked_fds_list_space = space;
  publish_list(list, read.count);
}

int tracked_fds_find_slow(int fd) noexcept {
  const tracked_list listed = tracked_fds_listed();
  for (std::size_t i = 0; i < listed.count; ++i)
    if (listed.entries[i] == fd)
      return 1;
  return 0;
}

void tracked_fds_add(int fd) noexcept {
  if (fd < tracked_fds_table_size) {
    tracked_fds[fd].store(1, std::memory_order_relaxed);
    return;
  }
  append(fd);
}

int tracked_fds_remove(int fd) noexcept {
  if (fd < tracked_fds_table_size)
    return tracked_fds_table_remove(fd);
  int *list = tracked_fds_list.load(std::memory_order_relaxed);
  const std::size_t count = tracked_fds_list_count.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) {
    if (list[i] == fd) {
      std::copy(list + i + 1, list + count, list + i);
      shorten_list(count - 1);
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

std::size_t tracked_fds_list_kept_bytes() noexcept {
  std::size_t bytes = 0;
  for (int *list = tracked_fds_list.load(); list != nullptr; list = header_of(list)->previous)
    bytes += header_of(list)->bytes;
  return bytes;
}

void tracked_fds_start_over() noexcept {
  for (auto &flag : tracked_fds)
    flag.store(0, std::memory_order_relaxed);
  for (int *list = tracked_fds_list.load(); list != nullptr;) {
    mapping_header *header = header_of(list);
    list = header->previous;
    munmap(header, header->bytes);
  }
  publish_list(nullptr, 0);
  tracked_fds_list_space = 0;
}
