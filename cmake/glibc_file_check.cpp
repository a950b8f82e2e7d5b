// Built and run at configure time: the facts src/glibc_file.hpp states about
// glibc's FILE hold for the C library the build uses. Exits non-zero, naming
// the first fact that does not hold.
#include "glibc_file.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdio_ext.h>
#include <string_view>

static int fail(const char *fact) {
  std::fprintf(stderr, "glibc FILE check failed: %s\n", fact);
  return 1;
}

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
  std::setvbuf(file, nullptr, _IOFBF, BUFSIZ);
  if (stream_unbuffered(file))
    return fail("a fully buffered stream has no _IO_UNBUFFERED");
  std::fputs("pending", file);
  if (!stream_output_pending(file))
    return fail("output in the buffer moves _IO_write_ptr past _IO_write_base");
  if (__fpending(file) != 7 || std::string_view(stream_pending_output(file), 7) != "pending")
    return fail("the output __fpending counts starts at _IO_write_base");
  std::fflush(file);
  if (stream_output_pending(file))
    return fail("a flushed stream has _IO_write_ptr at _IO_write_base");
  std::fclose(file);
  std::fclose(memory);
  return 0;
}
