// Everything this library knows of glibc's FILE beyond the public functions:
// the flag bits and fields of its public struct _IO_FILE that tell a stream's
// descriptor, whether it is unbuffered and whether output is pending, read
// without a call on every output call. The build checks these facts against
// the C library it is built on (cmake/glibc_file_check.cpp).
#pragma once

#include <cstdio>

// _IO_IS_FILEBUF: the stream is backed by a file descriptor; fileno() fails
// without it. Memory streams lack it and may hold 0 in _fileno; cookie
// streams (fmemopen's too) carry it with -2 in _fileno. The public headers
// do not name it.
inline constexpr int file_backed_stream_flag = 0x2000;

// _IO_UNBUFFERED: the stream has no buffer (stderr, setvbuf _IONBF).
inline constexpr int unbuffered_stream_flag = 0x0002;

// _IO_MAGIC: the high half of _flags of every glibc stream. The streams of
// another C library (musl's, when a musl program preloads this library)
// lack it, and nothing here can read them.
inline constexpr unsigned stream_magic_mask = 0xFFFF0000u;
inline constexpr unsigned stream_magic = 0xFBAD0000u;

inline bool is_glibc_stream(const FILE *stream) noexcept {
  return (static_cast<unsigned>(stream->_flags) & stream_magic_mask) == stream_magic;
}

// The descriptor under a stream, as fileno() gives it, or a negative value
// where fileno() fails: no call, and errno untouched.
inline int stream_descriptor(FILE *stream) noexcept {
  return (stream->_flags & file_backed_stream_flag) != 0 ? stream->_fileno : -1;
}

inline bool stream_unbuffered(const FILE *stream) noexcept {
  return (stream->_flags & unbuffered_stream_flag) != 0;
}

// Output waiting in the stream's buffer, not yet handed to its descriptor.
inline bool stream_output_pending(const FILE *stream) noexcept {
  return stream->_IO_write_ptr != stream->_IO_write_base;
}

// Where the output waiting in a byte stream's buffer begins (__fpending
// tells how much there is).
inline const char *stream_pending_output(const FILE *stream) noexcept {
  return stream->_IO_write_base;
}
