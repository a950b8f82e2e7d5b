// The supervisor's answers: the caller's count after a short or failed
// write, and the background test.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "supervisor.hpp"

using namespace vantorel_cli;

namespace {

TEST(reply_for, gives_the_callers_count_a_short_write_or_the_error) {
  using k = supervisor_reply;
  struct row {
    const char *what;
    std::size_t pre, data, written;
    int err;
    std::size_t before;
    k::kind_t kind;
    std::int64_t val;
    int error;
  };
  // A frame of 5 marker bytes, 10 data bytes and 4 marker bytes: 19.
  const row rows[] = {
      {"all of it", 5, 10, 19, 0, 0, k::value, 10, 0},
      {"all but part of the post marker", 5, 10, 16, EIO, 0, k::value, 10, 0},
      {"part of the data", 5, 10, 9, EAGAIN, 0, k::value, 4, 0},
      {"the pre marker only", 5, 10, 5, EAGAIN, 0, k::failure, 0, EAGAIN},
      {"nothing, EIO", 5, 10, 0, EIO, 0, k::failure, 0, EIO},
      {"nothing, EAGAIN", 5, 10, 0, EAGAIN, 0, k::failure, 0, EAGAIN},
      {"nothing, EPIPE: the kernel repeats it for SIGPIPE", 5, 10, 0, EPIPE, 0, k::proceed, 0, 0},
      {"nothing and no error", 5, 10, 0, 0, 0, k::proceed, 0, 0},
      {"a later frame fails after earlier ones", 0, 10, 0, EIO, 300, k::value, 300, 0},
      {"a later frame half out", 0, 10, 6, EAGAIN, 300, k::value, 306, 0},
      {"empty markers", 0, 10, 10, 0, 0, k::value, 10, 0},
  };
  for (const row &r : rows) {
    supervisor_reply got = reply_for(r.pre, r.data, r.written, r.err, r.before);
    EXPECT_EQ(got.kind, r.kind) << r.what;
    EXPECT_EQ(got.val, r.val) << r.what;
    EXPECT_EQ(got.error, r.error) << r.what;
  }
}

TEST(writes_from_background, when_another_group_is_in_the_foreground_of_that_terminal) {
  // /dev/pts/3 is major 136, minor 3: tty_nr 34819. Minor 300 encodes as
  // (300 & 0xff) | (136 << 8) | ((300 & ~0xff) << 12).
  const unsigned pts3 = (136u << 8) | 3u, pts300 = (300u & 0xff) | (136u << 8) | ((300u & ~0xffu) << 12);
  auto stat = [](const std::string &comm, long pgrp, unsigned tty_nr, long tpgid) {
    return "4242 (" + comm + ") S 4000 " + std::to_string(pgrp) + " 4000 " + std::to_string(tty_nr) + " " +
           std::to_string(tpgid) + " 4194560 118 0 0 0 0 0 0 0 20 0 1 0\n";
  };
  struct row {
    const char *what;
    std::string line;
    unsigned major, minor;
    bool background;
  };
  const row rows[] = {
      {"foreground", stat("prog", 4242, pts3, 4242), 136, 3, false},
      {"background", stat("prog", 4242, pts3, 5000), 136, 3, true},
      {"background, minor above 255", stat("prog", 4242, pts300, 5000), 136, 300, true},
      {"another terminal", stat("prog", 4242, pts3, 5000), 136, 4, false},
      {"no controlling terminal", stat("prog", 4242, 0, -1), 136, 3, false},
      {"a name with ') ' in it", stat("a) S 1 2 3 (b", 4242, pts3, 5000), 136, 3, true},
      {"cut short", "4242 (prog) S 4000", 136, 3, false},
  };
  for (const row &r : rows)
    EXPECT_EQ(writes_from_background(r.line, r.major, r.minor), r.background) << r.what;
}

}  // namespace
