#include "launch.hpp"

#include <string_view>

#include <fcntl.h>

namespace vantorel_cli {

env_lookup with_changes(const std::vector<env_change> &changes, env_lookup getenv_) {
  return [&changes, getenv_ = std::move(getenv_)](const char *name) -> const char * {
    for (const env_change &c : changes)
      if (c.name == name)
        return c.value ? c.value->c_str() : nullptr;
    return getenv_(name);
  };
}

result<launch_plan> plan_launch(const options &o, const std::string &library, const check_context &ctx) {
  using r = result<launch_plan>;
  launch_plan plan;
  options env_options = o;
  env_options.fds = open_descriptors_only(o.fds, [](int fd) { return ::fcntl(fd, F_GETFD) >= 0; });
  auto changes = environment_changes(env_options, library, ctx.getenv_);
  if (!changes)
    return r::fail(changes.error);
  plan.changes = std::move(*changes.value);
  if (!marking_enabled(o, ctx.getenv_))
    return r::ok(std::move(plan));

  // Judged in the environment COMMAND gets (ASAN_OPTIONS as changed).
  check_context judged = ctx;
  judged.getenv_ = with_changes(plan.changes, ctx.getenv_);
  std::vector<std::string> args(o.command.begin() + 1, o.command.end());
  verdict v = check_command(o.command.front(), judged, args);
  plan.supervision = plan_supervision(o, ctx, v);
  if (plan.supervision.supervise) {
    env_options.color = color_when::never;
    changes = environment_changes(env_options, library, ctx.getenv_);
    if (!changes)
      return r::fail(changes.error);
    plan.changes = std::move(*changes.value);
  } else if (v.kind == marking::not_marked && known_before_running(v.cause)) {
    plan.warning = o.command.front() + " will not be marked: " + v.reason;
  }
  return r::ok(std::move(plan));
}

}  // namespace vantorel_cli
