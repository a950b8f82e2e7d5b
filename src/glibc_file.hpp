// Everything this library knows of glibc's FILE beyond the public functions:
// the flag bits and fields of its public struct _IO_FILE that tell a stream's
// descriptor, its buffering, orientation and locking, and its pending
// output, read without a call on every output call; and the few fields a
// marked call that writes an unbuffered stream's text itself keeps as the
// C library would (error flag, file offset), or that take back a marker
// still at the end of the buffer. The build checks these facts against the
// C library it is built on (cmake/glibc_file_check.cpp).
#pragma once

#include <cstddef>
#include <cstdio>

// _IO_IS_FILEBUF: the stream is backed by a file descriptor; fileno() fails
// without it. Memory streams lack it and may hold 0 in _fileno; cookie
// streams (fmemopen's too) carry it with -2 in _fileno. The public headers
// do not name it.
inline constexpr int file_backed_stream_flag = 0x2000;

// _IO_UNBUFFERED: the stream has no buffer (stderr, setvbuf _IONBF).
inline constexpr int unbuffered_stream_flag = 0x0002;
// _IO_NO_READS, _IO_NO_WRITES: opened for writing only, for reading only.
inline constexpr int no_reads_stream_flag = 0x0004;
inline constexpr int no_writes_stream_flag = 0x0008;
// _IO_ERR_SEEN: what ferror() reports.
inline constexpr int error_stream_flag = 0x0020;
// _IO_LINE_BUF: flushed at each newline (a terminal's stdout, setvbuf _IOLBF).
inline constexpr int line_buffered_stream_flag = 0x0200;
// _IO_CURRENTLY_PUTTING: the buffer holds output, not input.
inline constexpr int putting_stream_flag = 0x0800;
// _IO_IS_APPENDING: opened with "a"; the file offset is not kept.
inline constexpr int appending_stream_flag = 0x1000;
// _IO_USER_LOCK: __fsetlocking(FSETLOCKING_BYCALLER); the stream functions
// then take no lock.
inline constexpr int user_lock_stream_flag = 0x8000;

// _IO_MAGIC: the high half of _flags of every glibc stream. The streams of
// another C library (musl's, when a musl program preloads this library)
// lack it, and nothing here can read them.
inline constexpr unsigned stream_magic_mask = 0xFFFF0000u;
inline constexpr unsigned stream_magic = 0xFBAD0000u;

// The stream's flags. Other threads read them while a marked call on a
// locked stream sets its error flag, so the marked paths read and write
// them (and the orientation) as relaxed atomics: plain moves on x86.
inline int stream_flags(const FILE *stream) noexcept { return __atomic_load_n(&stream->_flags, __ATOMIC_RELAXED); }

inline bool is_glibc_stream(const FILE *stream) noexcept {
  return (static_cast<unsigned>(stream_flags(stream)) & stream_magic_mask) == stream_magic;
}

// The descriptor under a stream, as fileno() gives it, or a negative value
// where fileno() fails: no call, and errno untouched.
inline int stream_descriptor(FILE *stream) noexcept {
  // A plain load, folded into the test of the unmarked path.
  return (stream->_flags & file_backed_stream_flag) != 0 ? stream->_fileno : -1;
}

inline bool stream_unbuffered(const FILE *stream) noexcept {
  return (stream_flags(stream) & unbuffered_stream_flag) != 0;
}

// Output waiting in the stream's buffer, not yet handed to its descriptor.
inline bool stream_output_pending(const FILE *stream) noexcept {
  return stream->_IO_write_ptr != stream->_IO_write_base;
}

// Bytes of output waiting in the buffer.
inline std::size_t stream_pending_bytes(const FILE *stream) noexcept {
  return static_cast<std::size_t>(stream->_IO_write_ptr - stream->_IO_write_base);
}

inline bool stream_line_buffered(const FILE *stream) noexcept {
  return (stream_flags(stream) & line_buffered_stream_flag) != 0;
}

// No buffer yet: the C library makes one at the first output, line-buffered
// when the descriptor is a terminal.
inline bool stream_buffer_pending(const FILE *stream) noexcept {
  return stream->_IO_buf_base == nullptr && (stream_flags(stream) & unbuffered_stream_flag) == 0;
}

// Whether the stream functions lock the stream themselves.
inline bool stream_locks_itself(const FILE *stream) noexcept {
  return (stream_flags(stream) & user_lock_stream_flag) == 0;
}

// fwide(stream, 0) without the call: negative bytes, positive wide, 0 none.
inline int stream_orientation(const FILE *stream) noexcept { return __atomic_load_n(&stream->_mode, __ATOMIC_RELAXED); }

// What fwide(stream, -1) does to a stream without orientation, and what the
// byte output functions do first: it becomes a byte stream.
inline void stream_orient_bytes(FILE *stream) noexcept { __atomic_store_n(&stream->_mode, -1, __ATOMIC_RELAXED); }

// _IO_FLAGS2_NEED_LOCK: set on every stream once the process has a second
// thread; until then the C library's stream functions take no lock, and no
// thread can be cancelled.
inline constexpr int need_lock_stream_flag2 = 0x80;
inline bool stream_shared(const FILE *stream) noexcept { return (stream->_flags2 & need_lock_stream_flag2) != 0; }

// An unbuffered stream whose next output the C library would hand straight
// to write(): open for writing, nothing pending, and no input read ahead
// that a switch to output would have to seek back over.
inline bool stream_writes_through(const FILE *stream) noexcept {
  int flags = stream_flags(stream);
  return (flags & unbuffered_stream_flag) != 0 && (flags & no_writes_stream_flag) == 0 &&
         (flags & (no_reads_stream_flag | putting_stream_flag)) != 0 && !stream_output_pending(stream);
}

// What the C library does to a stream after it wrote `bytes` to its
// descriptor itself (the offset it keeps moves on), or when a write failed
// (the error flag).
inline void stream_wrote(FILE *stream, std::size_t bytes) noexcept {
  if ((stream_flags(stream) & appending_stream_flag) != 0)
    stream->_offset = -1;
  else if (stream->_offset >= 0)
    stream->_offset += static_cast<decltype(stream->_offset)>(bytes);
}
inline void stream_failed(FILE *stream) noexcept { __atomic_fetch_or(&stream->_flags, error_stream_flag, __ATOMIC_RELAXED); }

// The last `bytes` of pending output, given back: only for bytes this
// library itself put at the end of the buffer.
inline void stream_take_back(FILE *stream, std::size_t bytes) noexcept { stream->_IO_write_ptr -= bytes; }

// Where the output waiting in a byte stream's buffer begins (__fpending
// tells how much there is).
inline const char *stream_pending_output(const FILE *stream) noexcept {
  return stream->_IO_write_base;
}
