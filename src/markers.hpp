// The mechanism shared by every output interposer: forwarding with the
// one-time start-up, the marking test, the marker strings and writers, and
// the marked call.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <type_traits>
#include <unistd.h>

#include "configuration.hpp"
#include "glibc_file.hpp"
#include "marker_strings.hpp"
#include "slots.hpp"
#include "tracked_set.hpp"

// The library's own data, declared hidden so that the marked call reads it
// directly instead of through the global offset table.
#pragma GCC visibility push(hidden)

// How many marked calls this thread is inside (0 outside any); only the
// outermost writes markers.
// Initial-exec: the library is loaded at start-up, and this keeps TLS access
// a plain load with no call into the dynamic linker.
extern constinit thread_local int marked_call_depth [[gnu::tls_model("initial-exec")]];

// Whether the tracked descriptor `fd` is a terminal. The answer for a
// descriptor of the table is kept until the descriptor is made a copy of
// another one (dup2 onto it) or tracked anew: a tracked descriptor cannot
// change its file otherwise, since the library sees every dup and close.
// Keeps errno.
int descriptor_is_terminal(int fd) noexcept;

// Forgets the kept terminal answer of `fd`: the descriptor interposers call
// this for every descriptor a dup makes or replaces.
void descriptor_retargeted(int fd) noexcept;

// All of `n` bytes to `fd`, continuing after short writes and signals; stops
// at any other failure (a full non-blocking descriptor, a broken pipe), so it
// never waits on its own. Keeps errno.
void write_whole(int fd, const char *s, std::size_t n) noexcept;

// A marked write: pre marker, text and post marker in one writev, so that
// nothing another process writes can fall between them. Returns what the
// C library's write would for the caller's bytes alone; after a short write
// the markers are finished and only the caller's bytes are counted.
ssize_t marked_write(int fd, const void *buf, std::size_t count) noexcept;

#pragma GCC visibility pop

template <typename Write>
[[gnu::always_inline]] inline void marker_pre(Write write) noexcept {
  if (marked_call_depth++ > 0)
    return;
  write(pre_string, pre_string_size);
}

template <typename Write>
[[gnu::always_inline]] inline void marker_post(Write write) noexcept {
  if (--marked_call_depth > 0)
    return;
  write(post_string, post_string_size);
}

inline auto stream_writer(FILE *stream) noexcept {
  return [stream](const char *s, std::size_t n) { real_fwrite.get()(s, n, 1, stream); };
}

// The post marker into a stream. When the marked call's text has already
// left the buffer (a line-buffered terminal at its newline, or text larger
// than the buffer), the marker follows it out at once instead of waiting in
// the buffer, where it would leave the terminal coloured until the next
// flush, or for good after _exit or a kill.
inline auto stream_post_writer(FILE *stream) noexcept {
  return [stream](const char *s, std::size_t n) {
    bool drained = !stream_output_pending(stream) && !stream_unbuffered(stream);
    stream_writer(stream)(s, n);
    if (drained)
      fflush(stream);
  };
}

// Markers in stream form (next fwrite). Only the outermost marked call of a
// thread writes. They leave errno to the marked call, which keeps it around
// both with one lookup of its address.
[[gnu::always_inline]] inline void handle_file_pre(FILE *stream) noexcept {
  marker_pre(stream_writer(stream));
}
[[gnu::always_inline]] inline void handle_file_post(FILE *stream) noexcept {
  marker_post(stream_post_writer(stream));
}

// Where a reporter's pre marker went: the reporters (perror, warn, error)
// write their text through `stderr`, so their markers go there too, but
// without giving a stream that has no orientation yet one of its own.
enum class reporter_marker { none, stream, descriptor };

// The pre marker for text that the C library then writes into `stream`. A
// stream without orientation has never been written to, so its buffer is
// empty and the marker goes straight to its descriptor: perror leaves such a
// stream unoriented, and a callback may still make it wide. A byte stream
// gets the marker in its buffer, in order with the text; a wide one none, as
// wide output is never marked.
reporter_marker reporter_pre(FILE *stream) noexcept;

// The post marker matching `how`: into the stream when it now holds byte
// output, else on its descriptor once the stream is flushed.
void reporter_post(FILE *stream, reporter_marker how) noexcept;

// The next definition for an output interposer: filling its slot also runs
// the start-up, so that the very first output call can already be marked.
template <typename Fn>
inline Fn output_next(forwarding_slot<Fn> &slot) noexcept {
  return slot.get([] { ensure_initialized(); });
}

// Whether output on `fd` is marked: tracked, and a terminal unless forced;
// nothing when colour is refused, unless forced. An untracked descriptor
// costs no terminal test.
inline int marking_test(int fd) noexcept {
  if (!tracked_fds_find(fd))
    return 0;
  if (force_write_to_non_tty)
    return 1;
  if (colour_refused)
    return 0;
  return descriptor_is_terminal(fd);
}

// What a marked call tests and where its markers go. A target with a
// `marked` member makes the whole marked call itself.
struct write_target {
  int fd;
  int descriptor() const noexcept { return fd; }
  ssize_t marked(decltype(&::write), int, const void *buf, std::size_t count) const noexcept {
    return marked_write(fd, buf, count);
  }
};

// The reporters: tested on `stderr`'s descriptor, marked in `stderr`.
struct reporter_target {
  FILE *stream;  // what `stderr` holds
  mutable reporter_marker how = reporter_marker::none;
  int descriptor() const noexcept { return stream_descriptor(stream); }
  void pre() const noexcept { how = reporter_pre(stream); }
  void post() const noexcept { reporter_post(stream, how); }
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
  if constexpr (requires { target.marked(next, args...); }) {
    return target.marked(next, args...);
  } else {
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
}

// A descriptor above the table: the list scan, in a frame of its own that
// saves only what the scan needs, then the forwarded call unless listed.
template <auto &slot, typename Target, typename... Args>
[[gnu::noinline]] auto marked_call_listed(Args... args, Target target) noexcept {
  if (tracked_fds_list_empty() || !tracked_fds_find_slow(target.descriptor()))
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
