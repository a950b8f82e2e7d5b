// --check: whether a program's output would be marked, judged from the file
// itself (ELF headers, dynamic section, symbols, mode bits, capabilities)
// without running it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "options.hpp"
#include "verdict.hpp"

namespace vantorel_cli {

struct check_context {
  options opts;
  std::function<const char *(const char *)> getenv_;
  std::function<bool(int)> is_terminal;  // isatty
  uid_t uid = 0;                          // real user and group of the caller
  gid_t gid = 0;
  std::function<bool(const std::string &)> has_file_capabilities;  // security.capability
  std::string kernel_release;  // uname -r: whether supervised mode can run
  bool i386_build = false;  // the preload names the library through $LIB, the i386 build too
  // False while uid, gid and kernel_release are still to be read from this
  // process (read_identity), which only a verdict needs.
  bool identity_read = true;
};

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

// Fills uid, gid and kernel_release of this process into `ctx` unless they
// are read already.
void read_identity(check_context &ctx);

}  // namespace vantorel_cli
