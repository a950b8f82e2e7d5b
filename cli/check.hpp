// --check: whether a program's output would be marked, judged from the file
// itself (ELF headers, dynamic section, symbols, mode bits, capabilities)
// without running it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "environment.hpp"
#include "options.hpp"
#include "verdict.hpp"

namespace vantorel_cli {

// Where --check is asked: for `vantorel COMMAND`, or in a session (a shell,
// or any program under vantorel, whose environment preloads the library),
// where a command typed or started there runs with what that environment
// holds; or in a session switched off (vantorel_off).
enum class asked_in { command, session, session_off };

struct check_context {
  options opts;
  asked_in where = asked_in::command;
  std::function<const char *(const char *)> getenv_;
  std::function<bool(int)> is_terminal;  // isatty
  uid_t uid = 0;                          // real user and group of the caller
  gid_t gid = 0;
  std::function<bool(const std::string &)> has_file_capabilities;  // security.capability
  // Why this system does not let vantorel supervise (empty: it does),
  // asked only of a program that needs it.
  std::function<std::string()> supervision_unavailable = [] { return std::string(); };
  bool i386_build = false;  // the preload names the library through $LIB, the i386 build too
  // False while uid, gid, own_path and own_on_path are still
  // to be read from this process (read_identity), which only a verdict needs.
  bool identity_read = true;
  // The running vantorel, for the command lines of what to do: its absolute
  // path, and whether `vantorel` along PATH is this one.
  std::string own_path;
  bool own_on_path = false;
};

// The situation the environment tells: a session when LD_PRELOAD names a
// libvantorel.so.0; one switched off when it does not while VANTOREL_FDS and
// VANTOREL_SHELLS, which only a session leaves there, are set.
asked_in situation_of(const env_lookup &getenv_);

// Whether the command line holds a setting that changes a verdict (--fds,
// --color, --ignore, --supervise): --check then answers for `vantorel
// SETTINGS COMMAND` also in a session.
bool settings_given(const options &o);

// `o` as a session gives it to what runs there: the descriptors of
// VANTOREL_FDS (else VANTOREL_PRIVATE_FDS) read as the library reads them,
// --color=always when VANTOREL_FORCE_WRITE is set, no --ignore entries of
// its own (the environment holds the list), and --supervise=auto where the
// environment names a supervisor, else never.
options session_options(const options &o, const env_lookup &getenv_);

// Whether the environment names a supervisor that the library hands the
// programs it cannot reach to (VANTOREL_SUPERVISOR, "NAME:PATH", with a
// NAME the library can connect to).
bool names_a_supervisor(const env_lookup &getenv_);

// The context of --check for this process: asked in the situation the
// environment tells (a session, unless settings are given), with `library`
// to preload. For `vantorel COMMAND` the environment is judged as vantorel
// would change it. The user, group and kernel are read.
check_context asked_context(const options &o, const std::string &library);

// What the verdict's first line names, the situation included:
// "vantorel -d 1 ls -l", or "ls -l, run in this session".
std::string check_subject(const check_context &ctx, const std::string &command,
                          const std::vector<std::string> &args);

// The one verdict for `command` (a name looked up along PATH, or a path)
// run with `args`. Exceptions are not used; an unreadable file is a verdict
// too.
verdict check_command(const std::string &command, const check_context &ctx,
                      const std::vector<std::string> &args = {});

// Empty when `path` is an ELF shared object (ET_DYN) for x86-64 that
// LD_PRELOAD can load; else the one-line reason it is not.
std::string library_file_problem(const std::string &path);

// The real check context of this process.
check_context process_check_context(const options &o);

// The same, but with the user, group and kernel left to read_identity.
check_context process_check_context_unread(const options &o);

// Fills uid, gid, own_path and own_on_path of this process
// into `ctx` unless they are read already.
void read_identity(check_context &ctx);

}  // namespace vantorel_cli
