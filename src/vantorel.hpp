// The mechanism shared by every interposer: forwarding with the one-time
// start-up, the marking test, the marker writers and the marked call.
#pragma once

#include <cstdio>
#include <type_traits>

#include "ldpreload.hpp"
#include "trackfds.hpp"

// Interposers are bound inside the library (protected), so that our own calls
// between them never go through the dynamic linker. The few that nothing in
// the library calls keep default visibility.
#define VANTOREL_EXPORT extern "C" [[gnu::visibility("protected")]]
#define VANTOREL_EXPORT_DEFAULT extern "C" [[gnu::visibility("default")]]

// isatty() with errno kept: isatty sets errno whenever the answer is no.
int isatty_noinline(int fd) noexcept;

// Markers, descriptor form (next write) and stream form (next fwrite). Only
// the outermost marked call of a thread writes; all keep errno.
void init_pre_post_string() noexcept;
void handle_fd_pre(int fd) noexcept;
void handle_fd_post(int fd) noexcept;
void handle_file_pre(FILE *stream) noexcept;
void handle_file_post(FILE *stream) noexcept;

// The next definition for an output interposer: filling its slot also runs
// the start-up, so that the very first output call can already be marked.
template <typename Fn>
inline Fn output_next(forwarding_slot<Fn> &slot) noexcept {
  return slot.get([] { ensure_initialized(); });
}

// Whether output on `fd` is marked: tracked, and a terminal unless forced.
// An untracked descriptor costs no terminal test.
inline int marking_test(int fd) noexcept {
  if (!tracked_fds_find(fd))
    return 0;
  if (force_write_to_non_tty)
    return 1;
  return isatty_noinline(fd) != 0;
}

// What a marked call tests and where its markers go.
struct fd_target {
  int fd;
  int handle() const noexcept { return marking_test(fd); }
  void pre() const noexcept { handle_fd_pre(fd); }
  void post() const noexcept { handle_fd_post(fd); }
};

// fileno() is called without saving errno: it sits on every output call, and
// only a stream without a descriptor can make it fail.
struct stream_target {
  FILE *stream;
  int handle() const noexcept { return marking_test(fileno(stream)); }
  void pre() const noexcept { handle_file_pre(stream); }
  void post() const noexcept { handle_file_post(stream); }
};

// Standard output as the program's `stdout` holds it at each step.
struct stdout_target {
  int handle() const noexcept { return marking_test(fileno(stdout)); }
  void pre() const noexcept { handle_file_pre(stdout); }
  void post() const noexcept { handle_file_post(stdout); }
};

// The marked call: forward untouched unless the target passes the marking
// test, else pre marker, forwarded call, post marker, forwarded result.
template <auto &slot, typename Target, typename... Args>
inline auto marked_call(Target target, Args... args) noexcept {
  auto next = output_next(slot);
  if (!target.handle())
    return next(args...);
  target.pre();
  if constexpr (std::is_void_v<decltype(next(args...))>) {
    next(args...);
    target.post();
  } else {
    auto result = next(args...);
    target.post();
    return result;
  }
}
