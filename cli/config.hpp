// The configuration file: default options, one per line, that the command
// line overrides.
#pragma once

#include <optional>

#include "environment.hpp"
#include "options.hpp"

namespace vantorel_cli {

// Where the file is: VANTOREL_CONFIG when set (empty: no file), else
// $XDG_CONFIG_HOME/vantorel/config (XDG_CONFIG_HOME absolute), else
// $HOME/.config/vantorel/config; nullopt when there is none to read.
std::optional<std::string> config_path(const env_lookup &getenv_);

// The file read: nullopt when there is none (the default place may be
// missing; a file VANTOREL_CONFIG names may not). An unreadable file is the
// error.
result<std::optional<config_file>> read_config(const env_lookup &getenv_);

}  // namespace vantorel_cli
