// The terminal text of each tracked open file: the state of terminal_text.hpp
// kept per open file, so that a copy of a descriptor made with dup2 shares it
// and a descriptor that starts naming another file starts afresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "terminal_text.hpp"

struct terminal_file {
  // The text state, loaded and stored in one piece.
  std::atomic<std::uint64_t> state{0};
  std::uint64_t bits() const noexcept { return state.load(std::memory_order_relaxed); }
  terminal_text text() const noexcept { return terminal_text::unpacked(bits()); }
  void set_text(terminal_text text) noexcept { state.store(text.packed(), std::memory_order_relaxed); }
  // A marked call on the file took its text from `before` (packed) to
  // `after`.
  void wrote(std::uint64_t before, const terminal_text &after) noexcept { wrote_bits(before, after.packed()); }
  void wrote_bits(std::uint64_t before, std::uint64_t after) noexcept {
    if (after != before)
      state.store(after, std::memory_order_relaxed);
    counted();
  }
  void counted() noexcept { calls.store(calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  // Where the last marked call on a buffered stream left its post marker at
  // the end of the stream's buffer (the stream, and the end of the marker),
  // and the number of marked calls on this file so far, then and now: the
  // next call on that stream may take the marker back instead of writing a
  // pre marker after it when nothing came between.
  std::atomic<FILE *> post_stream{nullptr};
  std::atomic<char *> post_end{nullptr};
  std::atomic<unsigned> post_call{0};
  std::atomic<unsigned> calls{0};
};

// How many open files get a state of their own; the files of the start-up
// set, their copies and a few reopened terminals.
inline constexpr unsigned terminal_files_count = 32;

// The state of the open file under the tracked descriptor `fd` (0 or above),
// made at the first marked call on it; null when every state is taken by a
// file still named by some descriptor, and the call then starts from ground.
// No lock and no allocation: a fixed pool and one table entry per descriptor.
terminal_file *terminal_file_of(int fd) noexcept;

// `newfd` was made a copy of `oldfd` (dup2, dup3, dup, fcntl F_DUPFD): it
// shares the state of `oldfd`'s file, or, when `oldfd` has none, starts
// without one. A closed descriptor keeps its entry: it is not tracked, and
// becomes tracked again only as a copy, which replaces the entry. Not for a
// vforked child: the table is its parent's.
void terminal_file_follows(int oldfd, int newfd) noexcept;

// Forgets every state and descriptor entry, as at load (for tests).
void terminal_files_forget() noexcept;
