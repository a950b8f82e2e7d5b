#include "marked_streams.hpp"

#include <cwchar>
#include <pthread.h>

#include "call_buffer.hpp"
#include "glibc_entries.hpp"
#include "marked_pieces.hpp"
#include "terminal_state.hpp"

// pthread_cleanup_push's C form calls these; glibc has them, musl (whose
// programs may preload the library, which then only passes through) not.
#pragma weak __pthread_register_cancel
#pragma weak __pthread_unregister_cancel
#pragma weak __pthread_unwind_next

constinit std::atomic<int> printf_handlers_registered{0};

namespace {

// A buffered stream's text and markers, each put into its buffer with the
// next fwrite_unlocked (the stream is locked by the caller, or is the
// caller's to lock). Notes whether the buffer was flushed while a run was
// open, and where it may take back its last post marker.
struct stream_sink {
  FILE *stream;
  terminal_file *file;
  const unsigned char *base;
  decltype(&::fwrite_unlocked) put_next;
  std::size_t text_written = 0;
  bool failed = false;
  bool started = false;  // something of this call is in the stream
  bool run_open = false;  // its pre marker is in the stream
  bool run_flushed = false;  // the buffer went out while the run was open

  std::size_t put(const void *data, std::size_t size) noexcept {
    std::size_t before = stream_pending_bytes(stream);
    std::size_t put = put_next(data, 1, size, stream);
    if (run_open && stream_pending_bytes(stream) < before + put)
      run_flushed = true;
    started = true;
    if (put != size)
      failed = true;
    return put;
  }

  void text(std::size_t from, std::size_t to) noexcept {
    if (!failed)
      text_written += put(base + from, to - from);
  }

  // The post marker this file's last call left at the end of this stream's
  // buffer, with nothing written on the file since.
  bool post_marker_last() const noexcept {
    if (file == nullptr || post_string_size == 0 ||
        file->post_stream.load(std::memory_order_relaxed) != stream ||
        file->post_end.load(std::memory_order_relaxed) != stream->_IO_write_ptr ||
        file->post_call.load(std::memory_order_relaxed) != file->calls.load(std::memory_order_relaxed) ||
        stream_pending_bytes(stream) < post_string_size)
      return false;
    const char *end = stream->_IO_write_ptr - post_string_size;
    for (std::size_t i = 0; i < post_string_size; ++i)
      if (end[i] != post_string[i])
        return false;
    return true;
  }

  void marker(bool pre) noexcept {
    if (pre) {
      if (failed)
        return;
      run_flushed = false;
      run_open = true;
      if (!started && post_marker_last()) {
        stream_take_back(stream, post_string_size);
        started = true;
        return;
      }
      put(pre_string, pre_string_size);
      return;
    }
    if (!run_open)
      return;  // its pre marker never went in
    // After a failure nothing more is written but a post marker that is due.
    bool had_failed = failed;
    put(post_string, post_string_size);
    failed = had_failed;
    run_open = false;
    if (run_flushed)
      fflush_unlocked(stream);
    else if (file != nullptr && stream_pending_bytes(stream) >= post_string_size) {
      file->post_stream.store(stream, std::memory_order_relaxed);
      file->post_end.store(stream->_IO_write_ptr, std::memory_order_relaxed);
      file->post_call.store(file->calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
  }
};

// What a cancellation inside the locked part undoes.
struct locked_call {
  FILE *stream;
  piece_list *pieces;
};

void undo_locked_call(void *arg) {
  auto *call = static_cast<locked_call *>(arg);
  if (call->pieces != nullptr)
    call->pieces->release();
  funlockfile(call->stream);
}

// The rest of an unbuffered stream's marked call whose one writev did not
// take all its pieces (or that has more than one writev holds): continued
// from the start, as the C library continues a short write, until done or
// failed.
// `sent`: what the first writev took (-1: it failed, and nothing more is
// tried); `planned`: the packed state once all of it is out.
[[gnu::noinline]] stream_written finish_through(FILE *stream, const stream_text &text, std::uint64_t &bits,
                                               std::uint64_t planned, piece_list &pieces, ssize_t sent,
                                               locked_call &call) noexcept {
  const auto *data = static_cast<const unsigned char *>(text.data);
  const auto *extra = reinterpret_cast<const unsigned char *>(text.extra);
  const terminal_text before = terminal_text::unpacked(bits);
  int fd = stream_descriptor(stream);
  piece_position at{0, 0, 0, false};
  if (sent >= 0)
    at = write_all_pieces(fd, pieces, pieces_after(pieces, static_cast<std::size_t>(sent)));
  std::size_t bytes = at.offset;
  for (std::size_t i = 0; i < at.piece; ++i)
    bytes += pieces.data()[i].iov_len;
  stream_wrote(stream, bytes);
  bool failed = at.piece < pieces.count();
  if (failed) {
    int error = errno;
    stream_failed(stream);
    if (at.run_open && real_write.get()(fd, post_string, post_string_size) > 0)
      stream_wrote(stream, post_string_size);
    std::size_t first = at.text < text.size ? at.text : text.size;
    terminal_text state = follow_text(before, data, first);
    if (at.text > text.size)
      state = follow_text(state, extra, at.text - text.size);
    bits = state.packed();
    errno = error;
  } else {
    bits = planned;
  }
  call.pieces = nullptr;
  return {false, failed, at.text};
}

// The caller's text and its markers of an unbuffered stream, in one writev
// (more only after a short write, which the C library continues too).
// `bits`: the file's packed text state, before and after.
stream_written write_through(FILE *stream, const stream_text &text, std::uint64_t &bits, locked_call &call) noexcept {
  const auto *data = static_cast<const unsigned char *>(text.data);
  const auto *extra = reinterpret_cast<const unsigned char *>(text.extra);
  piece_list pieces;
  call.pieces = &pieces;
  std::uint64_t planned = bits;
  // Plain text after a clean state, the common case: one run, and the state
  // stays as it was.
  const bool plain = text.extra == nullptr && terminal_text::clean(bits) && text.size > 0 &&
                     terminal_parser::opens_run(data[0]) &&
                     terminal_parser::plain_text_end(data, 0, text.size, false) == text.size;
  if (plain) {
    pieces.add_marker(true);
    pieces.add(data, text.size);
    pieces.add_marker(false);
  } else {
    piece_sink sink{pieces, data};
    terminal_text state = place_markers(terminal_text::unpacked(bits), data, text.size, false, sink,
                                        text.extra == nullptr);
    if (text.extra != nullptr) {
      sink.base = extra;
      state = place_markers(state, extra, text.extra_size, false, sink);
    }
    if (pieces.incomplete()) {
      call.pieces = nullptr;
      return {true, false, 0};
    }
    planned = state.packed();
  }
  int fd = stream_descriptor(stream);
  ssize_t sent = 0;
  if (pieces.count() <= IOV_MAX) [[likely]] {
    sent = writev(fd, pieces.data(), static_cast<int>(pieces.count()));
    if (sent >= 0 && static_cast<std::size_t>(sent) == pieces.bytes()) [[likely]] {
      stream_wrote(stream, pieces.bytes());
      bits = planned;
      call.pieces = nullptr;
      return {false, false, text.size + text.extra_size};
    }
  }
  return finish_through(stream, text, bits, planned, pieces, sent, call);
}

stream_written write_buffered(FILE *stream, const stream_text &text, std::uint64_t &bits, terminal_file *file) noexcept {
  const auto *data = static_cast<const unsigned char *>(text.data);
  stream_sink sink{stream, file, data, real_fwrite_unlocked.get()};
  // A run an earlier call left open (inside a character) is in the stream.
  sink.run_open = terminal_text::unpacked(bits).marker_open != 0;
  bool newline_ends_run = stream_line_buffered(stream) ||
                          (stream_buffer_pending(stream) && descriptor_is_terminal(stream_descriptor(stream)));
  std::size_t size = text.size;
  std::size_t plain = text.extra == nullptr && terminal_text::clean(bits) && size > 0 &&
                              terminal_parser::opens_run(data[0])
                          ? terminal_parser::plain_text_end(data, 0, size, newline_ends_run)
                          : 0;
  bool line = newline_ends_run && size > 1 && plain == size - 1 && data[size - 1] == '\n';
  if (size > 0 && (plain == size || line)) {
    // Plain text, the common case: one run, before the newline that ends a
    // line on a line-buffered stream; the state stays as it was.
    sink.marker(true);
    sink.text(0, line ? size - 1 : size);
    sink.marker(false);
    if (line)
      sink.text(size - 1, size);
    return {false, sink.failed, sink.text_written};
  }
  terminal_text state = place_markers(terminal_text::unpacked(bits), data, size, newline_ends_run, sink,
                                      text.extra == nullptr);
  if (text.extra != nullptr) {
    sink.base = reinterpret_cast<const unsigned char *>(text.extra);
    state = place_markers(state, sink.base, text.extra_size, newline_ends_run, sink);
  }
  bits = state.packed();
  return {false, sink.failed, sink.text_written};
}

// The marked call on the locked stream.
[[gnu::noinline]] stream_written write_stream_locked(FILE *stream, const stream_text &text, locked_call &call) noexcept {
  if (stream_orientation(stream) > 0)
    return {true, false, 0};
  if (stream_orientation(stream) == 0)
    stream_orient_bytes(stream);
  terminal_file *file = terminal_file_of(stream_descriptor(stream));
  const std::uint64_t before = file != nullptr ? file->bits() : 0;
  std::uint64_t bits = before;
  stream_written result{true, false, 0};
  if (stream_writes_through(stream))
    result = write_through(stream, text, bits, call);
  if (result.forward)
    result = write_buffered(stream, text, bits, file);
  if (file != nullptr)
    file->wrote_bits(before, bits);
  return result;
}

// The marked call with the stream locked, if it is to be. A cancellation in
// one of its writes unlocks the stream on its way out.
stream_written write_stream(FILE *stream, const stream_text &text, bool lock) noexcept {
  if (!lock) {
    locked_call call{stream, nullptr};
    return write_stream_locked(stream, text, call);
  }
  locked_call call{stream, nullptr};
  stream_written result;
  flockfile(stream);
  pthread_cleanup_push(undo_locked_call, &call);
  result = write_stream_locked(stream, text, call);
  pthread_cleanup_pop(0);
  funlockfile(stream);
  return result;
}

int format_into(char *text, std::size_t size, int flag, const char *format, va_list ap) noexcept {
  if (flag < 0)
    return vsnprintf(text, size, format, ap);
  return __vsnprintf_chk(text, size, flag, size, format, ap);
}

}  // namespace

stream_written marked_stream_text(FILE *stream, const stream_text &text, bool locking) noexcept {
  if (marked_call_depth > 0 || stream_orientation(stream) > 0)
    return {true, false, 0};
  const int saved_errno = errno;
  ++marked_call_depth;
  // Locked as the C library locks it: not by the _unlocked functions, not
  // when its caller locks it, and not before the process has a second
  // thread (then no thread can come between, or cancel this one).
  stream_written result = write_stream(stream, text, locking && stream_locks_itself(stream) && stream_shared(stream));
  --marked_call_depth;
  if (!result.failed)
    errno = saved_errno;
  return result;
}

format_outcome marked_stream_format(FILE *stream, int flag, const char *format, va_list ap, int &result) noexcept {
  if (marked_call_depth > 0 || stream_orientation(stream) > 0)
    return format_outcome::forward;
  if (printf_handlers_registered.load(std::memory_order_relaxed) != 0)
    return format_outcome::unseen;
  const int saved_errno = errno;
  constexpr std::size_t room_size = 384;
  call_buffer<char, room_size> room;
  char *text = room.get(room_size);
  va_list copy;
  va_copy(copy, ap);
  int length = format_into(text, room_size, flag, format, copy);
  va_end(copy);
  if (length >= 0 && static_cast<std::size_t>(length) >= room_size) {
    text = room.get(static_cast<std::size_t>(length) + 1);
    if (text != nullptr) {
      errno = saved_errno;
      va_copy(copy, ap);
      format_into(text, static_cast<std::size_t>(length) + 1, flag, format, copy);
      va_end(copy);
    }
  }
  errno = saved_errno;
  // A conversion that failed: the C library's own call reports it, as it
  // would without the library. No memory for a long text: it formats into
  // the stream itself.
  if (length < 0)
    return format_outcome::forward;
  if (text == nullptr)
    return format_outcome::unseen;
  stream_written w = marked_stream_text(stream, {text, static_cast<std::size_t>(length)}, true);
  if (w.forward)
    return format_outcome::forward;
  result = w.failed ? -1 : length;
  return format_outcome::done;
}
