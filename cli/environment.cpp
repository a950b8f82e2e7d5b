/*
 * Turns the options into the environment that COMMAND runs with. environment_changes computes a
 * list of changes without touching anything; that list can then be printed as a shell script,
 * described in a line, laid over a lookup, or made real by apply_changes, the one function here
 * that replaces the process environment. The list helpers below merge with inherited values
 * instead of replacing them, so sessions inside sessions keep what the outer one set and do not
 * add the library or a list entry twice. A change without a value means that the variable is
 * unset.
 */
#include "environment.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "paths.hpp"

extern char **environ;

namespace vantorel_cli {

namespace {

// LD_PRELOAD's entries: the dynamic linker splits at colons and blanks.
std::vector<std::string> preload_entries(std::string_view text) {
  return split(text, ": \t\n", empty_pieces::drop);
}

// Entries naming the library through $LIB compare as the file they name in
// a program of the command's own ABI.
bool same_file(const std::string &a, const std::string &b) {
  // Equal text matches even when the file does not exist, which stat could not tell.
  if (a == b)
    return true;
  auto file = [](const std::string &entry) {
    return entry.find('$') == std::string::npos ? entry : expand_lib_token(entry, built_lib_token_dirs().own);
  };
  // Device and inode identify the file, so a symbolic link or another spelling of the path also
  // matches. If either stat fails the entries count as different.
  struct stat sa {}, sb {};
  return ::stat(file(a).c_str(), &sa) == 0 && ::stat(file(b).c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The paths of a program list (the ignore list, the shells list).
std::vector<std::string> list_paths(std::string_view text) {
  return split(text, std::string_view(&vantorel::paths_separator, 1), empty_pieces::drop);
}

// The executables that run as interactive shells, by their last component.
constexpr std::string_view shell_names[] = {"bash", "rbash",  "zsh",   "fish",   "dash",        "sh",
                                            "ash",  "ksh",    "ksh93", "rksh93", "mksh",        "mksh-static",
                                            "lksh", "posh",   "yash",  "busybox"};

bool is_shell_name(std::string_view name) {
  return std::find(std::begin(shell_names), std::end(shell_names), name) != std::end(shell_names);
}

// Programs that start interactive shells on terminals of their own (panes,
// windows, recordings), from any standard input.
constexpr std::string_view terminal_makers[] = {
    "tmux",  "screen", "script", "dtach", "abduco",  "zellij",    "expect",         "xterm",          "uxterm",
    "rxvt",  "urxvt",  "st",     "kitty", "foot",    "alacritty", "wezterm",        "gnome-terminal", "konsole",
    "xfce4-terminal", "terminator"};

}  // namespace

bool may_start_interactive_shells(const std::vector<std::string> &command, bool stdin_is_terminal) {
  // With no command, or a terminal to read from, the answer is yes without looking at names.
  // Otherwise the last component of the first word decides: /usr/bin/tmux counts, /usr/bin/make
  // does not.
  if (stdin_is_terminal || command.empty())
    return true;
  std::string_view name = base_name(command.front());
  return is_shell_name(name) ||
         std::find(std::begin(terminal_makers), std::end(terminal_makers), name) != std::end(terminal_makers);
}

std::vector<std::string> interactive_shells(const char *shell_env, std::string_view path_list,
                                            const std::string &shells_file) {
  std::vector<std::string> out;
  auto add = [&](const std::string &p) {
    // A path containing the separator would be read back as two entries, so it is left out. Paths
    // found twice, through $SHELL and again through the search, are kept once, in the place first
    // found.
    if (p.find(vantorel::paths_separator) == std::string::npos && std::find(out.begin(), out.end(), p) == out.end())
      out.push_back(p);
  };
  auto add_file = [&](const std::string &p) {
    struct stat st {};
    // Relative paths are refused, and so is a shells-file comment such as "# /bin/sh", whose last
    // component would pass as a shell's name. stat follows links, so a link to a regular file is
    // accepted.
    if (p.empty() || p.front() != '/' || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return;
    add(p);
    // Both the path as written and the file behind it are listed: when /bin/sh is a link to dash,
    // the list has an entry for each.
    if (auto target = resolved_path(p))
      add(*target);
  };
  // $SHELL is the user's shell, whatever its name.
  if (shell_env != nullptr)
    add_file(shell_env);
  for (std::string_view name : shell_names)
    for (const std::string &p : shell_paths(name, shell_env, path_list))
      add(p);
  // /etc/shells names shells installed outside the usual directories; it also
  // lists login programs that are no shells (tmux, screen), left out.
  for (const std::string &line : split(read_text_file(shells_file, 1 << 20).value_or(""), "\n", empty_pieces::drop))
    if (is_shell_name(base_name(line)))
      add_file(line);
  return out;
}

std::string asan_options_with(const char *inherited) {
  std::string options = inherited != nullptr ? inherited : "";
  // A setting already there wins, whatever its value. Otherwise "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0". Without it, AddressSanitizer's runtime can stop a
  // program at startup because a preloaded library comes before it.
  if (options.find("verify_asan_link_order=") != std::string::npos)
    return options;
  if (!options.empty() && options.back() != ':')
    options += ':';
  return options + "verify_asan_link_order=0";
}

std::string marking_off_reason(const options &o, const env_lookup &getenv_) {
  // The order is the precedence: --color=never and --color=always are settled before the
  // environment is asked, so "always" overrides both NO_COLOR and TERM=dumb. An empty result means
  // marking is on, and marking_enabled relies on that. An empty NO_COLOR counts as unset.
  if (o.color == color_when::never)
    return "--color=never is given";
  if (o.color == color_when::always)
    return {};
  const char *no_color = getenv_("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0')
    return "NO_COLOR is set";
  const char *term = getenv_("TERM");
  if (term != nullptr && std::string_view(term) == "dumb")
    return "TERM is dumb";
  return {};
}

bool marking_enabled(const options &o, const env_lookup &getenv_) {
  return marking_off_reason(o, getenv_).empty();
}

std::vector<int> terminals_to_reset(const options &o, const env_lookup &getenv_,
                                    const std::function<bool(int)> &is_terminal) {
  // Stays empty when marking is off, whatever descriptors the options name.
  std::vector<int> out;
  if (marking_enabled(o, getenv_))
    for (int fd : descriptor_numbers(o.fds))
      if (is_terminal(fd))
        out.push_back(fd);
  return out;
}

std::string open_descriptors_only(std::string_view fds, const std::function<bool(int)> &is_open) {
  std::string out;
  // Rebuilds the list from the numbers, each followed by the terminator, the last one too. If none
  // is open the result is empty.
  for (int fd : descriptor_numbers(fds))
    if (is_open(fd))
      out += std::to_string(fd) + vantorel::fds_terminator;
  return out;
}

bool preload_contains(std::string_view ld_preload, const std::string &library) {
  constexpr std::string_view separators = ": \t\n";
  for (std::size_t at = 0; at < ld_preload.size();) {
    std::size_t end = std::min(find_any(ld_preload, separators, at), ld_preload.size());
    // Two separators in a row give end == at, an empty entry that is skipped. After the last entry
    // `at` becomes size + 1, which ends the loop.
    if (end > at && same_file(std::string(ld_preload.substr(at, end - at)), library))
      return true;
    at = end + 1;
  }
  return false;
}

std::string preload_with(const char *ld_preload, const std::string &library) {
  // A value of separators alone names no library, so it is replaced rather than extended.
  if (ld_preload == nullptr || std::string_view(ld_preload).find_first_not_of(": \t\n") == std::string_view::npos)
    return library;
  // Returned unchanged, so a session started within another does not list the library again.
  if (preload_contains(ld_preload, library))
    return ld_preload;
  // In front, because the dynamic linker searches preloaded libraries in order and the first
  // definition of a symbol is used.
  return library + ":" + ld_preload;
}

std::optional<std::string> preload_without(std::string_view ld_preload,
                                           const std::string &library) {
  std::string out;
  for (const std::string &entry : preload_entries(ld_preload)) {
    // Each entry that is the library is dropped, not just the first. The others are joined again
    // with colons, whatever separated them: "a.so b.so" becomes "a.so:b.so".
    if (same_file(entry, library))
      continue;
    if (!out.empty())
      out += ':';
    out += entry;
  }
  // No value rather than an empty one, so that the variable is unset when the library was its only
  // entry.
  if (out.empty())
    return std::nullopt;
  return out;
}

std::string ignore_list_with(const char *inherited, const std::vector<std::string> &entries) {
  // `items` serves only for comparing; the inherited text itself is kept as it stands and new
  // entries go at its end. Comparison is by exact text, so two spellings of one path are two
  // entries.
  std::vector<std::string> items = list_paths(inherited != nullptr ? inherited : "");
  std::string out = inherited != nullptr ? inherited : "";
  for (const std::string &e : entries) {
    if (std::find(items.begin(), items.end(), e) != items.end())
      continue;
    // Recorded as well, so that an entry given twice in `entries` is added once.
    items.push_back(e);
    if (!out.empty() && out.back() != vantorel::paths_separator)
      out += vantorel::paths_separator;
    out += e;
  }
  return out;
}

result<std::vector<std::string>> resolved_ignore_entries(const options &o, const env_lookup &getenv_) {
  const char *path = getenv_("PATH");
  std::vector<std::string> resolved;
  for (const std::string &entry : o.ignore) {
    auto r = ignore_entry(entry, path != nullptr ? path : "");
    // The first entry that cannot be resolved fails the whole list; no partial list is returned.
    if (!r)
      return result<std::vector<std::string>>::fail(r.error);
    resolved.push_back(*r.value);
  }
  return result<std::vector<std::string>>::ok(std::move(resolved));
}

result<std::vector<std::string>> effective_ignore_list(const options &o,
                                                       const env_lookup &getenv_) {
  auto resolved = resolved_ignore_entries(o, getenv_);
  if (!resolved)
    return resolved;
  // Inherited entries come first, then the resolved ones that are new. The merged text is split
  // again so that callers get paths, without empty pieces.
  return result<std::vector<std::string>>::ok(
      list_paths(ignore_list_with(getenv_(vantorel::ignored_binaries_variable), *resolved.value)));
}

result<std::vector<env_change>> environment_changes(const options &o, const std::string &library,
                                                    const env_lookup &getenv_, shells_list shells) {
  using r = result<std::vector<env_change>>;
  std::vector<env_change> changes;
  changes.reserve(8);
  const char *preload = getenv_("LD_PRELOAD");
  // With marking off, the only possible change is to take the library out of LD_PRELOAD, where an
  // outer session may have put it. If it is not there, the list is empty and COMMAND gets the
  // environment as it is.
  if (!marking_enabled(o, getenv_)) {
    if (preload != nullptr && preload_contains(preload, library))
      changes.push_back({"LD_PRELOAD", preload_without(preload, library), ""});
    return r::ok(std::move(changes));
  }
  auto from = [&](const char *setting) {
    auto it = o.origin.find(setting);
    return it != o.origin.end() ? it->second : std::string("default");
  };
  changes.push_back({"LD_PRELOAD", preload_with(preload, library), ""});
  changes.push_back({vantorel::fds_variable, o.fds, from("fds")});
  changes.push_back({vantorel::pre_variable, o.pre, from("markers")});
  changes.push_back({vantorel::post_variable, o.post, from("markers")});
  // Without --color=always the variable is unset, not left alone; otherwise a value inherited from
  // an outer session would stay in force.
  changes.push_back({vantorel::force_write_variable,
                     o.color == color_when::always ? std::optional<std::string>("1") : std::nullopt,
                     from("color")});
  if (shells == shells_list::built) {
    const char *path = getenv_("PATH");
    changes.push_back({vantorel::shells_variable,
                       ignore_list_with(getenv_(vantorel::shells_variable),
                                        interactive_shells(getenv_("SHELL"), path != nullptr ? path : "")),
                       "every shell of this system"});
  }
  changes.push_back({"ASAN_OPTIONS", asan_options_with(getenv_("ASAN_OPTIONS")), "for AddressSanitizer programs"});
  // No supervisor a session above named is reached from COMMAND's tree.
  if (o.supervise == supervise_when::never && getenv_(vantorel::supervisor_variable) != nullptr)
    changes.push_back({vantorel::supervisor_variable, std::nullopt, from("supervise")});
  // Without ignore options the variable is not mentioned, so an inherited list reaches COMMAND
  // untouched. With them, the new value contains the inherited entries too.
  if (!o.ignore.empty()) {
    auto list = effective_ignore_list(o, getenv_);
    if (!list)
      return r::fail(list.error);
    std::string joined;
    for (const std::string &entry : *list.value)
      joined += (joined.empty() ? "" : std::string(1, vantorel::paths_separator)) + entry;
    changes.push_back({vantorel::ignored_binaries_variable, joined, from("ignore")});
  }
  return r::ok(std::move(changes));
}

std::string print_env_script(const std::vector<env_change> &changes,
                             const std::vector<std::string> &command) {
  std::string out;
  for (const env_change &c : changes) {
    // Values and words are quoted for the shell and the origin follows as a shell comment, so the
    // output can be run as a script.
    out += c.value ? sh_export(c.name, *c.value) : "unset " + c.name;
    out += c.origin.empty() ? "\n" : "  # " + c.origin + "\n";
  }
  if (!command.empty()) {
    std::string line;
    for (const std::string &word : command)
      line += (line.empty() ? "" : " ") + sh_quote(word);
    out += line + "\n";
  }
  return out;
}

env_lookup with_changes(std::vector<env_change> changes, env_lookup getenv_) {
  // The lookup owns its copy of the changes, and the pointers it returns for changed names point
  // into that copy: they last no longer than the function object. An unset variable gives a null
  // pointer at once and never falls back to the original lookup.
  return [changes = std::move(changes), getenv_ = std::move(getenv_)](const char *name) -> const char * {
    for (const env_change &c : changes)
      if (c.name == name)
        return c.value ? c.value->c_str() : nullptr;
    return getenv_(name);
  };
}

result<bool> apply_changes(const std::vector<env_change> &changes) {
  // All names are checked before anything is built, so a failure leaves the environment exactly as
  // it was.
  for (const env_change &c : changes)
    if (c.name.empty() || c.name.find('=') != std::string::npos)
      return result<bool>::fail("cannot set " + c.name + ": " + std::strerror(EINVAL));
  // Never freed: the process runs on with this environment, and execs it.
  auto *entries = new std::vector<std::string>;
  auto *pointers = new std::vector<char *>;
  // Old entries of the changed names are left out, for unset and new values alike; new values are
  // added afterwards. That keeps one entry per changed name, where a leftover old one could be
  // found first.
  auto changed = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (const env_change &c : changes)
      if (c.name == name)
        return true;
    return false;
  };
  std::size_t count = 0;
  for (char **e = environ; e != nullptr && *e != nullptr; ++e)
    ++count;
  pointers->reserve(count + changes.size() + 1);
  for (char **e = environ; e != nullptr && *e != nullptr; ++e)
    if (!changed(*e))
      pointers->push_back(*e);
  // Needed for correctness, not only speed: `pointers` holds addresses inside these strings, and a
  // reallocation would move the strings and leave the addresses of short ones, stored within the
  // string object, dangling.
  entries->reserve(changes.size());
  for (const env_change &c : changes)
    if (c.value)
      pointers->push_back(entries->emplace_back(c.name + "=" + *c.value).data());
  // The null pointer marks the end of the array for getenv and exec; the 1 in the reserve above is
  // its place.
  pointers->push_back(nullptr);
  environ = pointers->data();
  return result<bool>::ok(true);
}

std::string describe_changes(const std::vector<env_change> &changes) {
  std::string out;
  for (const env_change &c : changes) {
    // One line for messages: changes are separated by blanks and each origin stands in brackets
    // after its value, as in "NAME unset (color)".
    if (!out.empty())
      out += ' ';
    out += c.value ? c.name + "=" + visible(*c.value) : c.name + " unset";
    if (!c.origin.empty())
      out += " (" + c.origin + ")";
  }
  return out;
}

}  // namespace vantorel_cli
