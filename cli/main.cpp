// vantorel: runs a command with libvantorel preloaded, prints the settings
// or shell start-up code, or explains whether a command would be marked.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "check.hpp"
#include "config.hpp"
#include "environment.hpp"
#include "exec_command.hpp"
#include "launch.hpp"
#include "options.hpp"
#include "paths.hpp"
#include "run_command.hpp"
#include "shell_code.hpp"
#include "supervision.hpp"
#include "tree_supervision.hpp"

#ifndef VANTOREL_VERSION
#error "VANTOREL_VERSION must be the project version"
#endif
#ifndef VANTOREL_INSTALLED_LIBDIR
#error "VANTOREL_INSTALLED_LIBDIR must be the library directory relative to the installed command"
#endif

using namespace vantorel_cli;

namespace {

// Status for vantorel's own failures, distinct from the 126 and 127 that report_exec_failure gives
// for COMMAND.
constexpr int exit_failure = 125;

int fail(const std::string &message) {
  std::fprintf(stderr, "vantorel: %s\n", message.c_str());
  return exit_failure;
}

const char *real_getenv(const char *name) { return std::getenv(name); }

// `arg` == `word`, compared here: a call of the C library's would be bound
// on every run, before anything else.
bool is_word(const char *arg, const char *word) {
  while (*word != '\0' && *arg == *word)
    ++arg, ++word;
  return *arg == *word;
}

// The checks' view of this process, and whether the preload `library` names
// the i386 build too (through $LIB); the user, group and kernel are read
// when a verdict needs them.
check_context check_context_for(const options &o, const std::string &library) {
  check_context ctx = process_check_context_unread(o);
  ctx.i386_build = library.find("/$LIB/") != std::string::npos;
  return ctx;
}

int print(const std::string &text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Output is buffered, so a write error such as a full disk may show only at the flush; it then
  // becomes status 125.
  return std::fflush(stdout) == 0 ? 0 : fail(std::string("cannot write: ") + std::strerror(errno));
}

void warn(const options &o, const std::string &line) {
  // Warnings appear on a terminal only, so a log file or pipe on standard error holds none of
  // them.
  if (!o.quiet && ::isatty(2) == 1)
    std::fprintf(stderr, "vantorel: warning: %s\n", line.c_str());
}

// The options of the command line over the configuration file's, with their
// warnings said; or, when there is nothing more to do (an error, --help,
// --version), the exit status.
struct settings {
  options o;
  int exit_status = -1;
};
settings read_settings(const std::vector<std::string> &args) {
  auto parsed = parse_options(args);
  if (!parsed)
    return {{}, fail(parsed.error)};
  if (parsed.value->what == action::help)
    return {{}, print(help_text())};
  if (parsed.value->what == action::version)
    return {{}, print("vantorel " VANTOREL_VERSION "\n")};
  auto config = read_config(real_getenv);
  if (!config)
    return {{}, fail(config.error)};
  if (*config.value) {
    parsed = parse_options(args, &**config.value);
    if (!parsed)
      return {{}, fail(parsed.error)};
  }
  const options &o = *parsed.value;
  for (const std::string &w : o.warnings)
    warn(o, w);
  if (o.verbose)
    std::fprintf(stderr, "vantorel: configuration file: %s\n",
                 *config.value ? (*config.value)->path.c_str() : "none");
  return {std::move(*parsed.value), -1};
}

// The library to preload. One named by hand must be one LD_PRELOAD can load;
// the one found in place is the build's own.
result<std::string> library_to_preload() {
  const char *library_override = std::getenv("VANTOREL_LIBRARY");
  auto library = locate_library(library_override, own_directory(), VANTOREL_INSTALLED_LIBDIR);
  if (library && library_override != nullptr && *library_override != '\0') {
    std::string problem = library_file_problem(*library.value);
    if (!problem.empty())
      library = result<std::string>::fail(problem);
  }
  return library;
}

// --check: the verdict, and its exit status.
int check(const options &o, const result<std::string> &library) {
  check_context ctx = asked_context(o, library ? *library.value : std::string());
  std::vector<std::string> args(o.command.begin() + 1, o.command.end());
  verdict v = library ? check_command(o.command.front(), ctx, args) : cannot_preload(o.command.front(), library.error);
  int status = print(format_verdict(check_subject(ctx, o.command.front(), args), v));
  return status != 0 ? status : verdict_status(v);
}

// Runs COMMAND as the plan says: in vantorel's place, or as its child.
int run(const options &o, const std::string &library) {
  auto planned = plan_launch(o, library, check_context_for(o, library));
  if (!planned)
    return fail(planned.error);
  launch_plan &plan = *planned.value;
  const supervision_plan &sup = plan.supervision;
  // A terminal that marking goes to is left marked when COMMAND is killed
  // in the middle of a write: vantorel then stays to reset it.
  std::vector<int> terminals = terminals_to_reset(o, real_getenv, [](int fd) { return ::isatty(fd) == 1; });
  // Waiting, vantorel also supervises the programs of COMMAND's tree that
  // the library cannot reach.
  const bool tree = tree_supervision_wanted(o, sup, terminals, real_getenv);
  child_hooks how;
  if (tree) {
    auto value = start_tree_supervisor(how);
    if (value)
      plan.changes.push_back({vantorel::supervisor_variable, *value.value, "supervision of the tree"});
    else if (o.verbose)
      std::fprintf(stderr, "vantorel: the programs of the tree that the library cannot reach run uncoloured: %s\n",
                   value.error.c_str());
  }
  if (o.verbose && sup.supervise)
    std::fprintf(stderr, "vantorel: supervising %s: vantorel marks its writes to descriptor%s %s%s%s\n",
                 sup.program.c_str(), sup.watch.fds.size() > 1 ? "s" : "", describe_fds(sup.watch.fds).c_str(),
                 plan.changes.empty() ? "" : "; ", describe_changes(plan.changes).c_str());
  else if (o.verbose)
    std::fprintf(stderr, "vantorel: %s %s: %s\n", marking_enabled(o, real_getenv) ? "preloading" : "not preloading",
                 library.c_str(), describe_changes(plan.changes).c_str());
  if (auto applied = apply_changes(plan.changes); !applied)
    return fail(applied.error);
  if (plan.warning)
    warn(o, *plan.warning);

  // Supervised, vantorel is COMMAND's parent and its supervisor.
  if (sup.supervise) {
    std::fflush(nullptr);  // nothing buffered is written twice after the fork
    return run_supervised(o, sup, terminals);
  }
  if (o.replace || (terminals.empty() && !tree))
    return report_exec_failure(o.command.front(), exec_command(o.command));

  const std::string post = o.post.value_or(std::string(vantorel::default_post));
  std::fflush(nullptr);  // nothing buffered is written twice after the fork
  how.on_killed = [&](int) {
    for (int fd : terminals)
      write_raw(fd, post);
  };
  int status = run_command(o.command, how);
  if (status < 0)
    return fail(std::string("cannot start a process: ") + std::strerror(errno));
  end_tree_supervisor();
  end_as(status);
}

}  // namespace

int main(int argc, char **argv) {
  // The library's stand-in for a program it spawns: nothing else is read.
  if (argc >= 3 && is_word(argv[1], "--exec-supervised"))
    return exec_supervised(argv[2], argv + 3);
  settings s = read_settings(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (s.exit_status >= 0)
    return s.exit_status;
  const options &o = s.o;
  auto library = library_to_preload();
  if (o.what == action::check)
    return check(o, library);
  if (!library)
    return fail(library.error);
  if (o.what == action::shell) {
    std::string problem;
    std::optional<std::string> supervisor = session_supervisor(o, real_getenv, problem);
    if (!problem.empty())
      warn(o, "programs this session starts that the library cannot reach (static, Go) run uncoloured: " + problem);
    auto code = session_code(o, *library.value, real_getenv, supervisor);
    if (!code)
      return fail(code.error);
    // Said once, as the session starts.
    if (std::string blocked = library_blocked_for_others(*library.value); !blocked.empty())
      warn(o, "the library " + *library.value + " cannot be read by other users: " + blocked +
                  " stands in the way. A command this session runs as another user (su USER -c ...) gets "
                  "\"ERROR: ld.so: object ... cannot be preloaded\" and runs uncoloured; install vantorel where "
                  "others can read it");
    return print(*code.value);
  }
  if (o.what == action::print_env) {
    // With COMMAND, the same as running it, so that the output runs the same.
    const bool shells = o.command.empty() || may_start_interactive_shells(o.command, ::isatty(0) == 1);
    auto changes = environment_changes(o, *library.value, real_getenv,
                                       shells ? shells_list::built : shells_list::inherited);
    return changes ? print(print_env_script(*changes.value, o.command)) : fail(changes.error);
  }
  return run(o, *library.value);
}
