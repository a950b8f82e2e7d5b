#include "markers.hpp"

#include <atomic>
#include <cwchar>
#include <sys/uio.h>
#include <unistd.h>

constinit thread_local int marked_call_depth [[gnu::tls_model("initial-exec")]];

namespace {

// Kept terminal answers of the table's descriptors: 0 not known yet, else
// one of these.
enum : unsigned char { answer_unknown, answer_terminal, answer_not_terminal };
constinit std::atomic<unsigned char> terminal_answers[tracked_fds_table_size];

int ask_terminal(int fd) noexcept {
  int saved_errno = errno;
  int result = isatty(fd);
  int error = errno;
  errno = saved_errno;
  if (static_cast<unsigned>(fd) < tracked_fds_table_size && (result != 0 || error == ENOTTY))
    terminal_answers[fd].store(result != 0 ? answer_terminal : answer_not_terminal, std::memory_order_relaxed);
  return result != 0;
}

}  // namespace

int descriptor_is_terminal(int fd) noexcept {
  if (static_cast<unsigned>(fd) < tracked_fds_table_size) {
    unsigned char answer = terminal_answers[fd].load(std::memory_order_relaxed);
    if (answer != answer_unknown)
      return answer == answer_terminal;
  }
  return ask_terminal(fd);
}

void descriptor_retargeted(int fd) noexcept {
  if (static_cast<unsigned>(fd) < tracked_fds_table_size)
    terminal_answers[fd].store(answer_unknown, std::memory_order_relaxed);
}

void write_whole(int fd, const char *s, std::size_t n) noexcept {
  int saved_errno = errno;
  auto next = real_write.get();
  while (n > 0) {
    ssize_t written = next(fd, s, n);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      break;
    s += written;
    n -= static_cast<std::size_t>(written);
  }
  errno = saved_errno;
}

namespace {

// The rest of a marked write that went short or could not be one writev:
// `done` bytes of pre marker, text and post marker are out. The markers are
// finished; when none of the caller's bytes went, its own write is made,
// whose result and errno are the call's.
[[gnu::noinline]] ssize_t finish_marked_write(int fd, const void *buf, std::size_t count, std::size_t done,
                                              int saved_errno) noexcept {
  std::size_t text = 0;  // the caller's bytes written
  std::size_t post_done = 0;
  if (done < pre_string_size) {
    write_whole(fd, pre_string + done, pre_string_size - done);
  } else {
    text = done - pre_string_size < count ? done - pre_string_size : count;
    if (text == count)
      post_done = done - pre_string_size - count;
  }
  ssize_t result = static_cast<ssize_t>(text);
  int result_errno = saved_errno;
  if (text == 0) {
    errno = saved_errno;
    result = real_write.get()(fd, buf, count);
    if (result < 0)
      result_errno = errno;
  }
  write_whole(fd, post_string + post_done, post_string_size - post_done);
  errno = result_errno;
  return result;
}

}  // namespace

ssize_t marked_write(int fd, const void *buf, std::size_t count) noexcept {
  // Nested in another marked call, or nothing to write (no markers around
  // nothing): the caller's write alone.
  if (marked_call_depth > 0 || count == 0)
    return real_write.get()(fd, buf, count);
  const int saved_errno = errno;
  ++marked_call_depth;
  // A count too large to go in one vector with the markers gets them
  // written apart.
  ssize_t result;
  std::size_t markers = pre_string_size + post_string_size;
  if (count <= static_cast<std::size_t>(SSIZE_MAX) - markers) {
    iovec pieces[3] = {{const_cast<char *>(pre_string), pre_string_size},
                       {const_cast<void *>(buf), count},
                       {const_cast<char *>(post_string), post_string_size}};
    ssize_t sent = writev(fd, pieces, 3);
    // A whole writev leaves errno alone; one that failed wrote nothing, and
    // its failure is the caller's write's.
    if (static_cast<std::size_t>(sent) == count + markers) [[likely]]
      result = static_cast<ssize_t>(count);
    else if (sent < 0)
      result = -1;
    else
      result = finish_marked_write(fd, buf, count, static_cast<std::size_t>(sent), saved_errno);
  } else {
    result = finish_marked_write(fd, buf, count, 0, saved_errno);
  }
  --marked_call_depth;
  return result;
}

reporter_marker reporter_pre(FILE *stream) noexcept {
  if (marked_call_depth++ > 0)
    return reporter_marker::none;
  int orientation = fwide(stream, 0);
  if (orientation > 0)
    return reporter_marker::none;
  if (orientation < 0) {
    stream_writer(stream)(pre_string, pre_string_size);
    return reporter_marker::stream;
  }
  write_whole(stream_descriptor(stream), pre_string, pre_string_size);
  return reporter_marker::descriptor;
}

void reporter_post(FILE *stream, reporter_marker how) noexcept {
  if (--marked_call_depth > 0 || how == reporter_marker::none)
    return;
  if (fwide(stream, 0) < 0) {
    stream_post_writer(stream)(post_string, post_string_size);
    return;
  }
  fflush(stream);
  write_whole(stream_descriptor(stream), post_string, post_string_size);
}
