#include "seccomp_filter.hpp"

#include <cstddef>

#include <linux/audit.h>

#include "vantorel/write_filter.hpp"

namespace vantorel_cli {

using vantorel::nr32_pwritev2;
using vantorel::nr32_write;
using vantorel::nr32_writev;
using vantorel::nr64_pwritev2;
using vantorel::nr64_write;
using vantorel::nr64_writev;

std::vector<sock_filter> supervision_filter(const std::vector<int> &fds) {
  sock_filter code[vantorel::write_filter_size];
  std::size_t n = vantorel::write_filter(fds.data(), fds.size(), code);
  return {code, code + n};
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
