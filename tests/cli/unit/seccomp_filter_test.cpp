// The seccomp side of supervised mode: the filter (run by a small
// classic-BPF interpreter on the system calls it must and must not hand
// over) and the decoding of a notification.
#include <gtest/gtest.h>

#include <cstring>

#include <linux/audit.h>

#include "seccomp_filter.hpp"

using namespace vantorel_cli;

namespace {

// Runs a seccomp filter on `data` as the kernel does; the filter uses only
// absolute word loads, equality jumps and returns.
std::uint32_t run_filter(const std::vector<sock_filter> &code, const seccomp_data &data) {
  std::uint32_t acc = 0;
  for (std::size_t pc = 0; pc < code.size(); ++pc) {
    const sock_filter &i = code[pc];
    switch (i.code) {
      // Loads are 32 bits wide, so seeing a 64-bit argument whole takes two: args[0] has its low
      // half at offset 16 on x86 and its high half at 20.
      case BPF_LD | BPF_W | BPF_ABS:
        if (i.k + 4 > sizeof data)
          ADD_FAILURE() << "load past seccomp_data at " << pc;
        std::memcpy(&acc, reinterpret_cast<const char *>(&data) + i.k, 4);
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        // Jump offsets count from the next instruction, and the loop's ++pc supplies that step: a
        // jt of 2 taken at pc 3 goes on at 6.
        pc += acc == i.k ? i.jt : i.jf;
        break;
      case BPF_RET | BPF_K:
        return i.k;
      default:
        ADD_FAILURE() << "unexpected instruction " << i.code << " at " << pc;
        // 0 is SECCOMP_RET_KILL_THREAD, neither of the actions the tests expect, so a filter that
        // cannot be run does not pass for one that allows.
        return 0;
    }
  }
  ADD_FAILURE() << "ran off the end of the filter";
  return 0;
}

// Arguments left out are zero. They are 64 bits wide for i386 too, as in seccomp_data, so a row
// can set bits above the caller's registers.
seccomp_data call(std::uint32_t arch, int nr, std::uint64_t a0 = 0, std::uint64_t a1 = 0,
                  std::uint64_t a2 = 0, std::uint64_t a3 = 0, std::uint64_t a4 = 0, std::uint64_t a5 = 0) {
  seccomp_data d{};
  d.arch = arch;
  d.nr = nr;
  d.args[0] = a0, d.args[1] = a1, d.args[2] = a2, d.args[3] = a3, d.args[4] = a4, d.args[5] = a5;
  return d;
}

constexpr std::uint32_t x64 = AUDIT_ARCH_X86_64, i386 = AUDIT_ARCH_I386;
// As pwritev2's offset, -1 means the current file position. On x86-64 it fills one argument; an
// i386 caller passes two 32-bit halves, both 0xffffffff.
constexpr std::uint64_t minus_one = ~0ull;

TEST(supervision_filter, hands_over_only_writes_to_the_marked_descriptors) {
  const std::uint32_t notify = SECCOMP_RET_USER_NOTIF, allow = SECCOMP_RET_ALLOW;
  struct row {
    const char *what;
    seccomp_data data;
    std::uint32_t action;
  };
  // A descriptor counts by its low 32 bits: 0x200000001 is 1 and is allowed, 0x700000002 is 2 and
  // is handed over. pwritev2 is handed over only at offset -1 without flags, where it acts as
  // writev does. The number means nothing without the architecture: 1 is write on x86-64 but exit
  // on i386. x32 shares the x86-64 architecture value and differs by bit 0x40000000 in the number.
  const row rows[] = {
      {"write 2", call(x64, 1, 2, 0x1000, 5), notify},
      {"write 5", call(x64, 1, 5, 0x1000, 5), notify},
      {"write 1", call(x64, 1, 1, 0x1000, 5), allow},
      {"write 2 in the high half", call(x64, 1, 0x200000001ull, 0, 5), allow},
      {"write 1 with high bits: the kernel's fd 2", call(x64, 1, 0x700000002ull, 0, 5), notify},
      {"writev 2", call(x64, 20, 2, 0x1000, 3), notify},
      {"writev 1", call(x64, 20, 1, 0x1000, 3), allow},
      {"pwritev2 2 at -1", call(x64, 328, 2, 0x1000, 1, minus_one, 0, 0), notify},
      {"pwritev2 2 at 0", call(x64, 328, 2, 0x1000, 1, 0, 0, 0), allow},
      {"pwritev2 2 at 2^32-1", call(x64, 328, 2, 0x1000, 1, 0xffffffffull, 0, 0), allow},
      {"pwritev2 2 at -1 with RWF_NOWAIT", call(x64, 328, 2, 0x1000, 1, minus_one, 0, 8), allow},
      {"pwrite64 2", call(x64, 18, 2, 0x1000, 5, 0), allow},
      {"read 2", call(x64, 0, 2, 0x1000, 5), allow},
      {"x32 write 2", call(x64, 0x40000001, 2, 0x1000, 5), allow},
      {"i386 write 2", call(i386, 4, 2, 0x1000, 5), notify},
      {"i386 write 1", call(i386, 4, 1, 0x1000, 5), allow},
      {"i386 writev 5", call(i386, 146, 5, 0x1000, 2), notify},
      {"i386 pwritev2 2 at -1", call(i386, 379, 2, 0x1000, 1, 0xffffffff, 0xffffffff, 0), notify},
      {"i386 pwritev2 2 at 2^32-1", call(i386, 379, 2, 0x1000, 1, 0xffffffff, 0, 0), allow},
      {"i386 exit (x86-64 write's number)", call(i386, 1, 2), allow},
      {"x86-64 stat (i386 write's number)", call(x64, 4, 2), allow},
      {"another architecture", call(AUDIT_ARCH_AARCH64, 64, 2, 0x1000, 5), allow},
  };
  std::vector<sock_filter> filter = supervision_filter({2, 5});
  for (const row &r : rows)
    EXPECT_EQ(run_filter(filter, r.data), r.action) << r.what;
  // No descriptor: nothing is handed over.
  EXPECT_EQ(run_filter(supervision_filter({}), call(x64, 1, 2, 0, 1)), allow);
}

TEST(supervision_filter, takes_sixteen_descriptors) {
  std::vector<int> fds;
  // Spaced by 20, so sixteen descriptors run from 0 to 300 and the unlisted 21 tried at the end
  // lies between two of them.
  for (int fd = 0; fd < int(max_supervised_fds); ++fd)
    fds.push_back(fd * 20);
  // jt and jf are one byte each, so a conditional jump skips at most 255 instructions; the longest
  // list tests that limit hardest.
  std::vector<sock_filter> filter = supervision_filter(fds);
  for (int fd : fds)
    EXPECT_EQ(run_filter(filter, call(x64, 1, std::uint64_t(fd), 0, 1)), SECCOMP_RET_USER_NOTIF) << fd;
  EXPECT_EQ(run_filter(filter, call(x64, 1, 21, 0, 1)), SECCOMP_RET_ALLOW);
}

TEST(decode_request, reads_the_write_from_the_arguments) {
  struct row {
    const char *what;
    seccomp_data data;
    // With `vector`, the address is that of an iovec array and the count its number of pieces;
    // otherwise they are the buffer and its bytes. `compat` marks an i386 caller.
    bool valid, vector, compat;
    int fd;
    std::uint64_t address, count;
  };
  // An x86-64 address is kept whole, as 0x7fff00001000, while for i386 the low 32 bits are taken:
  // 0x100000002 gives descriptor 2, 0xdead00008000 gives 0x8000 and 0x100000007 gives 7.
  const row rows[] = {
      {"write", call(x64, 1, 2, 0x7fff00001000, 12), true, false, false, 2, 0x7fff00001000, 12},
      {"writev", call(x64, 20, 2, 0x5000, 3), true, true, false, 2, 0x5000, 3},
      {"pwritev2 at -1", call(x64, 328, 2, 0x5000, 1, minus_one, 0, 0), true, true, false, 2, 0x5000, 1},
      {"pwritev2 at an offset", call(x64, 328, 2, 0x5000, 1, 0, 0, 0), false, false, false, -1, 0, 0},
      // An i386 caller's registers are 32 bits: higher bits mean nothing.
      {"i386 write", call(i386, 4, 0x100000002ull, 0xdead00008000ull, 0x100000007ull), true, false, true, 2,
       0x8000, 7},
      {"i386 writev", call(i386, 146, 2, 0x9000, 2), true, true, true, 2, 0x9000, 2},
      {"i386 pwritev2 at -1", call(i386, 379, 2, 0x9000, 1, 0xffffffff, 0xffffffff, 0), true, true, true, 2,
       0x9000, 1},
      {"i386 pwritev2 with flags", call(i386, 379, 2, 0x9000, 1, 0xffffffff, 0xffffffff, 1), false, false,
       false, -1, 0, 0},
      {"read", call(x64, 0, 2, 0x5000, 3), false, false, false, -1, 0, 0},
      {"another architecture", call(AUDIT_ARCH_AARCH64, 64, 2, 0x5000, 3), false, false, false, -1, 0, 0},
  };
  for (const row &r : rows) {
    write_request q = decode_request(r.data);
    EXPECT_EQ(q.valid, r.valid) << r.what;
    // For a refused call only `valid` is checked; the -1, 0, 0 in those rows are placeholders that
    // are not compared.
    if (!r.valid)
      continue;
    EXPECT_EQ(q.vector, r.vector) << r.what;
    EXPECT_EQ(q.compat, r.compat) << r.what;
    EXPECT_EQ(q.fd, r.fd) << r.what;
    EXPECT_EQ(q.address, r.address) << r.what;
    EXPECT_EQ(q.count, r.count) << r.what;
  }
}

}  // namespace
