#include "configuration.hpp"

#include <cerrno>
#include <climits>
#include <unistd.h>

#include "environment.hpp"
#include "fds_text.hpp"
#include "marker_strings.hpp"
#include "tracked_set.hpp"

// No string or conversion functions of the C library here: this code runs
// in the start-up of every program, in forked children and in exec
// interposers, where each first call of a C library function costs a symbol
// binding and fresh pages, and not all of them are safe.

constinit once_state initialized{0};
int force_write_to_non_tty;
int colour_refused;
int used_fds_set_by_user;

int is_program_ignored(const char *filename, const char *ignore) noexcept {
  for (;;) {
    while (*ignore == ',')
      ++ignore;
    if (*ignore == '\0')
      return 0;
    const char *f = filename;
    while (*ignore != ',' && *ignore != '\0' && *ignore == *f)
      ++ignore, ++f;
    if ((*ignore == ',' || *ignore == '\0') && *f == '\0')
      return 1;
    while (*ignore != ',' && *ignore != '\0')
      ++ignore;
  }
}

namespace {

bool same_text(const char *a, const char *b) noexcept {
  while (*a != '\0' && *a == *b)
    ++a, ++b;
  return *a == *b;
}

// The start-up proper: one pass over the environment, then the ignored-
// programs test and the descriptor list.
void read_configuration() noexcept {
  const char *ignore = nullptr, *force = nullptr, *user = nullptr, *inherited = nullptr;
  const char *pre = nullptr, *post = nullptr, *no_color = nullptr, *term = nullptr;
  constexpr char prefix[] = "VANTOREL_";
  for (char *const *env = environ; env != nullptr && *env != nullptr; ++env) {
    const char *entry = *env;
    // getenv's answer is the first entry of a name.
    const char *value;
    std::size_t i = 0;
    while (i < sizeof prefix - 1 && entry[i] == prefix[i])
      ++i;
    if (i < sizeof prefix - 1) {
      if (no_color == nullptr && (value = entry_value(entry, "NO_COLOR")))
        no_color = value;
      else if (term == nullptr && (value = entry_value(entry, "TERM")))
        term = value;
      continue;
    }
    if (ignore == nullptr && (value = entry_value(entry, "VANTOREL_IGNORED_BINARIES")))
      ignore = value;
    else if (force == nullptr && (value = entry_value(entry, "VANTOREL_FORCE_WRITE")))
      force = value;
    else if (user == nullptr && (value = entry_value(entry, user_fds_variable)))
      user = value;
    else if (inherited == nullptr && (value = entry_value(entry, private_fds_variable)))
      inherited = value;
    else if (pre == nullptr && (value = entry_value(entry, "VANTOREL_PRE")))
      pre = value;
    else if (post == nullptr && (value = entry_value(entry, "VANTOREL_POST")))
      post = value;
  }

  if (ignore != nullptr) {
    // A path that does not fit counts as not ignored.
    char path[PATH_MAX];
    ssize_t written = readlink("/proc/self/exe", path, sizeof path);
    if (written > 0 && static_cast<std::size_t>(written) < sizeof path) {
      path[written] = '\0';
      if (is_program_ignored(path, ignore))
        return;
    }
  }

  if (force != nullptr && force[0] != '\0')
    force_write_to_non_tty = 1;
  // The user's standing refusal of colour; tracking goes on, so that the
  // programs started from here still hand the set on.
  if ((no_color != nullptr && no_color[0] != '\0') || (term != nullptr && same_text(term, "dumb")))
    colour_refused = 1;
  marker_strings_load(pre, post);

  const char *list = user;
  if (list != nullptr)
    used_fds_set_by_user = 1;
  else if ((list = inherited) == nullptr)
    return;
  tracked_fds_read(list, true);
}

void start_up() noexcept {
  int saved_errno = errno;
  tracked_fds_list_count = 0;
  read_configuration();
  errno = saved_errno;
}

}  // namespace

void init_from_environment() noexcept {
  run_once(initialized, start_up);
}
