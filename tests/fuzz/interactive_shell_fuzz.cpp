// The interactive-shell judgement on arbitrary command lines: it reads no
// byte outside the line it is given (the copy below is exactly that long,
// so AddressSanitizer sees any overrun), answers 0 or 1, answers 0 without
// a terminal, and does not change its answer when a complete line's end is
// seen as a cut (a cut line can only lose an interactive verdict that rests
// on what follows, never gain one).
//
// Input: one byte of flags (bit 0: fish rules), then the command line.
#include "interactive_shell.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  constexpr shell_family families[] = {shell_family::posix, shell_family::fish, shell_family::bash,
                                       shell_family::zsh};
  const shell_family family = families[data[0] % 4];
  std::vector<char> line(data + 1, data + size);
  const char *args = line.empty() ? nullptr : line.data();
  const std::size_t n = line.size();
  if (n == 0)
    return 0;
  const int complete = shell_runs_interactively(args, n, 1, family, 1);
  const int cut = shell_runs_interactively(args, n, 0, family, 1);
  const int no_terminal = shell_runs_interactively(args, n, 1, family, 0);
  if ((complete != 0 && complete != 1) || (cut != 0 && cut != 1)) {
    std::fprintf(stderr, "answers %d and %d\n", complete, cut);
    std::abort();
  }
  if (no_terminal != 0) {
    std::fprintf(stderr, "interactive without a terminal\n");
    std::abort();
  }
  if (cut > complete) {
    std::fprintf(stderr, "a cut line judged interactive where the whole one is not\n");
    std::abort();
  }
  return 0;
}
