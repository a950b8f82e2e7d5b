// Where the configuration file is looked for, and which missing file is an
// error.
#include <gtest/gtest.h>

#include <map>

#include "config.hpp"
#include "temp_dir.hpp"

using namespace vantorel_cli;

namespace {

// Checks which configuration path the environment variables select, and what reading it gives when
// the file is absent or present. Both tests replace the process environment with a map behind a
// lookup that returns null for an unset name, so unset and empty stay distinct. The lambda owns a
// copy of the map, so the lookup may outlive the temporary it was built from.
env_lookup lookup(const std::map<std::string, std::string> &env) {
  return [env](const char *name) -> const char * {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

TEST(config_path, is_the_named_file_then_xdg_then_home) {
  struct row {
    std::map<std::string, std::string> env;
    std::optional<std::string> path;
  };
  const row rows[] = {
      {{{"HOME", "/h"}}, "/h/.config/vantorel/config"},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}}, "/x/vantorel/config"},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "relative"}}, "/h/.config/vantorel/config"},
      {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}}, "/h/.config/vantorel/config"},
      {{{"HOME", "/h"}, {"VANTOREL_CONFIG", "/etc/v.conf"}}, "/etc/v.conf"},
      {{{"HOME", "/h"}, {"VANTOREL_CONFIG", ""}}, std::nullopt},  // empty: none
      {{}, std::nullopt},
  };
  for (const row &r : rows)
    EXPECT_EQ(config_path(lookup(r.env)), r.path) << ::testing::PrintToString(r.env);
}

TEST(read_config, a_missing_default_is_none_a_missing_named_file_an_error) {
  temp_dir t;
  auto none = read_config(lookup({{"HOME", t.path()}}));
  ASSERT_TRUE(none) << none.error;
  // Two layers: the outer result says that reading did not fail, the inner optional that there was
  // no file. Checking just the outer one would not tell a missing file from a found one.
  EXPECT_FALSE(*none.value);

  auto named = read_config(lookup({{"VANTOREL_CONFIG", t / "missing"}}));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error, "cannot read the configuration file " + t / "missing" + ": No such file or directory");

  t.mkdir(".config");
  t.mkdir(".config/vantorel");
  t.write(".config/vantorel/config", "--fds=1\n");
  auto found = read_config(lookup({{"HOME", t.path()}}));
  ASSERT_TRUE(found) << found.error;
  ASSERT_TRUE(*found.value);
  EXPECT_EQ((*found.value)->path, t.path() + "/.config/vantorel/config");
  EXPECT_EQ((*found.value)->text, "--fds=1\n");
}

}  // namespace
