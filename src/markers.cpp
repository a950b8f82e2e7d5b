#include "markers.hpp"

#include <climits>
#include <cstdint>
#include <cwchar>
#include <sys/uio.h>
#include <unistd.h>

#include "marked_pieces.hpp"
#include "marker_placement.hpp"
#include "terminal_state.hpp"

constinit thread_local int marked_call_depth [[gnu::tls_model("initial-exec")]];

int descriptor_is_terminal(int fd) noexcept {
  int saved_errno = errno;
  int result = isatty(fd);
  errno = saved_errno;
  return result != 0;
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

// `at` moved on by `sent` bytes written from it. A marker counts as out once
// any of it is: what is missing of it is finished at once.
piece_position advance(const piece_list &pieces, piece_position at, std::size_t sent) noexcept {
  const iovec *piece = pieces.data();
  while (at.piece < pieces.count()) {
    std::size_t left = piece[at.piece].iov_len - at.offset;
    std::size_t part = sent < left ? sent : left;
    bool marker = piece_list::is_marker(piece[at.piece]);
    if (!marker)
      at.text += part;
    else if (part > 0)
      at.run_open = piece[at.piece].iov_base == pre_string;
    if (part < left) {
      at.offset += part;
      break;
    }
    sent -= part;
    at.offset = 0;
    ++at.piece;
  }
  return at;
}

int group_size(std::size_t left) noexcept { return left < IOV_MAX ? static_cast<int>(left) : IOV_MAX; }

}  // namespace

piece_position pieces_after(const piece_list &pieces, std::size_t sent) noexcept {
  return advance(pieces, piece_position{0, 0, 0, false}, sent);
}

ssize_t write_pieces(int fd, piece_list &pieces) noexcept {
  if (pieces.count() <= IOV_MAX) [[likely]]
    return writev(fd, pieces.data(), static_cast<int>(pieces.count()));
  std::size_t total = 0;
  iovec *piece = pieces.data();
  for (std::size_t left = pieces.count(); left > 0;) {
    int group = group_size(left);
    ssize_t sent = writev(fd, piece, group);
    if (sent < 0)
      return total > 0 ? static_cast<ssize_t>(total) : -1;
    std::size_t expected = 0;
    for (int i = 0; i < group; ++i)
      expected += piece[i].iov_len;
    total += static_cast<std::size_t>(sent);
    if (static_cast<std::size_t>(sent) != expected)
      break;
    piece += group;
    left -= static_cast<std::size_t>(group);
  }
  return static_cast<ssize_t>(total);
}

piece_position write_all_pieces(int fd, piece_list &pieces, const piece_position &from) noexcept {
  piece_position at = from;
  iovec *piece = pieces.data();
  while (at.piece < pieces.count()) {
    iovec first = piece[at.piece];
    piece[at.piece].iov_base = static_cast<char *>(first.iov_base) + at.offset;
    piece[at.piece].iov_len = first.iov_len - at.offset;
    ssize_t sent = writev(fd, piece + at.piece, group_size(pieces.count() - at.piece));
    piece[at.piece] = first;
    if (sent < 0)
      break;
    at = advance(pieces, at, static_cast<std::size_t>(sent));
  }
  return at;
}

namespace {

// The rest of a marked write that went short: `sent` bytes of its pieces
// are out. A marker cut short is finished, and so is an open run; when none
// of the caller's bytes went, its own write is made, whose result and errno
// are the call's. The state follows what reached the file.
[[gnu::noinline]] ssize_t finish_marked_write(int fd, const void *buf, std::size_t count, piece_list &pieces,
                                              std::size_t sent, int saved_errno) noexcept {
  piece_position at = pieces_after(pieces, sent);
  if (at.piece < pieces.count() && at.offset > 0 && piece_list::is_marker(pieces.data()[at.piece])) {
    const iovec &cut = pieces.data()[at.piece];
    write_whole(fd, static_cast<const char *>(cut.iov_base) + at.offset, cut.iov_len - at.offset);
  }
  ssize_t result = static_cast<ssize_t>(at.text);
  int result_errno = saved_errno;
  if (at.text == 0) {
    errno = saved_errno;
    result = real_write.get()(fd, buf, count);
    if (result < 0)
      result_errno = errno;
  }
  if (at.run_open)
    write_whole(fd, post_string, post_string_size);
  errno = result_errno;
  return result;
}

}  // namespace

namespace {

// A buffer the library cannot read without a fault, which the kernel refuses
// with EFAULT: in the first 64 KiB, which Linux never maps (mmap_min_addr),
// or running past the end of the address space. Other unmapped buffers are
// not told apart without a system call of their own.
bool surely_unreadable(const void *buf, std::size_t count) noexcept {
  auto start = reinterpret_cast<std::uintptr_t>(buf);
  return start < 65536 || start + count < start;
}

}  // namespace

namespace {

// The writev of a marked write's pieces and what its outcome leaves: the
// caller's result, and in `after` the text that reached the file when that
// was not all of it.
ssize_t send_marked(int fd, const void *buf, std::size_t count, piece_list &pieces, const terminal_text &before,
                    terminal_text &after, int saved_errno) noexcept {
  const auto *bytes = static_cast<const unsigned char *>(buf);
  if (pieces.markers() == 0 || pieces.incomplete()) [[unlikely]] {
    // Nothing to mark here (a sequence, the program's own colours, a full
    // screen), or no room for the pieces: the caller's own write.
    ssize_t result = real_write.get()(fd, buf, count);
    if (pieces.markers() != 0 || (result >= 0 && static_cast<std::size_t>(result) != count))
      after = follow_text(before, bytes, result > 0 ? static_cast<std::size_t>(result) : 0);
    return result;
  }
  ssize_t sent = write_pieces(fd, pieces);
  // A whole writev leaves errno alone; one that failed wrote nothing, and
  // its failure is the caller's write's.
  if (sent >= 0 && static_cast<std::size_t>(sent) == pieces.bytes()) [[likely]]
    return static_cast<ssize_t>(count);
  if (sent < 0) {
    after = before;
    return -1;
  }
  ssize_t result = finish_marked_write(fd, buf, count, pieces, static_cast<std::size_t>(sent), saved_errno);
  after = follow_text(before, bytes, result > 0 ? static_cast<std::size_t>(result) : 0);
  return result;
}

// A write whose markers go where the file's text allows them.
[[gnu::noinline]] ssize_t marked_write_text(int fd, const void *buf, std::size_t count, terminal_file *file,
                                            std::uint64_t bits, int saved_errno) noexcept {
  const terminal_text before = terminal_text::unpacked(bits);
  piece_list pieces;
  piece_sink sink{pieces, static_cast<const unsigned char *>(buf)};
  terminal_text after = place_markers(before, static_cast<const unsigned char *>(buf), count, false, sink);
  ssize_t result = send_marked(fd, buf, count, pieces, before, after, saved_errno);
  if (file != nullptr)
    file->wrote(bits, after);
  return result;
}

}  // namespace

ssize_t marked_write(int fd, const void *buf, std::size_t count) noexcept {
  // Nested in another marked call, nothing to write or nothing to read: the
  // caller's write alone.
  if (marked_call_depth > 0 || count == 0 || surely_unreadable(buf, count))
    return real_write.get()(fd, buf, count);
  const int saved_errno = errno;
  ++marked_call_depth;
  terminal_file *file = terminal_file_of(fd);
  const std::uint64_t bits = file != nullptr ? file->bits() : 0;
  ssize_t result;
  const auto *bytes = static_cast<const unsigned char *>(buf);
  if (terminal_text::clean(bits) && terminal_parser::opens_run(bytes[0]) &&
      terminal_parser::plain_text_end(bytes, 0, count, false) == count) {
    // Plain text after a clean state, the common case: one run, and the
    // state stays as it was when it all went.
    piece_list pieces;
    pieces.add_marker(true);
    pieces.add(buf, count);
    pieces.add_marker(false);
    terminal_text after;
    result = send_marked(fd, buf, count, pieces, terminal_text{}, after, saved_errno);
    if (file != nullptr) {
      if (result == static_cast<ssize_t>(count))
        file->counted();
      else
        file->wrote(bits, after);
    }
  } else {
    result = marked_write_text(fd, buf, count, file, bits, saved_errno);
  }
  --marked_call_depth;
  return result;
}

bool text_may_be_marked(int fd) noexcept {
  terminal_file *file = terminal_file_of(fd);
  if (file == nullptr)
    return true;
  terminal_text text = file->text();
  return text.at_boundary() && text.markable() && text.marker_open == 0;
}

reporter_marker reporter_pre(FILE *stream, bool orients) noexcept {
  if (marked_call_depth++ > 0)
    return reporter_marker::none;
  int orientation = fwide(stream, 0);
  if (orientation > 0 || !text_may_be_marked(stream_descriptor(stream)))
    return reporter_marker::none;
  if (orientation < 0 || orients) {
    stream_writer(stream)(pre_string, pre_string_size);
    return reporter_marker::stream;
  }
  write_whole(stream_descriptor(stream), pre_string, pre_string_size);
  return reporter_marker::descriptor;
}

void reporter_post(FILE *stream, reporter_marker how) noexcept {
  if (--marked_call_depth > 0 || how == reporter_marker::none)
    return;
  if (how == reporter_marker::stream && fwide(stream, 0) < 0) {
    stream_post_writer(stream)(post_string, post_string_size);
    return;
  }
  fflush(stream);
  write_whole(stream_descriptor(stream), post_string, post_string_size);
}
