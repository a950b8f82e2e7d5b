// What the supervisor works out from a notification alone: the bytes a
// write takes by the kernel's rules, the caller's count after a short or
// failed write, and the background test.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>
#include <string>

#include "supervised_request.hpp"

using namespace vantorel_cli;

namespace {

// Each row lays its pieces out as the caller's memory would hold them and asks plan_write for a
// verdict. Either the call goes to the kernel untouched, which then finds the error or the empty
// write itself, or the segments come back with the lengths to serve. A row that expects the kernel
// leaves lengths empty, and they are not looked at.
TEST(plan_write, takes_what_the_kernel_would_and_leaves_it_the_errors) {
  const std::uint64_t top = user_space_top;
  struct row {
    const char *what;
    bool vector, compat;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;  // base and length
    bool to_kernel;
    std::vector<std::uint64_t> lengths;  // as served
  };
  // The end of a piece may equal top but not pass it: top - 5 with 5 bytes is served, top - 2 with
  // 5 is not. A base of ~0 - 2 plus 5 wraps round to 2, so comparing the sum alone would let it
  // through. The length 0x80000000 is capped in an i386 write but negative, hence refused, in an
  // i386 writev. Of three 1 GiB pieces the second is cut to what the cap leaves and the third to
  // 0, yet all three stay in the count.
  const row rows[] = {
      {"a write", false, false, {{0x10000, 5}}, false, {5}},
      {"a write of nothing", false, false, {{0x10000, 0}}, true, {}},
      {"a write past the user's addresses: EFAULT", false, false, {{0x10000, 1ull << 62}}, true, {}},
      {"a write that wraps around", false, false, {{~0ull - 2, 5}}, true, {}},
      {"a write up to the top", false, false, {{top - 5, 5}}, false, {5}},
      {"a write of 3 GiB: the kernel's cap", false, false, {{0x10000, 3ull << 30}}, false, {max_rw_count}},
      {"an i386 write of 2 GiB: capped", false, true, {{0x10000, 0x80000000}}, false, {max_rw_count}},
      {"a writev", true, false, {{0x10000, 2}, {0x20000, 0}, {0x30000, 3}}, false, {2, 0, 3}},
      {"a writev of nothing", true, false, {{0x10000, 0}}, true, {}},
      {"a writev with a negative length: EINVAL", true, false, {{0x10000, 2}, {0x20000, ~0ull}}, true, {}},
      {"an i386 writev with a negative length: EINVAL", true, true, {{0x10000, 0x80000000}}, true, {}},
      {"a writev whose empty piece is a kernel address: EFAULT", true, false,
       {{0x10000, 2}, {0xffff800000000000ull, 0}}, true, {}},
      {"a writev past the user's addresses", true, false, {{top - 2, 5}}, true, {}},
      {"a writev over the cap: later pieces cut", true, false,
       {{0x10000, 1ull << 30}, {0x10000, 1ull << 30}, {0x10000, 1ull << 30}}, false,
       {1ull << 30, max_rw_count - (1ull << 30), 0}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // Room for 8 native pairs of 16 bytes, or 16 compat pairs of 8; a row with more pieces needs a
    // larger buffer.
    unsigned char raw[16 * 8] = {};
    for (std::size_t i = 0; i < r.pieces.size(); ++i) {
      auto [base, len] = r.pieces[i];
      if (r.compat) {
        // An i386 iovec is two 32-bit words, so piece i starts at byte 8 * i instead of 16 * i.
        std::uint32_t pair[2] = {std::uint32_t(base), std::uint32_t(len)};
        std::memcpy(raw + 8 * i, pair, 8);
      } else {
        std::uint64_t pair[2] = {base, len};
        std::memcpy(raw + 16 * i, pair, 16);
      }
    }
    write_request req;
    req.valid = true;
    req.fd = 2;
    req.vector = r.vector;
    req.compat = r.compat;
    // For a writev, address and count describe the array of pieces; for a plain write they are the
    // buffer and its length, and the pieces exist only in the row.
    req.address = r.vector ? 0x1000 : r.pieces[0].first;
    req.count = r.vector ? r.pieces.size() : r.pieces[0].second;
    iovec segments[max_iov];
    write_extent e = plan_write(req, raw, segments);
    EXPECT_EQ(e.to_kernel, r.to_kernel);
    if (e.to_kernel)
      continue;
    // An assertion, since the loop below indexes r.lengths by e.count.
    ASSERT_EQ(e.count, r.lengths.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < e.count; ++i) {
      EXPECT_EQ(segments[i].iov_len, r.lengths[i]) << "piece " << i;
      total += segments[i].iov_len;
    }
    // The total is that of the lengths after the cap, not of those the caller asked for.
    EXPECT_EQ(e.total, total);
  }
  write_request too_many;
  too_many.valid = too_many.vector = true;
  too_many.count = max_iov + 1;
  iovec segments[max_iov];
  // With no array to read, the count alone has to decide: one piece over max_iov goes to the
  // kernel.
  EXPECT_TRUE(plan_write(too_many, nullptr, segments).to_kernel);
}

// The caller must never hear of marker bytes. Its count is written less pre, held between 0 and
// data, plus before: 9 written gives 9 - 5 = 4, and 16 gives 11, held to 10. Only when that count
// is 0 does err matter, and then EPIPE or no error at all lets the call proceed instead of
// failing.
TEST(reply_for, gives_the_callers_count_a_short_write_or_the_error) {
  using k = supervisor_reply;
  struct row {
    const char *what;
    std::size_t pre, data, written;
    int err;
    // Bytes of the caller's data that earlier frames of the same write delivered; once above 0, an
    // error in a later frame is reported as a short count.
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
    // Kind, val and error are compared in all rows, so the field that a kind does not use has to
    // be 0.
    EXPECT_EQ(got.kind, r.kind) << r.what;
    EXPECT_EQ(got.val, r.val) << r.what;
    EXPECT_EQ(got.error, r.error) << r.what;
  }
}

TEST(writes_from_background, when_another_group_is_in_the_foreground_of_that_terminal) {
  // /dev/pts/3 is major 136, minor 3: tty_nr 34819. Minor 300 encodes as
  // (300 & 0xff) | (136 << 8) | ((300 & ~0xff) << 12).
  const unsigned pts3 = (136u << 8) | 3u, pts300 = (300u & 0xff) | (136u << 8) | ((300u & ~0xffu) << 12);
  // The layout of /proc/<pid>/stat: pid, name in parentheses, state, parent, process group,
  // session, tty_nr, then the terminal's foreground group. The test turns on the fifth, seventh
  // and eighth fields.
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
  // Background takes two things: tty_nr names the given device, and the foreground group differs
  // from pgrp. The name may hold ') ' itself, so the fields count from the last parenthesis; from
  // the first one, the group would read as 2. A line that ends before the needed fields counts as
  // foreground.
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
