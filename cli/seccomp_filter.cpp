#include "seccomp_filter.hpp"

#include <cstddef>

#include <linux/audit.h>

namespace vantorel_cli {

namespace {

// System call numbers of both callers the filter serves; the headers of one
// build only name those of its own architecture.
constexpr std::uint32_t nr64_write = 1, nr64_writev = 20, nr64_pwritev2 = 328;
constexpr std::uint32_t nr32_write = 4, nr32_writev = 146, nr32_pwritev2 = 379;

constexpr std::uint32_t offset_nr = offsetof(seccomp_data, nr);
constexpr std::uint32_t offset_arch = offsetof(seccomp_data, arch);
// The low and high halves of argument `i` (little-endian).
constexpr std::uint32_t arg_low(int i) { return offsetof(seccomp_data, args) + 8 * i; }
constexpr std::uint32_t arg_high(int i) { return arg_low(i) + 4; }

// Classic BPF with forward jumps to labels, resolved at the end.
class filter_builder {
 public:
  static constexpr int next = -1;
  int label() {
    labels_.push_back(-1);
    return int(labels_.size()) - 1;
  }
  void place(int l) { labels_[l] = int(code_.size()); }
  void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void ret(std::uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  void jump_if(std::uint32_t k, int if_equal, int otherwise) {
    fixes_.push_back({code_.size(), if_equal, otherwise});
    code_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 0, 0));
  }
  std::vector<sock_filter> finish() {
    for (const fix &f : fixes_) {
      auto offset = [&](int l) -> std::uint8_t {
        return l == next ? 0 : std::uint8_t(labels_[l] - int(f.at) - 1);
      };
      code_[f.at].jt = offset(f.if_equal);
      code_[f.at].jf = offset(f.otherwise);
    }
    return code_;
  }

 private:
  struct fix {
    std::size_t at;
    int if_equal, otherwise;
  };
  std::vector<sock_filter> code_;
  std::vector<int> labels_;
  std::vector<fix> fixes_;
};


}  // namespace

std::vector<sock_filter> supervision_filter(const std::vector<int> &fds) {
  filter_builder b;
  const int allow = b.label(), notify = b.label(), x86_64 = b.label(), i386 = b.label(),
            pwritev2_64 = b.label(), pwritev2_32 = b.label(), descriptor = b.label();
  constexpr int next = filter_builder::next;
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
  for (std::size_t i = 0; i < fds.size() && i < max_supervised_fds; ++i)
    b.jump_if(std::uint32_t(fds[i]), notify, next);
  b.place(allow);
  b.ret(SECCOMP_RET_ALLOW);
  b.place(notify);
  b.ret(SECCOMP_RET_USER_NOTIF);
  return b.finish();
}

write_request decode_request(const seccomp_data &data) {
  write_request r;
  const bool compat = data.arch == AUDIT_ARCH_I386;
  if (data.arch != AUDIT_ARCH_X86_64 && !compat)
    return r;
  auto arg = [&](int i) { return compat ? data.args[i] & 0xffffffffu : data.args[i]; };
  const std::uint32_t nr = data.nr;
  const bool is_write = nr == (compat ? nr32_write : nr64_write);
  const bool is_writev = nr == (compat ? nr32_writev : nr64_writev);
  bool is_pwritev2 = nr == (compat ? nr32_pwritev2 : nr64_pwritev2);
  if (is_pwritev2) {
    bool at_current = compat ? arg(3) == 0xffffffffu && arg(4) == 0xffffffffu : data.args[3] == ~0ull;
    is_pwritev2 = at_current && (data.args[5] & 0xffffffffu) == 0;
  }
  if (!is_write && !is_writev && !is_pwritev2)
    return r;
  r.valid = true;
  r.fd = int(std::uint32_t(data.args[0]));
  r.compat = compat;
  r.vector = !is_write;
  r.address = arg(1);
  r.count = arg(2);
  return r;
}

}  // namespace vantorel_cli
