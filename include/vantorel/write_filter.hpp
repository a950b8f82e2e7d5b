// The seccomp filter of supervised mode, which the vantorel command and the
// preload library's exec path both install: write, writev and pwritev2 at
// offset -1 with no flags, on one of the watched descriptors, by an x86-64
// or i386 caller, go to the listener; everything else is allowed. Built
// into a fixed array, with no allocation, so that an exec interposer (in a
// vforked child, on a small stack) can build it too.
#pragma once

#include <cstddef>
#include <cstdint>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

namespace vantorel {

// At most this many descriptors are watched.
inline constexpr std::size_t max_filtered_fds = 16;
// The instructions of the longest filter.
inline constexpr std::size_t write_filter_size = 25 + max_filtered_fds;

// System call numbers of both callers the filter serves; the headers of one
// build only name those of its own architecture.
inline constexpr std::uint32_t nr64_write = 1, nr64_writev = 20, nr64_pwritev2 = 328;
inline constexpr std::uint32_t nr32_write = 4, nr32_writev = 146, nr32_pwritev2 = 379;

namespace filter_detail {

constexpr std::uint32_t offset_nr = offsetof(seccomp_data, nr);
constexpr std::uint32_t offset_arch = offsetof(seccomp_data, arch);
// The low and high halves of argument `i` (little-endian).
constexpr std::uint32_t arg_low(int i) { return std::uint32_t(offsetof(seccomp_data, args) + 8 * i); }
constexpr std::uint32_t arg_high(int i) { return arg_low(i) + 4; }

// Classic BPF with forward jumps to labels, resolved at the end, into the
// caller's array.
class builder {
 public:
  static constexpr int next = -1;
  explicit builder(sock_filter *out) noexcept : code_(out) {}
  int label() noexcept {
    labels_[label_count_] = -1;
    return label_count_++;
  }
  void place(int l) noexcept { labels_[l] = int(size_); }
  void load(std::uint32_t offset) noexcept { code_[size_++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
  void ret(std::uint32_t action) noexcept { code_[size_++] = BPF_STMT(BPF_RET | BPF_K, action); }
  void jump_if(std::uint32_t k, int if_equal, int otherwise) noexcept {
    fixes_[fix_count_++] = {size_, if_equal, otherwise};
    code_[size_++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 0, 0);
  }
  std::size_t finish() noexcept {
    for (std::size_t i = 0; i < fix_count_; ++i) {
      const fix &f = fixes_[i];
      auto offset = [&](int l) -> std::uint8_t { return l == next ? 0 : std::uint8_t(labels_[l] - int(f.at) - 1); };
      code_[f.at].jt = offset(f.if_equal);
      code_[f.at].jf = offset(f.otherwise);
    }
    return size_;
  }

 private:
  struct fix {
    std::size_t at;
    int if_equal, otherwise;
  };
  sock_filter *code_;
  std::size_t size_ = 0;
  int labels_[8] = {};
  int label_count_ = 0;
  fix fixes_[write_filter_size] = {};
  std::size_t fix_count_ = 0;
};

}  // namespace filter_detail

// Writes the filter for the first max_filtered_fds of `fds` into `out`
// (room for write_filter_size); returns its length.
inline std::size_t write_filter(const int *fds, std::size_t count, sock_filter *out) noexcept {
  using namespace filter_detail;
  builder b(out);
  const int allow = b.label(), notify = b.label(), x86_64 = b.label(), i386 = b.label(), pwritev2_64 = b.label(),
            pwritev2_32 = b.label(), descriptor = b.label();
  constexpr int next = builder::next;
  b.load(offset_arch);
  b.jump_if(AUDIT_ARCH_X86_64, x86_64, next);
  b.jump_if(AUDIT_ARCH_I386, i386, allow);

  b.place(x86_64);
  b.load(offset_nr);
  b.jump_if(nr64_write, descriptor, next);
  b.jump_if(nr64_writev, descriptor, next);
  b.jump_if(nr64_pwritev2, pwritev2_64, allow);
  // pwritev2 at offset -1 without flags writes as writev does; at an offset
  // a terminal refuses it, and flags change what it does.
  b.place(pwritev2_64);
  b.load(arg_low(3));
  b.jump_if(0xffffffffu, next, allow);
  b.load(arg_high(3));
  b.jump_if(0xffffffffu, next, allow);
  b.load(arg_low(5));
  b.jump_if(0, descriptor, allow);

  b.place(i386);
  b.load(offset_nr);
  b.jump_if(nr32_write, descriptor, next);
  b.jump_if(nr32_writev, descriptor, next);
  b.jump_if(nr32_pwritev2, pwritev2_32, allow);
  b.place(pwritev2_32);  // the offset in two 32-bit halves
  b.load(arg_low(3));
  b.jump_if(0xffffffffu, next, allow);
  b.load(arg_low(4));
  b.jump_if(0xffffffffu, next, allow);
  b.load(arg_low(5));
  b.jump_if(0, descriptor, allow);

  // The kernel takes the descriptor as an unsigned int: the low half.
  b.place(descriptor);
  b.load(arg_low(0));
  for (std::size_t i = 0; i < count && i < max_filtered_fds; ++i)
    b.jump_if(std::uint32_t(fds[i]), notify, next);
  b.place(allow);
  b.ret(SECCOMP_RET_ALLOW);
  b.place(notify);
  b.ret(SECCOMP_RET_USER_NOTIF);
  return b.finish();
}

}  // namespace vantorel
