// vantorel: runs a command with libvantorel preloaded, prints the settings
// or shell start-up code, or explains whether a command would be marked.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "check.hpp"
#include "environment.hpp"
#include "exec_command.hpp"
#include "options.hpp"
#include "paths.hpp"
#include "shell_code.hpp"

#ifndef VANTOREL_VERSION
#error "VANTOREL_VERSION must be the project version"
#endif
#ifndef VANTOREL_INSTALLED_LIBDIR
#error "VANTOREL_INSTALLED_LIBDIR must be the library directory relative to the installed command"
#endif

using namespace vantorel_cli;

namespace {

constexpr int exit_failure = 125;
constexpr int exit_cannot_run = 126;
constexpr int exit_not_found = 127;

int fail(const std::string &message) {
  std::fprintf(stderr, "vantorel: %s\n", message.c_str());
  return exit_failure;
}

const char *real_getenv(const char *name) { return std::getenv(name); }

int print(const std::string &text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : fail(std::string("cannot write: ") + std::strerror(errno));
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parse_options(args);
  if (!parsed)
    return fail(parsed.error);
  const options &o = *parsed.value;

  switch (o.what) {
    case action::help:
      return print(help_text());
    case action::version:
      return print("vantorel " VANTOREL_VERSION "\n");
    case action::check: {
      auto library = locate_library(std::getenv("VANTOREL_LIBRARY"), own_directory(), VANTOREL_INSTALLED_LIBDIR);
      verdict v = library ? check_command(o.command.front(), process_check_context(o))
                          : verdict{false, o.command.front(), "vantorel cannot preload anything: " + library.error,
                                    "set VANTOREL_LIBRARY to the library's absolute path, or reinstall vantorel"};
      int status = print(format_verdict(o.command.front(), v));
      return status != 0 ? status : (v.marked ? 0 : 1);
    }
    default:
      break;
  }

  auto library = locate_library(std::getenv("VANTOREL_LIBRARY"), own_directory(), VANTOREL_INSTALLED_LIBDIR);
  if (!library)
    return fail(library.error);

  if (o.what == action::shell) {
    auto code = session_code(o, *library.value, real_getenv);
    return code ? print(*code.value) : fail(code.error);
  }

  auto changes = environment_changes(o, *library.value, real_getenv);
  if (!changes)
    return fail(changes.error);
  if (o.what == action::print_env)
    return print(print_env_script(*changes.value, o.command));

  if (o.verbose)
    std::fprintf(stderr, "vantorel: %s %s: %s\n",
                 marking_enabled(o, real_getenv) ? "preloading" : "not preloading",
                 library.value->c_str(), describe_changes(*changes.value).c_str());
  for (const env_change &c : *changes.value) {
    int r = c.value ? ::setenv(c.name.c_str(), c.value->c_str(), 1) : ::unsetenv(c.name.c_str());
    if (r != 0)
      return fail("cannot set " + c.name + ": " + std::strerror(errno));
  }
  std::fflush(nullptr);
  int err = exec_command(o.command);
  std::fprintf(stderr, "vantorel: cannot run '%s': %s\n", o.command.front().c_str(), std::strerror(err));
  return err == ENOENT ? exit_not_found : exit_cannot_run;
}
