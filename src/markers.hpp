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
#include "supervised_fds.hpp"
#include "tracked_set.hpp"

// The library's own data, declared hidden so that the marked call reads it
// directly instead of through the global offset table.
#pragma GCC visibility push(hidden)

// How many marked calls this thread is inside (0 outside any); only the
// outermost writes markers.
// Initial-exec: the library is loaded at start-up, and this keeps TLS access
// a plain load with no call into the dynamic linker.
extern constinit thread_local int marked_call_depth [[gnu::tls_model("initial-exec")]];

// Whether the tracked descriptor `fd` is a terminal: one ioctl, asked on
// every marked call, since the descriptor may name another file by now
// without the library having seen it (a raw dup2 system call, a vforked
// child's dup2 before its exec failed). Keeps errno.
int descriptor_is_terminal(int fd) noexcept;

// All of `n` bytes to `fd`, continuing after short writes and signals; stops
// at any other failure (a full non-blocking descriptor, a broken pipe), so it
// never waits on its own. Keeps errno.
void write_whole(int fd, const char *s, std::size_t n) noexcept;

// A marked write: the caller's bytes with their markers where the terminal
// text allows them (terminal_text.hpp), in one writev, so that nothing
// another process writes can fall between them; a write with nothing to mark
// is the caller's write alone. Returns what the C library's write would for
// the caller's bytes alone; after a short write the markers are finished and
// only the caller's bytes are counted.
ssize_t marked_write(int fd, const void *buf, std::size_t count) noexcept;

// Whether text the C library writes itself, unseen, may be marked on `fd`:
// the file's text is between characters, outside every sequence, and neither
// the program's own attributes nor the alternate screen are in force.
bool text_may_be_marked(int fd) noexcept;

#pragma GCC visibility pop

// Markers around text written straight to a descriptor, by nesting only
// (psiginfo writes to descriptor 2 itself).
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

// Where a reporter's pre marker went: the reporters (perror, warn, error)
// write their text through `stderr`, so their markers go there too, but
// without giving a stream that has no orientation yet one of its own.
enum class reporter_marker { none, stream, descriptor };

// The pre marker for text that the C library then writes into `stream`
// itself. A byte stream gets the marker in its buffer, in order with the
// text; a wide one none, as wide output is never marked. A stream without
// orientation gets it in its buffer too when the reporter makes it a byte
// stream anyway (`orients`: the warn family, error), so that a fully
// buffered one carries both markers with its text; perror leaves such a
// stream unoriented and writes its text straight to the descriptor, so
// there the marker goes straight to the descriptor as well. Nothing is
// marked where the terminal text does not allow it (text_may_be_marked).
reporter_marker reporter_pre(FILE *stream, bool orients) noexcept;
// For a reporter that leaves an unoriented stream so.
inline reporter_marker reporter_pre(FILE *stream) noexcept { return reporter_pre(stream, false); }

// The post marker matching `how`: into the stream when it now holds byte
// output, else on its descriptor once the stream is flushed.
void reporter_post(FILE *stream, reporter_marker how) noexcept;

// The next definition for an output interposer: filling its slot also runs
// the start-up, so that the very first output call can already be marked.
template <typename Fn>
inline Fn output_next(forwarding_slot<Fn> &slot) noexcept {
  return slot.get([] { ensure_initialized(); });
}

// Whether output on `fd` is marked: tracked, not marked by a supervisor
// above, and a terminal unless forced; nothing when colour is refused,
// unless forced. An untracked descriptor costs no terminal test.
inline int marking_test(int fd) noexcept {
  if (!tracked_fds_find(fd) || supervised_above(fd))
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

// Text the C library writes into `stream` on the program's behalf, which the
// library does not see (the reporters): tested on the stream's descriptor,
// marked in the stream around the whole call. `orients`: the call makes an
// unoriented stream a byte stream (see reporter_pre).
struct reporter_target {
  FILE *stream;  // what `stderr` holds
  bool orients = true;
  mutable reporter_marker how = reporter_marker::none;
  int descriptor() const noexcept { return stream_descriptor(stream); }
  void pre() const noexcept { how = reporter_pre(stream, orients); }
  void post() const noexcept { reporter_post(stream, how); }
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
