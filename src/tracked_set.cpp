#include "tracked_set.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/mman.h>

constinit std::atomic<int> tracked_fds[tracked_fds_table_size];
constinit std::atomic<int *> tracked_fds_list{nullptr};
constinit std::atomic<std::size_t> tracked_fds_list_count{0};
std::size_t tracked_fds_list_space;

namespace {

constexpr std::size_t page = 4096;  // x86-64

// In front of the entries of each mapping: the mapping before it (kept for
// readers that may still scan it) and its size.
struct mapping_header {
  int *previous;
  std::size_t bytes;
  std::size_t pad[2];  // the entries start 32 bytes in, aligned as mmap gives them
};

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

// Makes the list's memory hold `space` entries. Keeps the entries; false
// when the memory cannot be had, the list then being as it was.
bool reserve_list(std::size_t space) noexcept {
  std::size_t bytes = bytes_for(space);
  if (bytes == 0)
    return false;
  if (bytes <= mapped_bytes())
    return true;
  // Geometric, so that the mappings kept for readers stay within twice the
  // last one.
  std::size_t doubled = 2 * mapped_bytes();
  std::size_t count = tracked_fds_list_count.load(std::memory_order_relaxed);
  int *list = map_list(doubled > bytes ? doubled : bytes);
  if (list == nullptr && doubled > bytes)
    list = map_list(bytes);
  if (list == nullptr)
    return false;
  int *old = tracked_fds_list.load(std::memory_order_relaxed);
  if (old != nullptr)
    std::copy(old, old + count, list);
  header_of(list)->previous = old;
  tracked_fds_list.store(list, std::memory_order_release);
  return true;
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
  tracked_fds_list_count.store(kept, std::memory_order_release);
}

}  // namespace

void tracked_fds_list_append(int fd, std::size_t space) noexcept {
  const std::size_t count = tracked_fds_list_count.load(std::memory_order_relaxed);
  if (count >= tracked_fds_list_space) {
    if (!reserve_list(space))
      return;
    tracked_fds_list_space = space;
  }
  tracked_fds_list.load(std::memory_order_relaxed)[count] = fd;
  tracked_fds_list_count.store(count + 1, std::memory_order_release);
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

void tracked_fds_list_publish(int *list, std::size_t count, std::size_t space) noexcept {
  header_of(list)->previous = tracked_fds_list.load(std::memory_order_relaxed);
  tracked_fds_list_space = space;
  tracked_fds_list.store(list, std::memory_order_release);
  tracked_fds_list_count.store(count, std::memory_order_release);
}

// In n log n: a sorted scratch copy of (descriptor, position) finds the
// repeats. Without memory for the copy, a quadratic scan does the same.
std::size_t tracked_fds_remove_repeats(int *list, std::size_t count) noexcept {
  if (count < 2)
    return count;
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
      int fd = list[i];
      if (std::find(list, list + kept, fd) == list + kept)
        list[kept++] = fd;
    }
    return kept;
  }
  auto *sorted = static_cast<entry *>(memory);
  for (std::size_t i = 0; i < count; ++i)
    sorted[i] = {list[i], i};
  // A heap sort: no recursion, so the stack use stays the same however long
  // the list (the start-up may run on a small signal stack).
  auto before = [](const entry &a, const entry &b) {
    return a.fd != b.fd ? a.fd < b.fd : a.position < b.position;
  };
  std::make_heap(sorted, sorted + count, before);
  std::sort_heap(sorted, sorted + count, before);
  bool repeats = false;
  // List entries are above 255, so -1 can mark a repeat in place.
  for (std::size_t i = 1; i < count; ++i) {
    if (sorted[i].fd == sorted[i - 1].fd) {
      list[sorted[i].position] = -1;
      repeats = true;
    }
  }
  saved_errno = errno;
  munmap(memory, bytes);
  errno = saved_errno;
  if (!repeats)
    return count;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (list[i] >= 0)
      list[kept++] = list[i];
  return kept;
}

void tracked_fds_list_remove_repeats() noexcept {
  int *list = tracked_fds_list.load(std::memory_order_relaxed);
  std::size_t count = tracked_fds_list_count.load(std::memory_order_relaxed);
  if (list != nullptr)
    tracked_fds_list_count.store(tracked_fds_remove_repeats(list, count), std::memory_order_release);
}

int tracked_fds_find_slow(int fd) noexcept {
  const std::size_t count = tracked_fds_list_count.load(std::memory_order_acquire);
  const int *list = tracked_fds_list.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i)
    if (list[i] == fd)
      return 1;
  return 0;
}

void tracked_fds_add(int fd) noexcept {
  if (fd < tracked_fds_table_size) {
    tracked_fds[fd].store(1, std::memory_order_relaxed);
    return;
  }
  tracked_fds_list_append(fd, tracked_fds_list_space + tracked_fds_list_growth);
}

int tracked_fds_remove(int fd) noexcept {
  if (fd < tracked_fds_table_size)
    return tracked_fds_table_remove(fd);
  int *list = tracked_fds_list.load(std::memory_order_relaxed);
  const std::size_t count = tracked_fds_list_count.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) {
    if (list[i] == fd) {
      std::copy(list + i + 1, list + count, list + i);
      tracked_fds_list_count.store(count - 1, std::memory_order_release);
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

std::size_t tracked_fds_list_kept_bytes() noexcept {
  std::size_t bytes = 0;
  for (int *list = tracked_fds_list.load(); list != nullptr; list = header_of(list)->previous)
    bytes += header_of(list)->bytes;
  return bytes;
}

void tracked_fds_list_release() noexcept {
  for (int *list = tracked_fds_list.load(); list != nullptr;) {
    mapping_header *header = header_of(list);
    list = header->previous;
    munmap(header, header->bytes);
  }
  tracked_fds_list.store(nullptr);
  tracked_fds_list_count.store(0);
  tracked_fds_list_space = 0;
}
