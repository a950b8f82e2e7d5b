// --check: whether a program's output would be marked, judged from the file
// itself (ELF headers, dynamic section, symbols, mode bits, capabilities)
// without running it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include "options.hpp"

namespace vantorel_cli {

// What the ELF headers of a file say.
struct elf_info {
  bool elf64 = false;
  bool little_endian = false;
  std::uint16_t machine = 0;
  std::uint16_t type = 0;
  bool has_interpreter = false;       // PT_INTERP: dynamically linked
  std::string interpreter;
  std::vector<std::string> needed;    // DT_NEEDED, in order
  std::set<std::string> imports;      // undefined dynamic symbols, version stripped
  bool go = false;                    // Go build info, build id or runtime symbols
};

// Reads the ELF file `path`; nullopt with `error` set when it is not one or
// cannot be read. Only 64-bit little-endian files are read in full; of a
// 32-bit little-endian one, the interpreter and the Go marks.
std::optional<elf_info> read_elf(const std::string &path, std::string &error);

// Machine name for messages ("x86-64", "i386", "AArch64", or "machine 183").
std::string machine_name(std::uint16_t machine);

// The functions the library defines.
const std::vector<std::string> &interposed_functions();

// Those of them that write: output through them is marked.
const std::vector<std::string> &marked_output_functions();

// Output functions the library leaves alone.
const std::vector<std::string> &unmarked_output_functions();

struct check_context {
  options opts;
  std::function<const char *(const char *)> getenv_;
  std::function<bool(int)> is_terminal;  // isatty
  uid_t uid = 0;                          // real user and group of the caller
  gid_t gid = 0;
  std::function<bool(const std::string &)> has_file_capabilities;  // security.capability
  std::string kernel_release;  // uname -r: whether supervised mode can run
};

struct verdict {
  bool marked = false;
  std::string program;  // the file judged, resolved (the interpreter for scripts)
  std::string reason;   // one sentence
  std::string remedy;   // what to do; empty when marked
  bool out_of_reach = false;  // the library cannot reach it (static, Go): only supervision can
  bool supervised = false;    // marked by the supervisor instead of the library
};

// The one verdict for `command` (a name looked up along PATH, or a path).
// Exceptions are not used; an unreadable file is a verdict too.
verdict check_command(const std::string &command, const check_context &ctx);

// The verdict as the lines --check prints.
std::string format_verdict(const std::string &command, const verdict &v);

// The real check context of this process.
check_context process_check_context(const options &o);

}  // namespace vantorel_cli
