#include "launch.hpp"

#include <algorithm>
#include <string_view>

#include <fcntl.h>

namespace vantorel_cli {

result<launch_plan> plan_launch(const options &o, const std::string &library, const check_context &ctx) {
  using r = result<launch_plan>;
  launch_plan plan;
  // What a supervisor above marks already is left to it: each write is
  // marked once.
  std::vector<int> above;
  if (const char *theirs = ctx.getenv_(vantorel::supervised_fds_variable))
    above = descriptor_numbers(theirs);
  auto ours = [&](int fd) {
    return ::fcntl(fd, F_GETFD) >= 0 && std::find(above.begin(), above.end(), fd) == above.end();
  };
  options env_options = o;
  env_options.fds = open_descriptors_only(o.fds, ours);
  options supervised_options = o;
  supervised_options.fds = env_options.fds;
  const shells_list shells =
      may_start_interactive_shells(o.command, ctx.is_terminal(0)) ? shells_list::built : shells_list::inherited;
  auto changes = environment_changes(env_options, library, ctx.getenv_, shells);
  if (!changes)
    return r::fail(changes.error);
  plan.changes = std::move(*changes.value);
  if (!marking_enabled(o, ctx.getenv_))
    return r::ok(std::move(plan));
  // The verdict decides whether COMMAND runs supervised, which needs a
  // descriptor to watch, and gives the warning, which needs a terminal to
  // be read on: without either the file is not read at all.
  bool watched = false;
  for (int fd : descriptor_numbers(env_options.fds))
    watched = watched || o.color == color_when::always || ctx.is_terminal(fd);
  const bool warning_seen = !o.quiet && ctx.is_terminal(2);
  if (!(watched && o.supervise != supervise_when::never) && !warning_seen)
    return r::ok(std::move(plan));

  // Judged in the environment COMMAND gets (ASAN_OPTIONS as changed).
  check_context judged = ctx;
  read_identity(judged);
  judged.getenv_ = with_changes(plan.changes, ctx.getenv_);
  std::vector<std::string> args(o.command.begin() + 1, o.command.end());
  verdict v = check_command(o.command.front(), judged, args);
  plan.supervision = plan_supervision(supervised_options, ctx, v);
  if (plan.supervision.supervise) {
    env_options.color = color_when::never;
    changes = environment_changes(env_options, library, ctx.getenv_, shells);
    if (!changes)
      return r::fail(changes.error);
    plan.changes = std::move(*changes.value);
    std::string marked;  // with those of a supervisor above, which marks them still
    for (int fd : above)
      marked += std::to_string(fd) + vantorel::fds_terminator;
    for (int fd : plan.supervision.watch.fds)
      marked += std::to_string(fd) + vantorel::fds_terminator;
    plan.changes.push_back({vantorel::supervised_fds_variable, marked, "supervision"});
  } else if (v.kind == marking::not_marked && known_before_running(v.cause)) {
    plan.warning = o.command.front() + " will not be marked: " + v.reason;
  } else if (v.kind == marking::partly_marked && (v.cause == cause::ignored || v.cause == cause::not_supervised)) {
    // A compiler driver ignored, whose diagnostics come from a program it
    // starts; a script handing over to a program only supervision reaches.
    plan.warning = o.command.front() + " will be partly marked: " + v.reason + " (not marked: " + v.part +
                   "); what to do: " + v.remedy;
  }
  return r::ok(std::move(plan));
}

}  // namespace vantorel_cli
