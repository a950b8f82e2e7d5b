// What the library reads from glibc's FILE equals what the public functions
// say: the descriptor equals fileno() for every kind of stream and is
// negative exactly where fileno() fails; the unbuffered flag follows the
// setvbuf mode; pending output follows __fpending().
#include "glibc_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>
#include <wchar.h>

namespace {

ssize_t discard(void *, const char *, size_t size) { return static_cast<ssize_t>(size); }

struct stream_kind {
  const char *name;
  std::function<FILE *()> open;
  bool has_descriptor;
};

class glibc_file : public ::testing::Test {
 protected:
  void TearDown() override {
    free(memory);
    free(wide_memory);
    if (!path.empty())
      unlink(path.c_str());
  }

  // A temporary file's path, made once.
  const char *file() {
    if (path.empty()) {
      const char *tmp = std::getenv("TMPDIR");
      std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                         "/vantorel-stream-descriptor-XXXXXX";
      int fd = mkstemp(name.data());
      EXPECT_GE(fd, 0);
      close(fd);
      path = name;
    }
    return path.c_str();
  }

  std::string path;
  char *memory = nullptr;
  size_t memory_size = 0;
  wchar_t *wide_memory = nullptr;
  size_t wide_memory_size = 0;
  char fixed[64] = {};
};

// Checks one stream as it is opened and again after output into it (which
// changes the stream's flags), then closes it (pclose for popen's).
void expect_same_as_fileno(FILE *f, bool has_descriptor, bool piped = false) {
  ASSERT_NE(f, nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "as opened" : "after output");
    errno = EDOM;
    int fd = stream_descriptor(f);
    EXPECT_EQ(errno, EDOM);
    errno = 0;
    int expected = fileno(f);
    if (has_descriptor) {
      EXPECT_GE(expected, 0);
      EXPECT_EQ(fd, expected);
    } else {
      EXPECT_EQ(expected, -1);
      EXPECT_EQ(errno, EBADF);
      EXPECT_LT(fd, 0);
    }
    fputs("text", f);  // fails on the read-only ones, which is fine
    fflush(f);
  }
  if (piped)
    pclose(f);
  else
    fclose(f);
}

TEST_F(glibc_file, standard_streams_give_fileno_and_keep_errno) {
  for (FILE *f : {stdin, stdout, stderr}) {
    errno = EDOM;
    EXPECT_EQ(stream_descriptor(f), fileno(f));
    EXPECT_EQ(errno, EDOM);
  }
}

TEST_F(glibc_file, every_kind_of_stream_gives_fileno_or_no_descriptor) {
  cookie_io_functions_t io{};
  io.write = discard;
  const std::vector<stream_kind> kinds = {
      {"fopen r", [&] { return fopen(file(), "r"); }, true},
      {"fopen w", [&] { return fopen(file(), "w"); }, true},
      {"fopen a", [&] { return fopen(file(), "a"); }, true},
      {"fopen r+", [&] { return fopen(file(), "r+"); }, true},
      {"fdopen", [&] { return fdopen(open(file(), O_WRONLY), "w"); }, true},
      {"tmpfile", [] { return tmpfile(); }, true},
      {"freopen", [&] { return freopen(file(), "w", fopen("/dev/null", "r")); }, true},
      {"descriptor above 255",
       [&] {
         int fd = open(file(), O_WRONLY);
         int high = fd >= 0 ? dup2(fd, 300) : -1;
         close(fd);
         return high == 300 ? fdopen(high, "w") : nullptr;
       },
       true},
      {"setvbuf unbuffered",
       [&] {
         FILE *f = fopen(file(), "w");
         setvbuf(f, nullptr, _IONBF, 0);
         return f;
       },
       true},
      {"setvbuf fully buffered",
       [&] {
         FILE *f = fopen(file(), "w");
         setvbuf(f, fixed, _IOFBF, sizeof fixed);
         return f;
       },
       true},
      {"fmemopen", [&] { return fmemopen(fixed, sizeof fixed, "w"); }, false},
      {"open_memstream", [&] { return open_memstream(&memory, &memory_size); }, false},
      {"open_wmemstream", [&] { return open_wmemstream(&wide_memory, &wide_memory_size); }, false},
      {"fopencookie", [&] { return fopencookie(nullptr, "w", io); }, false},
  };
  for (const stream_kind &k : kinds) {
    SCOPED_TRACE(k.name);
    expect_same_as_fileno(k.open(), k.has_descriptor);
  }
}

TEST_F(glibc_file, popen_streams_give_fileno) {
  expect_same_as_fileno(popen("true", "r"), true, true);
  expect_same_as_fileno(popen("cat >/dev/null", "w"), true, true);
}

// Each buffering mode, as setvbuf sets it, against the unbuffered flag, and
// output left in the buffer or written through against __fpending.
TEST_F(glibc_file, buffering_and_pending_output_follow_setvbuf_and_fpending) {
  struct mode_case {
    const char *name;
    int mode;
    bool unbuffered;
  };
  const mode_case modes[] = {
      {"_IONBF", _IONBF, true},
      {"_IOLBF", _IOLBF, false},
      {"_IOFBF", _IOFBF, false},
  };
  for (const mode_case &m : modes) {
    SCOPED_TRACE(m.name);
    FILE *f = fopen(file(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(setvbuf(f, nullptr, m.mode, BUFSIZ), 0);
    EXPECT_EQ(stream_unbuffered(f), m.unbuffered);
    EXPECT_FALSE(stream_output_pending(f));
    fputs("no newline", f);
    EXPECT_EQ(stream_output_pending(f), __fpending(f) != 0);
    EXPECT_EQ(stream_output_pending(f), !m.unbuffered);
    fputs(" and a newline\n", f);
    EXPECT_EQ(stream_output_pending(f), __fpending(f) != 0);
    EXPECT_EQ(stream_output_pending(f), m.mode == _IOFBF);
    fflush(f);
    EXPECT_FALSE(stream_output_pending(f));
    EXPECT_EQ(__fpending(f), 0u);
    fclose(f);
  }
  EXPECT_TRUE(stream_unbuffered(stderr));
}

}  // namespace
