// What a test needs beyond the build's own. Every skip gives its reason
// after one of two prefixes, which the test workflow's closing summary
// (tests/skip_summary.cmake) and .ci/run read:
//   "missing package: NAME..."  Debian packages to install (every one the
//                               test lacks; .ci/packages lists them all);
//   "unavailable here: WHAT"    what this machine cannot give, whatever is
//                               installed (namespaces in a chroot, a
//                               privilege).
// With VANTOREL_REQUIRE_ALL_TOOLS=1, as CI sets it (it installs every
// package), a missing package fails the test instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include <unistd.h>

inline constexpr std::string_view missing_package_prefix = "missing package: ";
inline constexpr std::string_view unavailable_prefix = "unavailable here: ";

// A program found on the test process's PATH (a name) or an executable file
// (a path): its path, or empty when there is none.
inline std::string find_tool(std::string_view name) {
  auto runnable = [](const std::string &path) { return ::access(path.c_str(), X_OK) == 0; };
  if (name.empty())
    return {};
  if (name.find('/') != std::string_view::npos)
    return runnable(std::string(name)) ? std::string(name) : std::string();
  const char *path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty())
      continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (runnable(candidate))
      return candidate;
  }
  return {};
}

// The packages of the tools that are not there, each once, separated by
// spaces. A tool is "PROGRAM", of the package of the same name, or
// "PACKAGE:PROGRAM"; PROGRAM is a name on PATH or a path.
inline std::string missing_packages(std::initializer_list<std::string_view> tools) {
  std::string missing;
  for (std::string_view tool : tools) {
    std::size_t colon = tool.find(':');
    std::string_view package = tool.substr(0, colon);
    std::string_view program = colon == std::string_view::npos ? tool : tool.substr(colon + 1);
    if (!find_tool(program).empty())
      continue;
    bool named = false;
    for (std::size_t at = 0; at < missing.size() && !named;) {
      std::size_t end = missing.find(' ', at);
      named = std::string_view(missing).substr(at, end - at) == package;
      at = end == std::string::npos ? missing.size() : end + 1;
    }
    if (!named)
      missing += (missing.empty() ? "" : " ") + std::string(package);
  }
  return missing;
}

// True when VANTOREL_REQUIRE_ALL_TOOLS=1: a missing package then fails the
// test instead of skipping it.
inline bool all_tools_required() {
  const char *value = std::getenv("VANTOREL_REQUIRE_ALL_TOOLS");
  return value != nullptr && std::string_view(value) == "1";
}

// In a test body: skips the test for the missing packages `packages` (text
// or anything streamed after it), or fails it when all_tools_required().
#define VANTOREL_SKIP_MISSING(packages)                               \
  do {                                                                \
    if (all_tools_required())                                         \
      FAIL() << missing_package_prefix << packages;                   \
    else                                                              \
      GTEST_SKIP() << missing_package_prefix << packages;             \
  } while (0)

// At the top of a test body: skips the test (see VANTOREL_SKIP_MISSING)
// unless every tool named is there, naming the packages of all that are not:
//   VANTOREL_REQUIRE_TOOL("zsh", "tmux", "golang-go:go");
#define VANTOREL_REQUIRE_TOOL(...)                                    \
  do {                                                                \
    const std::string vantorel_missing_ = missing_packages({__VA_ARGS__}); \
    if (!vantorel_missing_.empty())                                   \
      VANTOREL_SKIP_MISSING(vantorel_missing_);                       \
  } while (0)

// Skips the test for what the machine cannot give (streamed after the
// prefix), whatever is installed.
#define VANTOREL_SKIP_UNAVAILABLE(what) GTEST_SKIP() << unavailable_prefix << what
