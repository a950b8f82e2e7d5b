// The pieces of a marked call that goes out as one writev: the caller's bytes
// with the markers between them, in order.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/mman.h>
#include <sys/uio.h>

#include "marker_strings.hpp"

// The pieces of one call: room for the usual few (pre marker, text, post
// marker, and a run or two more) on the stack, mapped memory for more.
class piece_list {
 public:
  // cppcheck-suppress uninitMemberVar ; local_ is scratch space, written before it is read
  piece_list() = default;
  piece_list(const piece_list &) = delete;
  piece_list &operator=(const piece_list &) = delete;
  ~piece_list() { release(); }

  void add(const void *base, std::size_t size) noexcept {
    if (size == 0)
      return;
    if (count_ == room_ && !grow())
      return;
    data_[count_++] = {const_cast<void *>(base), size};
    bytes_ += size;
  }
  // A marker: counted even when it is empty.
  void add_marker(bool pre) noexcept {
    ++markers_;
    if (pre)
      add(pre_string, pre_string_size);
    else
      add(post_string, post_string_size);
  }

  iovec *data() noexcept { return data_; }
  const iovec *data() const noexcept { return data_; }
  std::size_t count() const noexcept { return count_; }
  std::size_t markers() const noexcept { return markers_; }
  // Bytes of all pieces.
  std::size_t bytes() const noexcept { return bytes_; }
  // Memory for more pieces could not be had: some are missing.
  bool incomplete() const noexcept { return incomplete_; }
  static bool is_marker(const iovec &piece) noexcept {
    return piece.iov_base == pre_string || piece.iov_base == post_string;
  }

  // Gives the mapped memory back (also for a cancellation's cleanup).
  void release() noexcept {
    if (mapped_ != 0) {
      int saved_errno = errno;
      munmap(data_, mapped_);
      errno = saved_errno;
      mapped_ = 0;
      data_ = local_;
    }
  }

 private:
  static constexpr std::size_t local_room = 8;

  [[gnu::noinline]] bool grow() noexcept {
    std::size_t room = room_ * 8;
    int saved_errno = errno;
    void *memory = mmap(nullptr, room * sizeof(iovec), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    errno = saved_errno;
    if (memory == MAP_FAILED) {
      incomplete_ = true;
      return false;
    }
    iovec *bigger = static_cast<iovec *>(memory);
    for (std::size_t i = 0; i < count_; ++i)
      bigger[i] = data_[i];
    release();
    data_ = bigger;
    mapped_ = room * sizeof(iovec);
    room_ = room;
    return true;
  }

  iovec local_[local_room];
  iovec *data_ = local_;
  std::size_t count_ = 0;
  std::size_t room_ = local_room;
  std::size_t mapped_ = 0;
  std::size_t markers_ = 0;
  std::size_t bytes_ = 0;
  bool incomplete_ = false;
};

// The sink of place_markers() that lists the pieces of `base`.
struct piece_sink {
  piece_list &pieces;
  const unsigned char *base;
  void text(std::size_t from, std::size_t to) noexcept { pieces.add(base + from, to - from); }
  void marker(bool pre) noexcept { pieces.add_marker(pre); }
};

// Where a writev of the pieces stopped.
struct piece_position {
  std::size_t piece;  // the first piece not wholly written
  std::size_t offset;  // bytes of it that were written
  std::size_t text;  // bytes of the caller's text written
  bool run_open;  // a pre marker went out whose post did not
};

// The position after `sent` bytes of the pieces.
piece_position pieces_after(const piece_list &pieces, std::size_t sent) noexcept;

// One writev of the pieces, in groups of IOV_MAX when there are more (then
// stopping at the first group that is not wholly written). Returns the bytes
// written, or -1 with errno when nothing was.
ssize_t write_pieces(int fd, piece_list &pieces) noexcept;

// All pieces from `from` on, continuing after short writes as the C
// library's stream writes do and stopping at the first failure (EINTR
// included), whose errno it leaves. Returns the position reached.
piece_position write_all_pieces(int fd, piece_list &pieces, const piece_position &from) noexcept;
