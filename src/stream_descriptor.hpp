// The descriptor under a stream, without a call.
#pragma once

#include <cstdio>

// The descriptor under a stream, as fileno() gives it, read from glibc's
// public FILE structure: no call on every output call, and errno untouched
// where fileno() fails. fileno() answers -1 for a stream that is not backed
// by a file (memory streams hold 0 in _fileno, cookie streams -2), which
// glibc's _IO_IS_FILEBUF flag tells; the public headers do not name it.
inline constexpr int file_backed_stream_flag = 0x2000;

inline int stream_descriptor(FILE *stream) noexcept {
  return (stream->_flags & file_backed_stream_flag) != 0 ? stream->_fileno : -1;
}
