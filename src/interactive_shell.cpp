#include "interactive_shell.hpp"

// No string functions of the C library here, as in the rest of the start-up.

namespace {

bool equal(const char *a, const char *b) noexcept {
  while (*a != '\0' && *a == *b)
    ++a, ++b;
  return *a == *b;
}

// Whether `arg` is "--name" or "--name=value"; if so, `has_value` says
// which.
bool long_option_is(const char *arg, const char *name, bool *has_value) noexcept {
  while (*name != '\0' && *arg == *name)
    ++arg, ++name;
  if (*name != '\0' || (*arg != '\0' && *arg != '='))
    return false;
  *has_value = *arg == '=';
  return true;
}

struct verdict {
  bool command = false;         // -c: the commands come from an argument
  bool interactive = false;     // -i
  bool standard_input = false;  // -s: the commands come from standard input
  bool operand = false;         // a script operand (or the command string)
};

// Long options: bash's, zsh's and fish's. Those that take their argument
// from the next word say so in `takes_next`.
void long_option(const char *arg, shell_family family, verdict &v, bool &takes_next) noexcept {
  struct entry {
    const char *name;
    bool argument;
    char means;  // 'c', 'i', 's' or 0
  };
  static constexpr entry posix_options[] = {
      {"--rcfile", true, 0},         {"--init-file", true, 0},    {"--emulate", true, 0},
      {"--interactive", false, 'i'}, {"--shinstdin", false, 's'},
  };
  static constexpr entry fish_options[] = {
      {"--command", true, 'c'},       {"--init-command", true, 0},   {"--debug", true, 0},
      {"--debug-output", true, 0},    {"--features", true, 0},       {"--profile", true, 0},
      {"--profile-startup", true, 0}, {"--interactive", false, 'i'},
  };
  const entry *table = family == shell_family::fish ? fish_options : posix_options;
  const std::size_t count = family == shell_family::fish ? sizeof fish_options / sizeof *fish_options
                                                         : sizeof posix_options / sizeof *posix_options;
  for (std::size_t i = 0; i < count; ++i) {
    bool has_value = false;
    if (!long_option_is(arg, table[i].name, &has_value))
      continue;
    takes_next = table[i].argument && !has_value;
    if (table[i].means == 'c')
      v.command = true;
    else if (table[i].means == 'i')
      v.interactive = true;
    else if (table[i].means == 's')
      v.standard_input = true;
    return;
  }
}

// A cluster of one-letter options after its '-' or '+'. Returns whether the
// next word is an option's argument.
bool short_options(const char *letters, bool minus, shell_family family, verdict &v) noexcept {
  for (const char *c = letters; *c != '\0'; ++c) {
    if (family == shell_family::fish) {
      switch (*c) {
        case 'c':
          v.command = true;
          [[fallthrough]];
        case 'C':
        case 'd':
        case 'o':
        case 'f':
        case 'p':
          // getopt: the rest of the word is the argument, else the next word.
          return c[1] == '\0';
        case 'i':
          v.interactive = true;
          break;
        default:
          break;
      }
      continue;
    }
    switch (*c) {
      case 'c':
        v.command = v.command || minus;
        break;
      case 'i':
        v.interactive = v.interactive || minus;
        break;
      case 's':
        v.standard_input = v.standard_input || minus;
        break;
      case 'o':
      case 'O':
        return true;  // -o name, +o name; bash's -O shopt
      default:
        break;
    }
  }
  return false;
}

}  // namespace

shell_family shell_family_of(const char *path) noexcept {
  const char *name = path;
  for (const char *c = path; *c != '\0'; ++c)
    if (*c == '/')
      name = c + 1;
  const char fish[] = "fish";
  for (std::size_t i = 0; i < sizeof fish - 1; ++i)
    if (name[i] != fish[i])
      return shell_family::posix;
  return shell_family::fish;
}

int shell_runs_interactively(const char *args, std::size_t size, int complete, shell_family family,
                             int stdin_is_terminal) noexcept {
  if (!stdin_is_terminal)
    return 0;
  const char *const end = args + size;
  // argv[0] (a login shell's "-bash" among them) is no option.
  const char *arg = args;
  while (arg < end && *arg != '\0')
    ++arg;
  if (arg < end)
    ++arg;
  verdict v;
  bool takes_next = false;
  bool decided = false;  // the first operand, or the end of the options, was seen
  for (; arg < end;) {
    const char *next = arg;
    while (next < end && *next != '\0')
      ++next;
    if (next == end)
      break;  // the last word is cut: no verdict from it
    if (takes_next) {
      takes_next = false;
    } else if (equal(arg, "--") || (family == shell_family::posix && equal(arg, "-"))) {
      // The end of the options: what follows, if anything, is an operand.
      v.operand = next + 1 < end || !complete;
      decided = true;
      break;
    } else if (arg[0] == '-' && arg[1] == '-') {
      long_option(arg, family, v, takes_next);
    } else if ((arg[0] == '-' || (arg[0] == '+' && family == shell_family::posix)) && arg[1] != '\0') {
      takes_next = short_options(arg + 1, arg[0] == '-', family, v);
    } else {
      v.operand = true;
      decided = true;
      break;
    }
    arg = next + 1;
  }
  if (v.interactive)
    return 1;
  if (!decided && !complete)
    return 0;
  if (v.command)
    return 0;
  return v.standard_input || !v.operand;
}
