// Finding programs and the library: PATH search, symbolic-link resolution,
// the library's place relative to the command, and the paths of a shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text.hpp"

namespace vantorel_cli {

// The first executable regular file `name` in the directories of `path_list`
// (colon-separated; an empty item is the current directory, as execvp has
// it). A name with a slash is returned as it is if it names an existing file.
std::optional<std::string> find_program(std::string_view name, std::string_view path_list);

// `path` absolute with every symbolic link resolved (realpath); nullopt if it
// does not exist.
std::optional<std::string> resolved_path(const std::string &path);

// An ignore-list entry: a bare name looked up along `path_list`, then the
// result (or a path as given) resolved. Errors name the entry.
result<std::string> ignore_entry(const std::string &entry, std::string_view path_list);

// What the dynamic linker's `$LIB` token in LD_PRELOAD stands for: in a
// program of the command's own ABI (x86-64: "lib/x86_64-linux-gnu" on
// Debian), and in 32-bit programs ("lib32" with the biarch C library,
// "lib/i386-linux-gnu" with the multiarch one).
struct lib_token_dirs {
  std::string_view own;  // text of static storage: the build's, or a literal
  std::vector<std::string_view> others;
};

// The directories of this build (from its configuration).
const lib_token_dirs &built_lib_token_dirs();

// `entry` with every `$LIB` and `${LIB}` replaced by `own`, as the dynamic
// linker reads an LD_PRELOAD entry in a program of the command's ABI.
std::string expand_lib_token(std::string_view entry, std::string_view own);

// The LD_PRELOAD entry for the library at `library`, an absolute path: when
// it lies at ROOT/<dirs.own>/vantorel/libvantorel.so.0 and every
// ROOT/<other>/vantorel/libvantorel.so.0 is a 32-bit ELF file,
// ROOT/$LIB/vantorel/libvantorel.so.0 (a literal `$LIB`), so that each
// program loads the build of its own ABI; else `library` itself.
std::string preload_name(const std::string &library, const lib_token_dirs &dirs);

// The library to preload: `override_path` ($VANTOREL_LIBRARY) if given (must
// be absolute), as it is; else the first of <exe_dir>/<dirs.own>/vantorel
// (the build tree), `exe_dir` itself and `exe_dir` joined with
// `installed_relative_dir` that holds libvantorel.so.0, named by
// preload_name(). The path must exist and hold no ':' or blank (LD_PRELOAD
// is split at those). Errors are one line each.
result<std::string> locate_library(const char *override_path, const std::string &exe_dir,
                                   std::string_view installed_relative_dir,
                                   const lib_token_dirs &dirs = built_lib_token_dirs());

// What keeps users other than its owner from reading the file `path`: the
// first directory on the way to it (as written, then with its symbolic
// links resolved) that others may not search, else the file itself if they
// may not read it, with its mode ("/root (mode 0700)"); empty when nothing
// does, or when the file does not exist.
std::string blocked_for_others(const std::string &path);

// The same for the library named `library` (a $LIB in it stands for each
// of `dirs`, where that file exists).
std::string library_blocked_for_others(const std::string &library, const lib_token_dirs &dirs = built_lib_token_dirs());

// The running executable (/proc/self/exe), and its directory.
std::string own_executable();
std::string own_directory();

// Every path by which the shell `name` is known: `shell_env` ($SHELL) when
// its last component is `name`, `name` in every directory of `path_list` and
// of /bin, /usr/bin, /usr/local/bin, and the resolved target of each; only
// paths that exist, each once, in that order.
std::vector<std::string> shell_paths(std::string_view name, const char *shell_env,
                                     std::string_view path_list);

// The last path component.
std::string_view base_name(std::string_view path);

// `path` with empty and "." components dropped and each "NAME/.." taken
// out, as written (symbolic links are not looked at): "/a//b/./../c" ->
// "/a/c", "x/../.." -> "..", "/.." -> "/"; an empty path stays empty.
std::string normal_path(std::string_view path);

// The whole of the regular file `path`, when it holds at most `limit`
// bytes; nullopt with errno set when it cannot be read (EFBIG: larger).
std::optional<std::string> read_text_file(const std::string &path, std::size_t limit);

}  // namespace vantorel_cli
