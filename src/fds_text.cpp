#include "fds_text.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <fcntl.h>

#include "raw_syscall.hpp"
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

// Calls `item(fd)` for each item of a descriptor list that the start-up
// takes, in text order: only text followed by a comma is an item, an
// empty one is skipped, and so is a negative value. An item's conversion
// stops at its comma as it would at a NUL put there.
template <typename Item>
[[gnu::always_inline]] inline void for_each_item(const char *text, Item item) noexcept {
  for (const char *last = text, *c = text; *c != '\0'; ++c) {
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

// A list entry and where it stood, for finding repeats by sorting.
struct repeat_entry {
  int fd;
  std::size_t position;
};

// Drops later repeats from list[0..count) in place, keeping the order;
// returns the new count. In n log n with `sorted` (room for `count`
// entries): a sorted copy of (descriptor, position) finds the repeats.
// Without it (null), a quadratic scan does the same.
std::size_t remove_repeats(int *list, std::size_t count, repeat_entry *sorted) noexcept {
  if (count < 2)
    return count;
  if (sorted == nullptr) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      int fd = list[i];
      if (std::find(list, list + kept, fd) == list + kept)
        list[kept++] = fd;
    }
    return kept;
  }
  for (std::size_t i = 0; i < count; ++i)
    sorted[i] = {list[i], i};
  // A heap sort: no recursion, so the stack use stays the same however long
  // the list (the start-up may run on a small signal stack).
  auto before = [](const repeat_entry &a, const repeat_entry &b) {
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
  if (!repeats)
    return count;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (list[i] >= 0)
      list[kept++] = list[i];
  return kept;
}

// remove_repeats with scratch memory of its own from mmap. Keeps errno.
std::size_t remove_repeats_mapped(int *list, std::size_t count) noexcept {
  if (count < 2)
    return count;
  const std::size_t bytes = fds_repeats_scratch_bytes(count);
  int saved_errno = errno;
  void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  count = remove_repeats(list, count, memory != MAP_FAILED ? static_cast<repeat_entry *>(memory) : nullptr);
  if (memory != MAP_FAILED)
    munmap(memory, bytes);
  errno = saved_errno;
  return count;
}

}  // namespace

std::size_t fds_repeats_scratch_bytes(std::size_t count) noexcept {
  return count * sizeof(repeat_entry);
}

namespace {

// Leaving out the descriptors that are not open, at the start-up. Up to 16
// descriptors fit in a buffer on the stack; more get one of their own from
// mmap, so that a long list costs one call too. Where that memory cannot be
// had they go 16 at a time, and where the kernel refuses that many at once
// (more than RLIMIT_NOFILE), as many at a time as the limit allows; a group
// that poll still refuses is tested one descriptor at a time with
// fcntl(F_GETFD). The helpers are in line, so that the
// whole test is one frame inside the reader's: the start-up may run on a
// small signal stack.

constexpr std::size_t local_room = 16;

// poll(fds, n, 0), made directly: the start-up makes it in every program.
[[gnu::always_inline]] inline int poll_now(pollfd *fds, std::size_t n) noexcept {
  return static_cast<int>(raw_syscall(SYS_poll, reinterpret_cast<long>(fds), static_cast<long>(n), 0));
}

// Where the next descriptor to test comes from: the view's table bits in
// order, then the list entries from `list_index` on.
struct cursor {
  int table_fd;
  std::size_t list_index;
};

[[gnu::always_inline]] inline int next_candidate(const fds_view &view, const int *list, cursor &at) noexcept {
  while (at.table_fd < fds_view::table_size) {
    // The next table bit from at.table_fd on.
    const int word = at.table_fd / 64;
    const std::uint64_t bits = view.table[word] & (~std::uint64_t{0} << (at.table_fd % 64));
    if (bits != 0) {
      const int fd = word * 64 + __builtin_ctzll(bits);
      at.table_fd = fd + 1;
      return fd;
    }
    at.table_fd = (word + 1) * 64;
  }
  // NOLINTNEXTLINE(clang-analyzer-core.NullDereference): past the table only while list entries remain, so the list exists
  return list[at.list_index++];
}

// Notes the closed ones among the `n` descriptors that poll answered in
// `polled`, whose list entries start at `list_index`: as table bits in
// `closed`, and as -1 in `list`. Returns whether a list entry was dropped.
[[gnu::always_inline]] inline bool note_closed(const pollfd *polled, std::size_t n, std::size_t list_index,
                                               std::uint64_t *closed, int *list) noexcept {
  bool list_dropped = false;
  for (std::size_t k = 0; k < n; ++k) {
    int fd = polled[k].fd;
    bool is_closed = (polled[k].revents & POLLNVAL) != 0;
    if (fd < fds_view::table_size) {
      if (is_closed)
        closed[fd / 64] |= std::uint64_t{1} << (fd % 64);
    } else {
      if (is_closed) {
        // NOLINTNEXTLINE(clang-analyzer-core.NullDereference): a descriptor above the table came from the list, so it exists
        list[list_index] = -1;  // taken out by the caller
        list_dropped = true;
      }
      ++list_index;
    }
  }
  return list_dropped;
}

// Polls the `total` candidates, `room` at a time in `buffer`, and notes the
// closed ones as note_closed does. Returns whether a list entry was dropped.
[[gnu::always_inline]] inline bool poll_candidates(const fds_view &view, int *list, std::size_t first,
                                                   std::size_t total, pollfd *buffer, std::size_t room,
                                                   std::uint64_t *closed) noexcept {
  bool list_dropped = false;
  cursor at{0, first};
  for (std::size_t done = 0; done < total;) {
    const cursor chunk_start = at;
    const std::size_t n = total - done < room ? total - done : room;
    for (std::size_t k = 0; k < n; ++k)
      buffer[k] = {next_candidate(view, list, at), 0, 0};
    if (poll_now(buffer, n) < 0) {
      if (errno == EINTR) {
        // The C library's own signals are not blocked in the start-up.
        at = chunk_start;
        continue;
      }
      // More at once than the descriptor limit allows: the same again, as
      // many at a time as it does; below that, one at a time.
      rlimit limit;
      if (errno == EINVAL && n > 1 && getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= 1 &&
          limit.rlim_cur < n) {
        room = static_cast<std::size_t>(limit.rlim_cur);
        at = chunk_start;
        continue;
      }
      for (std::size_t k = 0; k < n; ++k)
        buffer[k].revents = raw_syscall(SYS_fcntl, buffer[k].fd, F_GETFD) < 0 && errno == EBADF ? POLLNVAL : 0;
    }
    list_dropped |= note_closed(buffer, n, chunk_start.list_index, closed, list);
    done += n;
  }
  return list_dropped;
}

// Drops from `view` the descriptors that are not open: those of its table,
// and its list entries from `first` on (the list in `list`, writable; null
// when the view has none). One poll with no timeout tells them all,
// POLLNVAL marking a closed one. Keeps errno.
void drop_closed(fds_view &view, int *list, std::size_t first) noexcept {
  // List entries from `first` exist only when the view has a list (its count
  // counts from `first` then); without one its count is 0 and `first` may
  // not be.
  std::size_t total = list != nullptr ? view.count - first : 0;
  view.for_each_in_table([&](int) { ++total; });
  if (total == 0)
    return;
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
  std::uint64_t closed[fds_view::table_size / 64] = {};
  const bool list_dropped = poll_candidates(view, list, first, total, buffer, room, closed);
  if (mapped != MAP_FAILED)
    munmap(mapped, mapped_bytes);
  errno = saved_errno;
  for (std::size_t i = 0; i < fds_view::table_size / 64; ++i)
    view.table[i] &= ~closed[i];
  if (list_dropped) {
    std::size_t kept = first;
    for (std::size_t i = first; i < view.count; ++i)
      if (list[i] >= 0)
        list[kept++] = list[i];
    view.count = kept;
  }
}

}  // namespace

void tracked_fds_read(const char *text, bool only_open) noexcept {
  std::size_t commas = 0;
  for (const char *c = text; *c != '\0'; ++c)
    commas += *c == ',';

  // Read apart and published at the end, the list in one store: a thread
  // that scans the list meanwhile sees it whole, before or after.
  fds_view read;
  int *list = nullptr;
  std::size_t space = 0;
  const std::size_t first_new = tracked_fds_list_length();
  bool list_memory_failed = false;
  for_each_item(text, [&](int fd) {
    if (fd < tracked_fds_table_size) {
      read.add_to_table(fd);
      return;
    }
    // Sized once for every item; without the memory, the list part is left
    // out.
    if (list == nullptr && !list_memory_failed) {
      space = first_new + commas + tracked_fds_list_growth;
      list = tracked_fds_list_copy(space);
      read.count = first_new;
      list_memory_failed = list == nullptr;
    }
    if (list != nullptr)
      list[read.count++] = fd;
  });
  // A descriptor named twice gets one entry, so that one close untracks it.
  if (list != nullptr)
    read.count = remove_repeats_mapped(list, read.count);
  read.list = list;
  if (only_open)
    drop_closed(read, list, first_new);
  tracked_fds_publish(read, list, space);
}

fds_view fds_view_of_text(const char *text) noexcept {
  fds_view view;
  for_each_item(text, [&](int fd) {
    if (fd < fds_view::table_size)
      view.add_to_table(fd);
    else
      ++view.count;
  });
  return view;
}

void fds_view_fill_list(fds_view &view, const char *text, int *room, void *scratch) noexcept {
  const std::size_t room_entries = view.count;
  std::size_t count = 0;
  for_each_item(text, [&](int fd) {
    if (fd >= fds_view::table_size && count < room_entries)
      room[count++] = fd;
  });
  view.list = room;
  view.count = remove_repeats(room, count, static_cast<repeat_entry *>(scratch));
}

namespace {

constexpr int decimal_length(int fd) noexcept {
  int length = 1;
  for (; fd >= 10; fd /= 10)
    ++length;
  return length;
}

// Appends "<fd>," at `x` (fd >= 0), NUL-terminated; returns the position of
// that NUL.
char *write_item(char *x, int fd) noexcept {
  int length = decimal_length(fd);
  for (int i = length - 1; i >= 0; --i, fd /= 10)
    x[i] = static_cast<char>('0' + fd % 10);
  x[length] = ',';
  x[length + 1] = '\0';
  return x + length + 1;
}

}  // namespace

std::size_t fds_text_size(const fds_view &view) noexcept {
  std::size_t bytes = view.count * fds_item_bytes + 1;
  view.for_each_in_table([&](int fd) { bytes += static_cast<std::size_t>(decimal_length(fd)) + 1; });
  return bytes;
}

void write_fds_text(const fds_view &view, char *x, std::size_t size, int (*keep)(int fd)) noexcept {
  const char *const end = x + size;
  // An item writes its digits, the comma and a NUL from x. The table is
  // walked one descriptor at a time, which keeps fewer values live than a
  // walk of its bits: the frame stays small on the exec path.
  auto write = [keep, end](char *at, int fd) {
    return fd >= 0 && end - at >= decimal_length(fd) + 2 && (keep == nullptr || keep(fd)) ? write_item(at, fd) : at;
  };
  for (int fd = 0; fd < fds_view::table_size; ++fd)
    if (view.in_table(fd))
      x = write(x, fd);
  // The tracked set's list may change under another thread meanwhile: its
  // entries are read one by one as it writes them, atomically.
  for (std::size_t i = 0; i < view.count; ++i)
    x = write(x, __atomic_load_n(&view.list[i], __ATOMIC_RELAXED));
}
