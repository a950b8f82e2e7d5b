// The getopt family. The C library prints its complaints about the
// program's arguments ("unrecognized option", "invalid option -- 'x'")
// through an internal function in the middle of the call, with no seam this
// library can reach, and only when an argument is wrong: most calls print
// nothing. A marker pair must come with a complaint and only with one.
//
// So a marked call runs with `stderr` keeping what it prints in memory
// instead of writing it. Under the stream's lock (which the C library takes
// again inside; nothing else writes into the stream meanwhile but a signal
// handler of this very thread), an unbuffered stream gets a buffer of ours
// for the call, and a buffered one keeps its own, with line buffering held
// off and room made for a message. Whatever the call leaves there is its
// complaint: taken out again, and written as a marked fwrite of the
// stream, so that the markers go where every marked stream call puts them.
// A call that prints nothing leaves the stream as it found it: buffering,
// orientation and contents. Only public functions of the C library are used
// (setvbuf and <stdio_ext.h>), and the start of the pending output.

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <getopt.h>
#include <stdio_ext.h>
#include <unistd.h>

#include "export.hpp"
#include "glibc_entries.hpp"
#include "marked_streams.hpp"
#include "markers.hpp"
#include "reporter_support.hpp"

namespace {

// Room for the complaints of one call, and for the output a buffered stream
// holds (a larger buffer is left alone). A message larger than this (an
// ambiguous option among thousands) goes out in part unmarked, as the
// stream writes out a full buffer.
constexpr std::size_t capture_capacity = 16384;
char capture_room[capture_capacity];
// One call captures at a time; another thread's (or a signal handler's)
// call meanwhile runs unmarked.
std::atomic<bool> capture_busy{false};
// Room a buffered stream must have for a complaint, else it is flushed
// first.
constexpr std::size_t complaint_room = 1024;

struct capture {
  bool active = false;
  bool unbuffered = false;
  bool line_buffered = false;
  std::size_t before = 0;  // output pending when the call began
};

[[gnu::noinline]] capture capture_begin(FILE *stream) noexcept {
  capture c;
  if (stream_unbuffered(stream)) {
    if (setvbuf(stream, capture_room, _IOFBF, capture_capacity) != 0)
      return c;
    c.unbuffered = true;
  } else {
    if (__fbufsize(stream) > capture_capacity)
      return c;
    c.line_buffered = __flbf(stream) != 0;
    if (c.line_buffered && setvbuf(stream, nullptr, _IOFBF, 0) != 0)
      return c;
    if (__fbufsize(stream) - __fpending(stream) < complaint_room)
      fflush(stream);
  }
  c.before = __fpending(stream);
  c.active = true;
  return c;
}

// The captured text, marked as a stream call is.
void write_marked(FILE *stream, const char *text, std::size_t size) noexcept {
  marked_call<real_fwrite>(block_target<true>{stream}, static_cast<const void *>(text), std::size_t{1}, size, stream);
}

[[gnu::noinline]] void capture_end(FILE *stream, const capture &c) noexcept {
  if (!c.active)
    return;
  const std::size_t after = __fpending(stream);
  if (c.unbuffered) {
    __fpurge(stream);
    setvbuf(stream, nullptr, _IONBF, 0);
    if (after > 0)
      write_marked(stream, capture_room, after);
    return;
  }
  // Nothing printed, or a full buffer written out in the middle (a stream
  // smaller than a complaint): nothing to place.
  if (after <= c.before || after > capture_capacity) {
    if (c.line_buffered)
      setvbuf(stream, nullptr, _IOLBF, 0);
    return;
  }
  const char *pending = stream_pending_output(stream);
  for (std::size_t i = 0; i < after; ++i)
    capture_room[i] = pending[i];
  __fpurge(stream);
  if (c.line_buffered)
    setvbuf(stream, nullptr, _IOLBF, 0);
  real_fwrite.get()(capture_room, 1, c.before, stream);
  write_marked(stream, capture_room + c.before, after - c.before);
}

// A wide-oriented stream is never marked, and only glibc's streams are known.
template <typename Call>
int captured_call(FILE *stream, Call call) noexcept {
  if (!is_glibc_stream(stream) || fwide(stream, 0) > 0 || capture_busy.exchange(true, std::memory_order_acquire))
    return call();
  flockfile(stream);
  const int saved_errno = errno;
  const capture c = capture_begin(stream);
  errno = saved_errno;
  const int result = call();
  const int result_errno = errno;
  capture_end(stream, c);
  funlockfile(stream);
  capture_busy.store(false, std::memory_order_release);
  errno = result_errno;
  return result;
}

// Tested on `stderr`'s descriptor; the whole marked call is the capture.
struct getopt_target {
  FILE *stream;  // what `stderr` holds
  int descriptor() const noexcept { return stream != nullptr ? stream_descriptor(stream) : -1; }
  template <typename Next, typename... Args>
  int marked(Next next, Args... args) const noexcept {
    return captured_call(stream, [&] { return next(args...); });
  }
};

}  // namespace

VANTOREL_EXPORT int getopt(int argc, char *const *argv, const char *optstring) noexcept {
  return marked_call<real_getopt>(getopt_target{program_stderr()}, argc, argv, optstring);
}
VANTOREL_EXPORT int __posix_getopt(int argc, char *const *argv, const char *optstring) noexcept {
  return marked_call<real___posix_getopt>(getopt_target{program_stderr()}, argc, argv, optstring);
}
VANTOREL_EXPORT int getopt_long(int argc, char *const *argv, const char *optstring, const option *longopts,
                                int *longindex) noexcept {
  return marked_call<real_getopt_long>(getopt_target{program_stderr()}, argc, argv, optstring, longopts,
                                       longindex);
}
VANTOREL_EXPORT int getopt_long_only(int argc, char *const *argv, const char *optstring, const option *longopts,
                                     int *longindex) noexcept {
  return marked_call<real_getopt_long_only>(getopt_target{program_stderr()}, argc, argv, optstring, longopts,
                                            longindex);
}
