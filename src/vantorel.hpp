// The mechanism shared by every interposer: forwarding with the one-time
// start-up, the marking test, the marker writers and the marked call.
#pragma once

#include <cerrno>
#include <cstdio>
#include <type_traits>

#include "ldpreload.hpp"
#include "stream_descriptor.hpp"
#include "trackfds.hpp"

// Interposers are bound inside the library (protected), so that our own calls
// between them never go through the dynamic linker. The few that nothing in
// the library calls keep default visibility.
#define VANTOREL_EXPORT extern "C" [[gnu::visibility("protected")]]
#define VANTOREL_EXPORT_DEFAULT extern "C" [[gnu::visibility("default")]]

// isatty() with errno kept: isatty sets errno whenever the answer is no.
int isatty_noinline(int fd) noexcept;

// Markers, descriptor form (next write) and stream form (next fwrite). Only
// the outermost marked call of a thread writes. They leave errno to the
// marked call, which keeps it around both with one lookup of its address.
// Defined in line with the marked call, in vantorel.cpp.
void init_pre_post_string() noexcept;
inline void handle_fd_pre(int fd) noexcept;
inline void handle_fd_post(int fd) noexcept;
inline void handle_file_pre(FILE *stream) noexcept;
inline void handle_file_post(FILE *stream) noexcept;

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
  int descriptor() const noexcept { return fd; }
  void pre() const noexcept { handle_fd_pre(fd); }
  void post() const noexcept { handle_fd_post(fd); }
};

struct stream_target {
  FILE *stream;
  int descriptor() const noexcept { return stream_descriptor(stream); }
  void pre() const noexcept { handle_file_pre(stream); }
  void post() const noexcept { handle_file_post(stream); }
};

// Standard output as the program's `stdout` holds it at each step.
struct stdout_target {
  int descriptor() const noexcept { return stream_descriptor(stdout); }
  void pre() const noexcept { handle_file_pre(stdout); }
  void post() const noexcept { handle_file_post(stdout); }
};

// The rare cases, out of line: the first call (slot filling and start-up),
// a tracked descriptor, and the marked call itself: pre marker, forwarded
// call, post marker, forwarded result. The target
// comes last, so that the arguments stay in their registers on the way here.
template <auto &slot, typename Target, typename... Args>
[[gnu::noinline]] auto marked_call_slow(Args... args, Target target) noexcept {
  auto next = output_next(slot);
  if (!marking_test(target.descriptor()))
    return next(args...);
  int *error = &errno;
  int saved_errno = *error;
  target.pre();
  *error = saved_errno;
  if constexpr (std::is_void_v<decltype(next(args...))>) {
    next(args...);
    saved_errno = *error;
    target.post();
    *error = saved_errno;
  } else {
    auto result = next(args...);
    saved_errno = *error;
    target.post();
    *error = saved_errno;
    return result;
  }
}

// A descriptor above the table: the list scan, in a frame of its own that
// saves only what the scan needs, then the forwarded call unless listed.
template <auto &slot, typename Target, typename... Args>
[[gnu::noinline]] auto marked_call_listed(Args... args, Target target) noexcept {
  if (tracked_fds_list_count == 0 || !tracked_fds_find_slow(target.descriptor()))
    return slot.load()(args...);
  return marked_call_slow<slot, Target, Args...>(args..., target);
}

// The marked call. Its common case, an untracked descriptor of the table, is
// a slot test, the descriptor, one table read and a tail call with the
// arguments as they came: nothing is saved or moved for the rare cases.
template <auto &slot, typename Target, typename... Args>
[[gnu::always_inline]] inline auto marked_call(Target target, Args... args) noexcept {
  if (auto next = slot.load()) [[likely]] {
    int fd = target.descriptor();
    if (static_cast<unsigned>(fd) < tracked_fds_table_size) {
      if (tracked_fds[fd].load(std::memory_order_relaxed) == 0) [[likely]]
        return next(args...);
    } else if (fd < 0) {
      return next(args...);
    } else {
      return marked_call_listed<slot, Target, Args...>(args..., target);
    }
  }
  return marked_call_slow<slot, Target, Args...>(args..., target);
}
