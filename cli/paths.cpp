#include "paths.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>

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

// stat follows links, so a link to a program counts. The regular-file test is needed because
// directories usually carry the execute bit too.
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

const lib_token_dirs &built_lib_token_dirs() {
  // Made once and never destroyed: nothing to run at exit.
  static const lib_token_dirs &dirs = *[] {
    auto *made = new lib_token_dirs{VANTOREL_LIB_DIR, {}};
    for (std::string_view rest = VANTOREL_LIB32_DIRS; !rest.empty();) {
      std::size_t colon = std::min(rest.find(':'), rest.size());
      if (colon > 0)
        made->others.push_back(rest.substr(0, colon));
      rest.remove_prefix(std::min(colon + 1, rest.size()));
    }
    return made;
  }();
  return dirs;
}

std::string expand_lib_token(std::string_view entry, std::string_view own) {
  std::string out;
  for (;;) {
    std::size_t dollar = entry.find('$');
    out += entry.substr(0, dollar);
    if (dollar == std::string_view::npos)
      return out;
    entry.remove_prefix(dollar);
    std::size_t length = entry.starts_with("$LIB") ? 4 : entry.starts_with("${LIB}") ? 6 : 0;
    // $LIB is a whole token: $LIBRARY is not it.
    if (length == 4 && entry.size() > 4 && (std::isalnum(static_cast<unsigned char>(entry[4])) || entry[4] == '_'))
      length = 0;
    out += length != 0 ? own : entry.substr(0, 1);
    entry.remove_prefix(length != 0 ? length : 1);
  }
}

std::string preload_name(const std::string &library, const lib_token_dirs &dirs) {
  std::string_view tail = library_file;
  std::string_view root = library;
  if (dirs.own.empty() || dirs.others.empty() || !root.ends_with(tail))
    return library;
  root.remove_suffix(tail.size());
  if (!root.ends_with(dirs.own) || root.size() <= dirs.own.size() || root[root.size() - dirs.own.size() - 1] != '/')
    return library;
  root.remove_suffix(dirs.own.size() + 1);
  // The dynamic linker would read another token there.
  if (root.find('$') != std::string_view::npos)
    return library;
  std::string other_file;
  for (std::string_view other : dirs.others)
    if (!is_elf32(other_file.assign(root).append("/").append(other).append(tail)))
      return library;
  return std::string(root).append("/$LIB").append(tail);
}

std::string_view base_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string normal_path(std::string_view path) {
  const bool absolute = path.starts_with("/");
  std::string out = absolute ? "/" : "";
  // The length of `out` holding only "..": those stay in a relative path.
  std::size_t dots = 0;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".")
      continue;
    if (part == ".." && out.size() > (absolute ? 1 : dots)) {
      std::size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : std::max<std::size_t>(cut, absolute ? 1 : 0));
      continue;
    }
    if (part == ".." && absolute)
      continue;
    if (out.size() > (absolute ? 1 : 0))
      out += '/';
    out += part;
    if (part == ".." && out.size() == dots + (dots == 0 ? 2 : 3))
      dots = out.size();
  }
  return out;
}

std::optional<std::string> read_text_file(const std::string &path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string text;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  else if (static_cast<std::uint64_t>(st.st_size) > limit)
    err = EFBIG;
  // Read to the end, as the file may have grown since fstat.
  for (char buffer[4096]; err == 0;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      err = errno;
    else if (n == 0)
      break;
    else if (text.size() + static_cast<std::size_t>(n) > limit)
      err = EFBIG;
    else
      text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (err != 0) {
    errno = err;
    return std::nullopt;
  }
  return text;
}

std::optional<std::string> find_program(std::string_view name, std::string_view path_list) {
  if (name.empty())
    return std::nullopt;
  // With a slash there is no search and no test for the execute bit: existing is enough, and the
  // name comes back unchanged.
  if (name.find('/') != std::string_view::npos) {
    struct stat st {};
    if (::stat(std::string(name).c_str(), &st) == 0)
      return std::string(name);
    return std::nullopt;
  }
  for (const std::string &dir : split(path_list, ":", empty_pieces::keep)) {
    // An empty item must become "./name"; joining it as it stands would give "/name", in the root
    // directory.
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
  return result<std::string>::ok(std::move(*resolved));
}

result<std::string> locate_library(const char *override_path, const std::string &exe_dir,
                                   std::string_view installed_relative_dir,
                                   const lib_token_dirs &dirs) {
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
    // The build tree's layout, then beside the command, then installed.
    if (!dirs.own.empty() && is_regular_file(path = exe_dir + "/" + std::string(dirs.own) + std::string(library_file))) {
    } else if (std::string beside = exe_dir + "/libvantorel.so.0"; is_regular_file(beside)) {
      path = beside;
    } else if (std::string installed = normal_path(exe_dir + "/" + std::string(installed_relative_dir) +
                                                   "/libvantorel.so.0");
               is_regular_file(installed)) {
      path = installed;
    } else {
      return r::fail("library not found: neither " + beside + " nor " + installed +
                     " exists (set VANTOREL_LIBRARY)");
    }
    path = preload_name(path, dirs);
  }
  if (find_any(path, ": \t\n") != std::string::npos)
    return r::fail("library path '" + path +
                   "' holds a ':' or a blank, which would split LD_PRELOAD; move it or set "
                   "VANTOREL_LIBRARY");
  return r::ok(std::move(path));
}

namespace {

// "PATH (mode 0700)" when `st` leaves others without `needed`.
std::string lacking(const std::string &path, const struct stat &st, mode_t needed) {
  if ((st.st_mode & needed) == needed)
    return {};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return path + " (mode " + mode + ")";
}

// The first directory of absolute `path` that others may not search.
std::string blocked_on_the_way(const std::string &path) {
  struct stat st {};
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (::stat(dir.c_str(), &st) != 0)
      return {};
    if (std::string why = lacking(dir, st, S_IXOTH); !why.empty())
      return why;
  }
  return {};
}

}  // namespace

std::string blocked_for_others(const std::string &path) {
  struct stat st {};
  if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &st) != 0)
    return {};
  if (std::string why = blocked_on_the_way(path); !why.empty())
    return why;
  std::string real = resolved_path(path).value_or(path);
  if (std::string why = blocked_on_the_way(real); !why.empty())
    return why;
  return lacking(real, st, S_IROTH);
}

std::string library_blocked_for_others(const std::string &library, const lib_token_dirs &dirs) {
  std::vector<std::string_view> abis = {dirs.own};
  abis.insert(abis.end(), dirs.others.begin(), dirs.others.end());
  for (std::string_view abi : abis) {
    std::string file = expand_lib_token(library, abi);
    if (std::string why = blocked_for_others(file); !why.empty())
      return why;
    if (file == library)
      break;  // no $LIB in it
  }
  return {};
}

std::string own_executable() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string own_directory() {
  std::string exe = own_executable();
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
    add(normal_path(c));
    if (auto target = resolved_path(c))
      add(*target);
  }
  return out;
}

}  // namespace vantorel_cli
