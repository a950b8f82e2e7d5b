#include "child_changes.hpp"

#include <cstdint>
#include <sys/syscall.h>
#include <unistd.h>

#include "tracked_set.hpp"

namespace {

struct change {
  unsigned int first, last;  // a single descriptor: first == last
  int tracked;
};

// Enough for what a spawning library does between vfork and exec (Python:
// three dup2, two close, one close_range).
constexpr std::size_t capacity = 32;

// What a full log can no longer say is kept as "lost": a descriptor of the
// table changed after the log filled up, or any above it. A lost number
// counts as untracked, so what the exec hands on is never a number the
// child made a copy of something else: it may mark less, never wrongly.
struct change_log {
  long owner;
  std::size_t count;
  change entries[capacity];
  std::uint64_t lost[tracked_fds_table_size / 64];
  bool lost_above_table;
};

constinit thread_local change_log changes [[gnu::tls_model("initial-exec")]] = {};

long self() noexcept {
  return syscall(SYS_gettid);
}

void record(unsigned int first, unsigned int last, int tracked) noexcept {
  const long tid = self();
  if (changes.owner != tid) {
    changes.owner = tid;
    changes.count = 0;
    for (auto &word : changes.lost)
      word = 0;
    changes.lost_above_table = false;
  }
  if (changes.count < capacity) {
    changes.entries[changes.count++] = {first, last, tracked};
    return;
  }
  for (unsigned int fd = first; fd <= last && fd < tracked_fds_table_size; ++fd)
    changes.lost[fd / 64] |= std::uint64_t{1} << (fd % 64);
  if (last >= tracked_fds_table_size)
    changes.lost_above_table = true;
}

// The log's last word on `fd`: 1 or 0, or -1 when it has none; 0 for a
// lost number.
int logged(int fd) noexcept {
  const unsigned int u = static_cast<unsigned int>(fd);
  if (u < tracked_fds_table_size ? (changes.lost[u / 64] >> (u % 64) & 1) != 0 : changes.lost_above_table)
    return 0;
  for (std::size_t i = changes.count; i > 0; --i) {
    const change &c = changes.entries[i - 1];
    if (u >= c.first && u <= c.last)
      return c.tracked;
  }
  return -1;
}

}  // namespace

void child_changes_set(int fd, int tracked) noexcept {
  if (fd >= 0)
    record(static_cast<unsigned int>(fd), static_cast<unsigned int>(fd), tracked);
}

void child_changes_clear_range(unsigned int first, unsigned int last) noexcept {
  record(first, last, 0);
}

bool child_changes_present() noexcept {
  if (changes.owner == 0)
    return false;
  if (changes.owner != self()) {
    changes.owner = 0;
    return false;
  }
  return true;
}

bool child_changes_maybe() noexcept {
  return changes.owner != 0;
}

int child_tracked(int fd) noexcept {
  if (fd < 0)
    return 0;
  if (changes.owner == self()) {
    const int word = logged(fd);
    if (word >= 0)
      return word;
  }
  return tracked_fds_find(fd);
}

// With the log present: its last word on each descriptor, else the set's.
fds_view child_changes_view() noexcept {
  fds_view view;
  for (int fd = 0; fd < tracked_fds_table_size; ++fd) {
    const int word = logged(fd);
    if (word >= 0 ? word != 0 : tracked_fds_find(fd) != 0)
      view.add_to_table(fd);
  }
  view.count = tracked_fds_list_length() + changes.count;
  return view;
}

void child_changes_fill_list(fds_view &view, int *room) noexcept {
  // Another thread of the parent may grow the set's list meanwhile: what
  // does not fit the room is left out.
  const std::size_t room_entries = view.count;
  std::size_t count = 0;
  auto put = [&](int fd) {
    if (count < room_entries)
      room[count++] = fd;
  };
  tracked_fds_for_each_listed([&](int fd) {
    if (logged(fd) != 0)
      put(fd);
  });
  for (std::size_t i = 0; i < changes.count; ++i) {
    const change &c = changes.entries[i];
    const int fd = static_cast<int>(c.first);
    if (c.first != c.last || c.tracked == 0 || fd < tracked_fds_table_size || tracked_fds_find(fd) ||
        logged(fd) != 1)
      continue;
    // Once, at the log's last word on it.
    bool last_word = true;
    for (std::size_t j = i + 1; j < changes.count; ++j)
      if (c.first >= changes.entries[j].first && c.first <= changes.entries[j].last)
        last_word = false;
    if (last_word)
      put(fd);
  }
  view.list = room;
  view.count = count;
}
