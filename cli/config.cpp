/*
 * Settles which file holds the default options and reads it whole, at most 1 MiB, without parsing
 * it. read_config asks config_path for the place and hands back path and text together.
 */
#include "config.hpp"

#include <cerrno>
#include <cstring>

#include "paths.hpp"

namespace vantorel_cli {

std::optional<std::string> config_path(const env_lookup &getenv_) {
  if (const char *named = getenv_("VANTOREL_CONFIG"))
    return *named != '\0' ? std::optional<std::string>(named) : std::nullopt;
  const char *xdg = getenv_("XDG_CONFIG_HOME");
  // A relative value counts as unset: XDG_CONFIG_HOME=conf falls through to HOME.
  if (xdg != nullptr && *xdg == '/')
    return std::string(xdg) + "/vantorel/config";
  const char *home = getenv_("HOME");
  if (home != nullptr && *home == '/')
    return std::string(home) + "/.config/vantorel/config";
  return std::nullopt;
}

result<std::optional<config_file>> read_config(const env_lookup &getenv_) {
  using r = result<std::optional<config_file>>;
  auto path = config_path(getenv_);
  if (!path)
    return r::ok(std::nullopt);
  // A file of options: more than this is no configuration file.
  constexpr std::size_t limit = 1 << 20;
  auto text = read_text_file(*path, limit);
  if (!text) {
    // Saved at once, since later calls may overwrite errno.
    int err = errno;
    bool named = getenv_("VANTOREL_CONFIG") != nullptr;
    // ENOTDIR, a plain file where a directory should be, also means that nothing is there.
    if (!named && (err == ENOENT || err == ENOTDIR))
      return r::ok(std::nullopt);
    return r::fail("cannot read the configuration file " + *path + ": " +
                   (err == EFBIG ? std::string("larger than 1 MiB") : std::strerror(err)));
  }
  return r::ok(config_file{*path, std::move(*text)});
}

}  // namespace vantorel_cli
