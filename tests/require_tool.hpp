// Tools a test needs beyond the build's own. A test whose tool is missing is
// skipped with "missing tool: NAME" in its output, or fails when
// VANTOREL_REQUIRE_ALL_TOOLS=1 (as CI sets it: there every tool is
// installed, so a skip would hide a test that did not run).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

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

// True when VANTOREL_REQUIRE_ALL_TOOLS=1: a missing tool then fails the test
// instead of skipping it.
inline bool all_tools_required() {
  const char *value = std::getenv("VANTOREL_REQUIRE_ALL_TOOLS");
  return value != nullptr && std::string_view(value) == "1";
}

// At the top of a test body: skips the test, with "missing tool: NAME" in its
// output, when `name` is not there (fails it when all_tools_required()).
#define VANTOREL_REQUIRE_TOOL(name)                                    \
  do {                                                                 \
    const std::string vantorel_tool_ = (name);                         \
    if (find_tool(vantorel_tool_).empty()) {                           \
      if (all_tools_required())                                        \
        FAIL() << "missing tool: " << vantorel_tool_;                  \
      else                                                             \
        GTEST_SKIP() << "missing tool: " << vantorel_tool_;            \
    }                                                                  \
  } while (0)
