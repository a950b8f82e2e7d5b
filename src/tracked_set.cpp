#include "tracked_set.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// A list slot whose entry was removed; list entries are above 255.
constexpr int free_slot = -1;
// Free slots below the count; written under the writers' lock only.
std::size_t tracked_fds_list_free;

// The thread changing the list (its id), or 0. Changes are made one at a
// time, so that two threads growing the list cannot lose an entry; readers
// take no lock. The holder runs with signals blocked, so that a handler on
// its own thread never waits for it; a holder that is not there (a child
// forked while another thread held it) is taken over.
constinit std::atomic<int> list_writer{0};

long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0) noexcept {
  return syscall(number, a, b, c, d);
}

// Every signal but the two the C library's threads need (cancellation and
// set*id, 32 and 33).
constexpr std::uint64_t writer_blocked_signals = ~std::uint64_t{0} & ~(std::uint64_t{3} << 31);

class list_writer_lock {
 public:
  list_writer_lock() noexcept {
    const int saved_errno = errno;
    masked_ = raw_call(SYS_rt_sigprocmask, SIG_BLOCK, reinterpret_cast<long>(&writer_blocked_signals),
                       reinterpret_cast<long>(&previous_), sizeof previous_) == 0;
    const int self = static_cast<int>(raw_call(SYS_gettid));
    for (;;) {
      int seen = 0;
      if (list_writer.compare_exchange_strong(seen, self, std::memory_order_acquire))
        break;
      const bool gone = seen == self || (raw_call(SYS_tgkill, raw_call(SYS_getpid), seen, 0) < 0 && errno == ESRCH);
      if (gone && list_writer.compare_exchange_strong(seen, self, std::memory_order_acquire))
        break;
      raw_call(SYS_sched_yield);
    }
    errno = saved_errno;
  }
  list_writer_lock(const list_writer_lock &) = delete;
  list_writer_lock &operator=(const list_writer_lock &) = delete;
  ~list_writer_lock() {
    list_writer.store(0, std::memory_order_release);
    if (masked_) {
      const int saved_errno = errno;
      raw_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&previous_), 0, sizeof previous_);
      errno = saved_errno;
    }
  }

 private:
  std::uint64_t previous_ = 0;
  bool masked_ = false;
};

// Entries are read and written one at a time with atomic loads and
// stores: readers scan without a lock while a writer changes entries.
int entry_at(const int *list, std::size_t i) noexcept {
  return __atomic_load_n(&list[i], __ATOMIC_ACQUIRE);
}
void set_entry(int *list, std::size_t i, int fd) noexcept {
  __atomic_store_n(&list[i], fd, __ATOMIC_RELEASE);
}

// Makes `list` with its first `count` entries the set's list: every change
// that adds entries at the end ends here. The pointer goes first and readers
// load the count first (tracked_fds_listed), so a reader that finds the new
// count finds the new pointer, and one that finds the old count finds at
// least that many entries under either pointer: a new mapping holds a copy
// of the old entries, and the old one stays.
void publish_list(int *list, std::size_t count) noexcept {
  tracked_fds_list.store(list, std::memory_order_release);
  tracked_fds_list_count.store(count, std::memory_order_release);
}

// The count lowered past the free slots at the end, so that a list emptied
// entry by entry is empty again.
void trim_list(int *list) noexcept {
  std::size_t count = tracked_fds_list_count.load(std::memory_order_relaxed);
  while (count > 0 && entry_at(list, count - 1) == free_slot) {
    --count;
    --tracked_fds_list_free;
  }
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

// Adds `fd` in the first free slot, or appends it, growing the list by
// tracked_fds_list_growth entries when it is full; when the memory cannot be
// had, `fd` is left out. An entry never moves once written, so a reader
// scanning meanwhile finds every entry that stays.
void append(int fd) noexcept {
  const std::size_t count = tracked_fds_list_count.load(std::memory_order_relaxed);
  int *list = tracked_fds_list.load(std::memory_order_relaxed);
  for (std::size_t i = 0; tracked_fds_list_free > 0 && i < count; ++i) {
    if (entry_at(list, i) == free_slot) {
      set_entry(list, i, fd);
      --tracked_fds_list_free;
      return;
    }
  }
  if (count >= tracked_fds_list_space) {
    const std::size_t space = tracked_fds_list_space + tracked_fds_list_growth;
    list = room_for(space);
    if (list == nullptr)
      return;
    tracked_fds_list_space = space;
  }
  set_entry(list, count, fd);
  publish_list(list, count + 1);
}

// Frees the slots of the list entries for which `drop` holds, and hands
// each such descriptor to `dropped`.
template <typename Drop, typename Dropped>
void drop_entries(Drop drop, Dropped dropped) noexcept {
  int *list = tracked_fds_list.load(std::memory_order_relaxed);
  const std::size_t count = tracked_fds_list_count.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = entry_at(list, i);
    if (fd != free_slot && drop(fd)) {
      set_entry(list, i, free_slot);
      ++tracked_fds_list_free;
      dropped(fd);
    }
  }
  if (list != nullptr)
    trim_list(list);
}

}  // namespace

tracked_list tracked_fds_listed() noexcept {
  const std::size_t count = tracked_fds_list_count.load(std::memory_order_acquire);
  return {tracked_fds_list.load(std::memory_order_acquire), count};
}

int tracked_fds_listed_entry(const tracked_list &listed, std::size_t i) noexcept {
  return entry_at(listed.entries, i);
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

// The start-up's, which no other change can meet: every other one waits for
// the start-up first.
void tracked_fds_list_clear() noexcept {
  tracked_fds_list_count.store(0, std::memory_order_release);
  tracked_fds_list_free = 0;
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
    for (std::size_t i = 0; i < count; ++i)
      list[i] = entry_at(old, i);
  return list;
}

void tracked_fds_publish(const fds_view &read, int *list, std::size_t space) noexcept {
  read.for_each_in_table([](int fd) { tracked_fds[fd].store(1, std::memory_order_relaxed); });
  if (list == nullptr)
    return;
  list_writer_lock lock;
  header_of(list)->previous = tracked_fds_list.load(std::memory_order_relaxed);
  tracked_fds_list_space = space;
  tracked_fds_list_free = static_cast<std::size_t>(std::count(list, list + read.count, free_slot));
  publish_list(list, read.count);
  trim_list(list);
}

int tracked_fds_find_slow(int fd) noexcept {
  const tracked_list listed = tracked_fds_listed();
  for (std::size_t i = 0; i < listed.count; ++i)
    if (entry_at(listed.entries, i) == fd)
      return 1;
  return 0;
}

void tracked_fds_add(int fd) noexcept {
  if (fd < tracked_fds_table_size) {
    tracked_fds[fd].store(1, std::memory_order_relaxed);
    return;
  }
  list_writer_lock lock;
  append(fd);
}

int tracked_fds_remove(int fd) noexcept {
  if (static_cast<unsigned>(fd) < tracked_fds_table_size)
    return tracked_fds_table_remove(fd);
  if (fd < 0 || tracked_fds_list_empty())
    return 0;
  list_writer_lock lock;
  int removed = 0;
  drop_entries([fd](int entry) { return entry == fd; }, [&](int) { removed = 1; });
  return removed;
}

void tracked_fds_remove_range(unsigned int first, unsigned int last, tracked_fds_removal *removal) noexcept {
  for (unsigned int fd = first; fd <= last && fd < tracked_fds_table_size; ++fd) {
    if (tracked_fds_table_remove(static_cast<int>(fd)) != 0 && removal != nullptr)
      removal->table.add_to_table(static_cast<int>(fd));
  }
  if (last < tracked_fds_table_size || tracked_fds_list_empty())
    return;
  list_writer_lock lock;
  drop_entries(
      [=](int fd) { return static_cast<unsigned int>(fd) >= first && static_cast<unsigned int>(fd) <= last; },
      [=](int fd) {
        if (removal != nullptr && removal->listed_count < tracked_fds_removal::listed_room)
          removal->listed[removal->listed_count++] = fd;
      });
}

void tracked_fds_restore(const tracked_fds_removal &removal) noexcept {
  removal.table.for_each_in_table([](int fd) { tracked_fds[fd].store(1, std::memory_order_relaxed); });
  for (std::size_t i = 0; i < removal.listed_count; ++i)
    if (!tracked_fds_find(removal.listed[i]))
      tracked_fds_add(removal.listed[i]);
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
  tracked_fds_list_free = 0;
  list_writer.store(0, std::memory_order_relaxed);
}
