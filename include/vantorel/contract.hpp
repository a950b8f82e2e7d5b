// What the preload library and the vantorel command agree on: the names of
// the variables the library reads, its markers when they are unset, and the
// form of the lists they hold. Both include this header; the library lives
// in other people's processes, so it holds constant data only (no C++
// runtime, nothing built at start-up).
#pragma once

#include <cstddef>

namespace vantorel {

// Every variable of the library starts with this.
inline constexpr char variable_prefix[] = "VANTOREL_";

// The descriptors to mark, as the user (or vantorel) sets them.
inline constexpr char fds_variable[] = "VANTOREL_FDS";
// The tracked set handed on through exec: the library's own, never the user's.
inline constexpr char private_fds_variable[] = "VANTOREL_PRIVATE_FDS";
// Set by vantorel in a tree it supervises: the descriptors its supervisor
// marks there (as VANTOREL_FDS writes them), which nothing inside marks
// again.
inline constexpr char supervised_fds_variable[] = "VANTOREL_SUPERVISED_FDS";
// Set by vantorel for the tree it supervises, and by a session's start-up
// code: where the library in the tree reaches the supervisor, "NAME:PATH",
// the abstract Unix socket address NAME (no colon in it) and PATH the
// vantorel command, which starts a program the library cannot reach in its
// own place when the library cannot run code between fork and exec
// (posix_spawn).
inline constexpr char supervisor_variable[] = "VANTOREL_SUPERVISOR";
// Set by the session's code, for one start: the pid of the shell that it
// starts again with the library in it, so that it does so once.
inline constexpr char restarted_shell_variable[] = "VANTOREL_RESTARTED_SHELL";
// The bytes before and after each marked write.
inline constexpr char pre_variable[] = "VANTOREL_PRE";
inline constexpr char post_variable[] = "VANTOREL_POST";
// Set and not empty: mark also what does not go to a terminal, and despite
// NO_COLOR or TERM=dumb.
inline constexpr char force_write_variable[] = "VANTOREL_FORCE_WRITE";
// Programs that mark nothing and hand on what they received: those listed in
// the first always, those in the second while they run as interactive shells.
inline constexpr char ignored_binaries_variable[] = "VANTOREL_IGNORED_BINARIES";
inline constexpr char shells_variable[] = "VANTOREL_SHELLS";

// The markers while VANTOREL_PRE and VANTOREL_POST are unset: red, and the
// reset of every attribute.
inline constexpr char default_pre[] = "\033[31m";
inline constexpr char default_post[] = "\033[0m";

// A descriptor list (VANTOREL_FDS, VANTOREL_PRIVATE_FDS) writes each
// descriptor in decimal followed by this byte: "2,5,300,".
inline constexpr char fds_terminator = ',';
// A program list (VANTOREL_IGNORED_BINARIES, VANTOREL_SHELLS) holds absolute
// paths with this byte between them.
inline constexpr char paths_separator = ',';

// "NAME=", what an environment entry of the variable `name` starts with, as
// an array made at compile time.
template <std::size_t N>
struct entry_prefix {
  char text[N + 1] = {};
  constexpr explicit entry_prefix(const char (&name)[N]) {
    for (std::size_t i = 0; i + 1 < N; ++i)
      text[i] = name[i];
    text[N - 1] = '=';
  }
  static constexpr std::size_t length = N;  // without the NUL
};

namespace detail {
template <std::size_t N>
constexpr bool has_prefix(const char (&name)[N]) {
  for (std::size_t i = 0; i + 1 < sizeof variable_prefix; ++i)
    if (i + 1 >= N || name[i] != variable_prefix[i])
      return false;
  return true;
}
}  // namespace detail
static_assert(detail::has_prefix(fds_variable) && detail::has_prefix(private_fds_variable) &&
              detail::has_prefix(supervised_fds_variable) && detail::has_prefix(supervisor_variable) && detail::has_prefix(restarted_shell_variable) &&
              detail::has_prefix(pre_variable) && detail::has_prefix(post_variable) &&
              detail::has_prefix(force_write_variable) && detail::has_prefix(ignored_binaries_variable) &&
              detail::has_prefix(shells_variable));

}  // namespace vantorel
