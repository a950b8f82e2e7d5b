// A descriptor set as a value: what the descriptor-list text is written
// from, whichever of the tracked set, a list text or a vforked child's
// changes it was taken from.
#pragma once

#include <cstddef>
#include <cstdint>

struct fds_view {
  // Descriptors 0..255, one bit each: descriptor d is bit d % 64 of word
  // d / 64.
  static constexpr int table_size = 256;
  std::uint64_t table[table_size / 64] = {};
  // The descriptors above 255 in their order, each once, in memory the view
  // does not own: the tracked set's (never given back) or its builder's.
  const int *list = nullptr;
  std::size_t count = 0;

  bool in_table(int fd) const noexcept { return (table[fd / 64] >> (fd % 64) & 1) != 0; }
  void add_to_table(int fd) noexcept { table[fd / 64] |= std::uint64_t{1} << (fd % 64); }

  // Calls `f(fd)` for each descriptor of the table part, ascending; a word
  // at a time, as most of the table is empty.
  template <typename F>
  void for_each_in_table(F f) const noexcept {
    for (int word = 0; word < table_size / 64; ++word)
      for (std::uint64_t bits = table[word]; bits != 0; bits &= bits - 1)
        f(word * 64 + __builtin_ctzll(bits));
  }
};
