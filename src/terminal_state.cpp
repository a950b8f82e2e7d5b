#include "terminal_state.hpp"

#include <cstdint>

#include "tracked_set.hpp"

namespace {

constinit terminal_file files[terminal_files_count];
// Bit i: files[i] belongs to some descriptor.
constinit std::atomic<std::uint32_t> files_in_use{0};
static_assert(terminal_files_count <= 32);

// Per descriptor of the table: 1 + the index of its file's state, 0 none.
constinit std::atomic<unsigned char> table_entries[tracked_fds_table_size];

// Descriptors above the table: a few pairs of (descriptor + 1, 1 + index).
constexpr unsigned high_entries_count = 16;
struct high_entry {
  std::atomic<int> fd_plus_one{0};
  std::atomic<unsigned char> entry{0};
};
constinit high_entry high_entries[high_entries_count];

std::atomic<unsigned char> *entry_of(int fd, bool make) noexcept {
  if (static_cast<unsigned>(fd) < tracked_fds_table_size)
    return &table_entries[fd];
  if (fd < 0)
    return nullptr;
  for (high_entry &high : high_entries)
    if (high.fd_plus_one.load(std::memory_order_relaxed) == fd + 1)
      return &high.entry;
  if (!make)
    return nullptr;
  for (high_entry &high : high_entries) {
    int expected = 0;
    if (high.fd_plus_one.compare_exchange_strong(expected, fd + 1, std::memory_order_relaxed))
      return &high.entry;
    if (expected == fd + 1)
      return &high.entry;
  }
  return nullptr;
}

// Gives back the states no descriptor names any more.
void release_unnamed() noexcept {
  std::uint32_t named = 0;
  auto note = [&](unsigned char entry) {
    if (entry != 0)
      named |= std::uint32_t{1} << (entry - 1);
  };
  for (auto &entry : table_entries)
    note(entry.load(std::memory_order_relaxed));
  for (high_entry &high : high_entries)
    if (high.fd_plus_one.load(std::memory_order_relaxed) != 0)
      note(high.entry.load(std::memory_order_relaxed));
  files_in_use.fetch_and(named, std::memory_order_relaxed);
}

// A state of its own for a file met for the first time: 1 + its index, or 0.
unsigned char claim_file() noexcept {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::uint32_t used = files_in_use.load(std::memory_order_relaxed);
    while (used != UINT32_MAX) {
      unsigned index = static_cast<unsigned>(__builtin_ctz(~used));
      if (index >= terminal_files_count)
        break;
      if (files_in_use.compare_exchange_weak(used, used | (std::uint32_t{1} << index),
                                             std::memory_order_relaxed)) {
        terminal_file &file = files[index];
        file.set_text(terminal_text{});
        file.post_stream.store(nullptr, std::memory_order_relaxed);
        return static_cast<unsigned char>(index + 1);
      }
    }
    release_unnamed();
  }
  return 0;
}

}  // namespace

terminal_file *terminal_file_of(int fd) noexcept {
  std::atomic<unsigned char> *slot = entry_of(fd, true);
  if (slot == nullptr)
    return nullptr;
  unsigned char entry = slot->load(std::memory_order_relaxed);
  if (entry == 0) [[unlikely]] {
    unsigned char claimed = claim_file();
    if (claimed == 0)
      return nullptr;
    // Two threads' first calls on one descriptor: the first entry stays,
    // and the other state is given back at the next release.
    if (slot->compare_exchange_strong(entry, claimed, std::memory_order_relaxed))
      entry = claimed;
  }
  return &files[entry - 1];
}

void terminal_file_follows(int oldfd, int newfd) noexcept {
  std::atomic<unsigned char> *from = entry_of(oldfd, false);
  unsigned char entry = from != nullptr ? from->load(std::memory_order_relaxed) : 0;
  std::atomic<unsigned char> *to = entry_of(newfd, entry != 0);
  if (to == nullptr)
    return;
  to->store(entry, std::memory_order_relaxed);
  // A descriptor above the table without a state gives its pair back.
  if (entry == 0 && newfd >= static_cast<int>(tracked_fds_table_size))
    for (high_entry &high : high_entries)
      if (&high.entry == to)
        high.fd_plus_one.store(0, std::memory_order_relaxed);
}

void terminal_files_forget() noexcept {
  for (auto &entry : table_entries)
    entry.store(0, std::memory_order_relaxed);
  for (high_entry &high : high_entries) {
    high.fd_plus_one.store(0, std::memory_order_relaxed);
    high.entry.store(0, std::memory_order_relaxed);
  }
  files_in_use.store(0, std::memory_order_relaxed);
}
