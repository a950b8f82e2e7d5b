// What vantorel sets up to run COMMAND: the environment COMMAND gets, the
// one verdict on it, judged in that environment, and whether it runs
// supervised.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "environment.hpp"
#include "options.hpp"
#include "supervision.hpp"

namespace vantorel_cli {

struct launch_plan {
  std::vector<env_change> changes;     // for COMMAND's environment
  supervision_plan supervision;
  std::optional<std::string> warning;  // that COMMAND will not be marked, and why
};

// The plan for running COMMAND with `library` preloaded, judged with `ctx`
// (the check context of this process, or a stand-in). The descriptor list
// keeps only the descriptors open here. A program the library cannot reach
// runs supervised, and then without the library (which would mark the
// tree's writes a second time). The warning is for a program that is known
// before it runs not to be marked. An --ignore entry that cannot be
// resolved is the error.
result<launch_plan> plan_launch(const options &o, const std::string &library, const check_context &ctx);

}  // namespace vantorel_cli
