/*
 * Calculations around one intercepted write, with no state kept between calls. plan_write checks
 * the caller's buffers and fills `segments`; each early return hands back a default extent, whose
 * to_kernel is true. reply_for turns a byte count that includes markers back into a result in the
 * caller's own bytes. writes_from_background stands apart and parses a stat line, answering false
 * when it cannot.
 */
#include "supervised_request.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>

namespace vantorel_cli {

namespace {

// Whether [base, base + len) lies below user_space_top.
bool in_user_space(std::uint64_t base, std::uint64_t len) {
  // Subtracting from the top, not adding base and len, keeps a huge len from wrapping to a small
  // sum.
  return base <= user_space_top && len <= user_space_top - base;
}

}  // namespace

write_extent plan_write(const write_request &req, const unsigned char *raw_iov, iovec *segments) {
  write_extent e;
  if (!req.vector) {
    if (req.count == 0 || !in_user_space(req.address, req.count))
      return e;
    segments[0] = {reinterpret_cast<void *>(req.address), std::min<std::size_t>(req.count, max_rw_count)};
    return {false, 1, segments[0].iov_len};
  }
  // Must precede the loop: count bounds both the reads from raw_iov and the writes into
  // `segments`.
  if (req.count == 0 || req.count > max_iov)
    return e;
  std::size_t total = 0;
  for (std::size_t i = 0; i < req.count; ++i) {
    std::uint64_t base, len;
    if (req.compat) {
      std::uint32_t pair[2];
      std::memcpy(pair, raw_iov + 8 * i, sizeof pair);
      if (std::int32_t(pair[1]) < 0)
        return e;  // EINVAL
      base = pair[0], len = pair[1];
    } else {
      std::uint64_t pair[2];
      std::memcpy(pair, raw_iov + 16 * i, sizeof pair);
      if (std::int64_t(pair[1]) < 0)
        return e;  // EINVAL
      base = pair[0], len = pair[1];
    }
    if (!in_user_space(base, len))
      return e;  // EFAULT, even for an empty piece
    // Cut only after the full length passed the range check; total never exceeds max_rw_count, so
    // the subtraction cannot wrap.
    len = std::min<std::uint64_t>(len, max_rw_count - total);
    segments[i] = {reinterpret_cast<void *>(base), std::size_t(len)};
    total += std::size_t(len);
  }
  if (total == 0)
    return e;
  return {false, std::size_t(req.count), total};
}

supervisor_reply reply_for(std::size_t pre_len, std::size_t data_len, std::size_t written, int err,
                           std::size_t data_before) {
  // With pre_len 5 and data_len 10, 8 bytes written hold 3 of the caller's; 17 hold 10, the rest
  // being post marker.
  std::size_t data_out = written <= pre_len ? 0 : std::min(written - pre_len, data_len);
  std::size_t total = data_before + data_out;
  if (data_out == data_len || total > 0)
    return {supervisor_reply::value, std::int64_t(total), 0};
  if (err == 0 || err == EPIPE)
    return {supervisor_reply::proceed, 0, 0};
  return {supervisor_reply::failure, 0, err};
}

bool writes_from_background(std::string_view proc_stat, unsigned tty_major, unsigned tty_minor) {
  // "pid (comm) state ppid pgrp session tty_nr tpgid ...": comm may hold
  // anything, so the fields are counted from its last ')'.
  std::size_t close = proc_stat.rfind(')');
  if (close == std::string_view::npos)
    return false;
  long field[6] = {};
  const char *p = proc_stat.data() + close + 1, *end = proc_stat.data() + proc_stat.size();
  for (int i = 0; i < 6; ++i) {
    while (p < end && *p == ' ')
      ++p;
    if (i == 0) {  // the state letter
      while (p < end && *p != ' ')
        ++p;
      continue;
    }
    auto [after, ec] = std::from_chars(p, end, field[i]);
    if (ec != std::errc())
      return false;
    p = after;
  }
  const long pgrp = field[2], tty_nr = field[4], tpgid = field[5];
  // The minor number is split around the major: tty_nr 34817 (0x8801) gives major 136, minor 1,
  // and bits 20 up supply the minor's higher bits.
  unsigned major = unsigned(tty_nr >> 8) & 0xfff;
  unsigned minor = unsigned(tty_nr & 0xff) | (unsigned(tty_nr >> 12) & 0xfff00);
  return major == tty_major && minor == tty_minor && tpgid > 0 && pgrp != tpgid;
}

}  // namespace vantorel_cli
