// Built and run at configure time: the facts src/glibc_file.hpp states about
// glibc's FILE hold for the C library the build uses. Exits non-zero, naming
// the first fact that does not hold.
#include "glibc_file.hpp"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <stdio_ext.h>
#include <string_view>
#include <thread>
#include <unistd.h>

static int fail(const char *fact) {
  std::fprintf(stderr, "glibc FILE check failed: %s\n", fact);
  return 1;
}

// The checks build on each other: `file` and `memory` carry their buffering, contents and flags
// from one step to the next, so reordering them can change what a later check sees.
int main() {
  FILE *file = std::tmpfile();
  char buffer[64];
  FILE *memory = fmemopen(buffer, sizeof buffer, "w");
  if (file == nullptr || memory == nullptr)
    return fail("cannot open the streams to look at");
  if (!is_glibc_stream(stdout) || !is_glibc_stream(stderr) || !is_glibc_stream(file) ||
      !is_glibc_stream(memory))
    return fail("every stream carries _IO_MAGIC in the high half of _flags");
  if (stream_descriptor(file) != fileno(file) || stream_descriptor(stderr) != 2)
    return fail("a file stream's descriptor is _fileno under _IO_IS_FILEBUF");
  if (stream_descriptor(memory) >= 0 || fileno(memory) != -1)
    return fail("a stream without a descriptor reads as negative");
  if (!stream_unbuffered(stderr))
    return fail("stderr carries _IO_UNBUFFERED");
  // Full buffering keeps the short text written next in the buffer, where the pending-output
  // checks can look at it.
  std::setvbuf(file, nullptr, _IOFBF, BUFSIZ);
  if (stream_unbuffered(file))
    return fail("a fully buffered stream has no _IO_UNBUFFERED");
  std::fputs("pending", file);
  if (!stream_output_pending(file))
    return fail("output in the buffer moves _IO_write_ptr past _IO_write_base");
  // 7 is the length of "pending"; the text has no NUL to rely on, so the view is given its length.
  if (__fpending(file) != 7 || std::string_view(stream_pending_output(file), 7) != "pending")
    return fail("the output __fpending counts starts at _IO_write_base");
  std::fflush(file);
  if (stream_output_pending(file))
    return fail("a flushed stream has _IO_write_ptr at _IO_write_base");
  std::setvbuf(file, nullptr, _IOLBF, BUFSIZ);
  if (!stream_line_buffered(file) || stream_line_buffered(stderr))
    return fail("_IO_LINE_BUF follows setvbuf _IOLBF");
  if (!stream_locks_itself(file))
    return fail("a stream locks itself until __fsetlocking");
  __fsetlocking(file, FSETLOCKING_BYCALLER);
  if (stream_locks_itself(file))
    return fail("__fsetlocking(FSETLOCKING_BYCALLER) sets _IO_USER_LOCK");
  // This has to come before the thread below is started, as the process must still be
  // single-threaded here.
  FILE *bytes = std::fopen("/dev/null", "w");
  if (bytes == nullptr || stream_shared(bytes))
    return fail("no stream needs a lock before the second thread");
  stream_orient_bytes(bytes);
  // fwide with 0 only asks; with 1 it tries to turn the stream wide, which must fail because an
  // orientation, once set, stays.
  if (fwide(bytes, 0) >= 0 || fwide(bytes, 1) >= 0 || std::fputs("x", bytes) == EOF)
    return fail("_mode -1 makes a byte stream");
  std::fclose(bytes);
  // The thread has no work to do: starting it is what makes the C library set the flag, which must
  // still be there after the join.
  std::thread([] {}).join();
  if (!stream_shared(stderr))
    return fail("_IO_FLAGS2_NEED_LOCK is set once there is a second thread");
  FILE *fresh = std::fopen("/dev/null", "w");
  // The order of the operands matters: the orientation must be read as 0 before fwide(fresh, 1)
  // makes the stream wide. `file` is already a byte stream from the fputs above.
  if (fresh == nullptr || stream_orientation(fresh) != 0 || stream_orientation(file) >= 0 ||
      fwide(fresh, 1) <= 0 || stream_orientation(fresh) <= 0)
    return fail("_mode is 0 before any output, negative for bytes and positive once wide");
  std::fclose(fresh);
  if (!stream_writes_through(stderr))
    return fail("stderr is an unbuffered stream that writes through");
  // The offset the C library keeps once it knows it (after a seek), which
  // ftell reports without asking the kernel.
  std::setvbuf(file, nullptr, _IONBF, 0);
  // The seek makes the C library keep an offset, here 0. "abc" moves it to 3; the direct write of
  // "de" goes past the stream, so the kernel is at 5 while the stream still has 3, until
  // stream_wrote adds the 2.
  std::fseek(file, 0, SEEK_SET);
  std::fputs("abc", file);
  if (write(fileno(file), "de", 2) != 2)
    return fail("cannot write to the temporary file");
  stream_wrote(file, 2);
  if (std::ftell(file) != 5)
    return fail("_offset, kept after a seek, moves with what is written");
  stream_failed(file);
  if (!std::ferror(file))
    return fail("_IO_ERR_SEEN is what ferror() reports");
  std::fclose(file);
  FILE *reading = std::fopen("/dev/null", "r");
  if (reading == nullptr || stream_writes_through(reading))
    return fail("a stream open for reading only carries _IO_NO_WRITES");
  std::fclose(reading);
  std::fputs("pending", memory);
  // Counted before stream_take_back drops the last 3 bytes: 7 first, then 4.
  std::size_t pending = stream_pending_bytes(memory);
  stream_take_back(memory, 3);
  if (pending != 7 || stream_pending_bytes(memory) != 4)
    return fail("pending output ends at _IO_write_ptr");
  std::fclose(memory);
  return 0;
}
