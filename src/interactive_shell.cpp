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
  int interactive = -1;         // -i 1, +i 0 (where it counts), else -1
  bool standard_input = false;  // -s: the commands come from standard input
  bool operand = false;         // a script operand (or the command string)
};

// What the next word is for an option that takes one.
enum class next_word { none, argument, zsh_option_plus, zsh_option_minus };

// zsh's option names ignore case and underscores, and "no" in front turns
// them round: whether `name` is interactive (1), its opposite (0), or
// another option (-1).
int zsh_interactive_option(const char *name) noexcept {
  char letters[32];
  std::size_t n = 0;
  for (const char *c = name; *c != '\0'; ++c) {
    if (*c == '_')
      continue;
    if (n == sizeof letters - 1)
      return -1;
    letters[n++] = *c >= 'A' && *c <= 'Z' ? static_cast<char>(*c - 'A' + 'a') : *c;
  }
  letters[n] = '\0';
  if (equal(letters, "interactive"))
    return 1;
  if (equal(letters, "nointeractive"))
    return 0;
  return -1;
}

// Long options: bash's, zsh's and fish's. Those that take their argument
// from the next word say so in `takes_next`.
void long_option(const char *arg, shell_family family, verdict &v, next_word &takes_next) noexcept {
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
    takes_next = table[i].argument && !has_value ? next_word::argument : next_word::none;
    if (table[i].means == 'c')
      v.command = true;
    else if (table[i].means == 'i')
      v.interactive = 1;
    else if (table[i].means == 's')
      v.standard_input = true;
    return;
  }
  // zsh takes any of its options as --name.
  if (family == shell_family::zsh)
    if (const int named = zsh_interactive_option(arg + 2); named >= 0)
      v.interactive = named;
}

// A cluster of one-letter options after its '-' or '+'. Returns what the
// next word is.
next_word short_options(const char *letters, bool minus, shell_family family, verdict &v) noexcept {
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
          return c[1] == '\0' ? next_word::argument : next_word::none;
        case 'i':
          v.interactive = 1;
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
        if (minus)
          v.interactive = 1;
        else if (family != shell_family::bash)
          v.interactive = 0;
        break;
      case 's':
        v.standard_input = v.standard_input || minus;
        break;
      case 'o':
        if (family == shell_family::zsh)
          return minus ? next_word::zsh_option_minus : next_word::zsh_option_plus;
        return next_word::argument;  // -o name, +o name
      case 'O':
        return next_word::argument;  // bash's -O shopt
      default:
        break;
    }
  }
  return next_word::none;
}

}  // namespace

namespace {

bool starts_with(const char *text, const char *prefix) noexcept {
  while (*prefix != '\0' && *text == *prefix)
    ++text, ++prefix;
  return *prefix == '\0';
}

}  // namespace

shell_family shell_family_of(const char *path) noexcept {
  const char *name = path;
  for (const char *c = path; *c != '\0'; ++c)
    if (*c == '/')
      name = c + 1;
  if (starts_with(name, "fish"))
    return shell_family::fish;
  if (starts_with(name, "zsh"))
    return shell_family::zsh;
  if (equal(name, "bash") || equal(name, "mksh"))
    return shell_family::bash;
  return shell_family::posix;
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
  next_word takes_next = next_word::none;
  bool decided = false;  // the first operand, or the end of the options, was seen
  for (; arg < end;) {
    const char *next = arg;
    while (next < end && *next != '\0')
      ++next;
    if (next == end)
      break;  // the last word is cut: no verdict from it
    if (takes_next != next_word::none) {
      if (takes_next != next_word::argument)
        if (const int named = zsh_interactive_option(arg); named >= 0)
          v.interactive = takes_next == next_word::zsh_option_minus ? named : 1 - named;
      takes_next = next_word::none;
    } else if (equal(arg, "--") || (family != shell_family::fish && equal(arg, "-"))) {
      // The end of the options: what follows, if anything, is an operand.
      v.operand = next + 1 < end || !complete;
      decided = true;
      break;
    } else if (arg[0] == '-' && arg[1] == '-') {
      long_option(arg, family, v, takes_next);
    } else if ((arg[0] == '-' || (arg[0] == '+' && family != shell_family::fish)) && arg[1] != '\0') {
      takes_next = short_options(arg + 1, arg[0] == '-', family, v);
    } else {
      v.operand = true;
      decided = true;
      break;
    }
    arg = next + 1;
  }
  // Where +i counts, a word past the cut may still take -i back.
  if (v.interactive == 1 && (complete || family == shell_family::bash || family == shell_family::fish))
    return 1;
  if (!decided && !complete)
    return 0;
  if (v.interactive == 0)
    return 0;
  if (v.command)
    return 0;
  return v.standard_input || !v.operand;
}
