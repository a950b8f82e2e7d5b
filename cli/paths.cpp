#include "paths.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef VANTOREL_LIB_DIR
#error "the build defines VANTOREL_LIB_DIR: what $LIB stands for in the command's own programs"
#endif
#ifndef VANTOREL_LIB32_DIRS
#error "the build defines VANTOREL_LIB32_DIRS: what $LIB stands for in 32-bit programs, with : between"
#endif

namespace vantorel_cli {

namespace {

bool is_executable_file(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool is_regular_file(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An ELF file of class ELFCLASS32 (following symbolic links).
bool is_elf32(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  unsigned char ident[5];
  bool elf32 = ::read(fd, ident, sizeof ident) == static_cast<ssize_t>(sizeof ident) &&
               std::memcmp(ident, "\177ELF\1", sizeof ident) == 0;
  ::close(fd);
  return elf32;
}

constexpr std::string_view library_file = "/vantorel/libvantorel.so.0";

}  // namespace

lib_token_dirs built_lib_token_dirs() {
  lib_token_dirs dirs{VANTOREL_LIB_DIR, {}};
  for (std::string &dir : split(VANTOREL_LIB32_DIRS, ":", empty_pieces::drop))
    dirs.others.push_back(std::move(dir));
  return dirs;
}

std::string expand_lib_token(std::string_view entry, std::string_view own) {
  std::string out;
  while (!entry.empty()) {
    std::size_t length = entry.starts_with("$LIB") ? 4 : entry.starts_with("${LIB}") ? 6 : 0;
    // $LIB is a whole token: $LIBRARY is not it.
    if (length == 4 && entry.size() > 4 && (std::isalnum(static_cast<unsigned char>(entry[4])) || entry[4] == '_'))
      length = 0;
    if (length != 0) {
      out += own;
      entry.remove_prefix(length);
    } else {
      out += entry.front();
      entry.remove_prefix(1);
    }
  }
  return out;
}

std::string preload_name(const std::string &library, const lib_token_dirs &dirs) {
  const std::string tail = "/" + dirs.own + std::string(library_file);
  if (dirs.own.empty() || dirs.others.empty() || !library.ends_with(tail))
    return library;
  const std::string root = library.substr(0, library.size() - tail.size());
  // The dynamic linker would read another token there.
  if (root.find('$') != std::string::npos)
    return library;
  for (const std::string &other : dirs.others)
    if (!is_elf32(root + "/" + other + std::string(library_file)))
      return library;
  return root + "/$LIB" + std::string(library_file);
}

std::string_view base_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> find_program(std::string_view name, std::string_view path_list) {
  if (name.empty())
    return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    struct stat st {};
    if (::stat(std::string(name).c_str(), &st) == 0)
      return std::string(name);
    return std::nullopt;
  }
  for (const std::string &dir : split(path_list, ":", empty_pieces::keep)) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + std::string(name);
    if (is_executable_file(candidate))
      return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> resolved_path(const std::string &path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr)
    return std::nullopt;
  return std::string(buffer);
}

result<std::string> ignore_entry(const std::string &entry, std::string_view path_list) {
  std::string path = entry;
  if (entry.find('/') == std::string::npos) {
    auto found = find_program(entry, path_list);
    if (!found)
      return result<std::string>::fail("--ignore: '" + entry + "' not found along PATH");
    path = *found;
  }
  auto resolved = resolved_path(path);
  if (!resolved)
    return result<std::string>::fail("--ignore: '" + entry + "': " + std::strerror(errno));
  if (resolved->find(vantorel::paths_separator) != std::string::npos)
    return result<std::string>::fail("--ignore: '" + *resolved +
                                     "' holds a comma, which the ignore list cannot hold");
  return result<std::string>::ok(*resolved);
}

result<std::string> locate_library(const char *override_path, const std::string &exe_dir,
                                   std::string_view installed_relative_dir,
                                   const lib_token_dirs &dirs) {
  namespace fs = std::filesystem;
  using r = result<std::string>;
  std::string path;
  if (override_path != nullptr && *override_path != '\0') {
    path = override_path;
    if (path.front() != '/')
      return r::fail("VANTOREL_LIBRARY must be an absolute path, not '" + path + "'");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return r::fail("library not found: VANTOREL_LIBRARY=" + path);
  } else {
    if (exe_dir.empty() || exe_dir.front() != '/')
      return r::fail("cannot tell where vantorel itself is, so cannot find the library "
                     "(set VANTOREL_LIBRARY)");
    std::string layout = exe_dir + "/" + dirs.own + std::string(library_file);
    std::string beside = exe_dir + "/libvantorel.so.0";
    std::string installed =
        fs::path(exe_dir + "/" + std::string(installed_relative_dir) + "/libvantorel.so.0")
            .lexically_normal()
            .string();
    if (!dirs.own.empty() && is_regular_file(layout))
      path = layout;
    else if (is_regular_file(beside))
      path = beside;
    else if (is_regular_file(installed))
      path = installed;
    else
      return r::fail("library not found: neither " + beside + " nor " + installed +
                     " exists (set VANTOREL_LIBRARY)");
    path = preload_name(path, dirs);
  }
  if (path.find_first_of(": \t\n") != std::string::npos)
    return r::fail("library path '" + path +
                   "' holds a ':' or a blank, which would split LD_PRELOAD; move it or set "
                   "VANTOREL_LIBRARY");
  return r::ok(path);
}

std::string own_directory() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0)
    return {};
  std::string exe(buffer, static_cast<std::size_t>(n));
  std::size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash == 0 ? 1 : slash);
}

std::vector<std::string> shell_paths(std::string_view name, const char *shell_env,
                                     std::string_view path_list) {
  std::vector<std::string> candidates;
  if (shell_env != nullptr && *shell_env == '/' && base_name(shell_env) == name)
    candidates.emplace_back(shell_env);
  std::vector<std::string> dirs = split(path_list, ":", empty_pieces::keep);
  for (const char *d : {"/bin", "/usr/bin", "/usr/local/bin"})
    dirs.emplace_back(d);
  for (const std::string &dir : dirs)
    if (!dir.empty() && dir.front() == '/')
      candidates.push_back(dir + "/" + std::string(name));

  std::vector<std::string> out;
  auto add = [&](const std::string &p) {
    if (std::find(out.begin(), out.end(), p) == out.end())
      out.push_back(p);
  };
  for (const std::string &c : candidates) {
    if (!is_executable_file(c))
      continue;
    add(std::filesystem::path(c).lexically_normal().string());
    if (auto target = resolved_path(c))
      add(*target);
  }
  return out;
}

}  // namespace vantorel_cli
