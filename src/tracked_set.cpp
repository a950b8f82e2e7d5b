#include "tracked_set.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/mman.h>

constinit std::atomic<int> tracked_fds[tracked_fds_table_size];
int *tracked_fds_list;
std::size_t tracked_fds_list_count;
std::size_t tracked_fds_list_space;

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

// Keeps the list entries for which `keep` holds, in their order.
template <typename Keep>
void filter_list(Keep keep) noexcept {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < tracked_fds_list_count; ++i)
    if (keep(tracked_fds_list[i]))
      tracked_fds_list[kept++] = tracked_fds_list[i];
  tracked_fds_list_count = kept;
}

}  // namespace

void tracked_fds_list_append(int fd, std::size_t space) noexcept {
  if (tracked_fds_list_count >= tracked_fds_list_space) {
    if (!reserve_list(space))
      return;
    tracked_fds_list_space = space;
  }
  tracked_fds_list[tracked_fds_list_count++] = fd;
}

// In n log n: a sorted scratch copy of (descriptor, position) finds the
// repeats. Without memory for the copy, a quadratic scan does the same.
void tracked_fds_list_remove_repeats() noexcept {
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
  tracked_fds_list_append(fd, tracked_fds_list_space + tracked_fds_list_growth);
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
