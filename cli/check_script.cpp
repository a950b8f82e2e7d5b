// --check on scripts: judged by their interpreter; a shell script also by
// the program it ends by handing over to with exec, when it names it.
#include "check_rules.hpp"
#include "paths.hpp"
#include "script_reader.hpp"

namespace vantorel_cli {

namespace {

// How much of a verdict's output is marked.
enum class share { all, some, none, depends };

share share_of(const verdict &v) {
  switch (v.kind) {
    case marking::marked:
    case marking::supervised:
      return share::all;
    case marking::partly_marked:
      return share::some;
    case marking::depends:
      return share::depends;
    case marking::not_marked:
      break;
  }
  return share::none;
}

// The verdict on a script whose interpreter's verdict is `own` and which
// ends by handing over to `target` (its verdict `then`; `hands` says so).
verdict combined(const verdict &own, const verdict &then, const std::string &target, const std::string &hands) {
  const share a = share_of(own), b = share_of(then);
  const std::string what_target = "what " + target + " writes";
  if (b == share::depends)
    return depends(then.cause, own.program, own.reason + "; " + hands + ": " + then.reason);
  if (a == share::all && b == share::all) {
    verdict v = marked(own.program, own.reason + "; " + hands + ": " + then.reason);
    if (own.kind == marking::supervised || then.kind == marking::supervised) {
      v.kind = marking::supervised;
      v.cause = then.cause;
      // The script's own interpreter runs unfiltered when only what it
      // hands over to is supervised.
      v.handed_over = own.kind != marking::supervised && then.handed_over;
    }
    v.note = !then.note.empty() ? then.note : own.note;
    return v;
  }
  if (a == share::none && b == share::none)
    return own;
  std::vector<std::string> parts;
  if (a == share::some)
    parts.push_back(own.part);
  if (a == share::none)
    parts.push_back("what the script writes before: " + own.reason);
  if (b == share::some)
    parts.push_back("of " + what_target + ", " + then.part);
  if (b == share::none)
    parts.push_back(what_target + ": " + then.reason);
  std::string part;
  for (const std::string &p : parts)
    part += (part.empty() ? "" : "; ") + p;
  std::string reason = a == share::none ? hands + ": " + then.reason
                       : b == share::none ? own.reason + "; " + hands
                                          : own.reason + "; " + hands + ": " + then.reason;
  verdict v = partly(b == share::all ? own.cause : then.cause, own.program, reason, part);
  const verdict &fix = !then.remedy.empty() ? then : own;
  v.remedy = fix.remedy;
  v.remedy_is_command = fix.remedy_is_command;
  return v;
}

}  // namespace

verdict judge_script(const judging &j, const std::string &script, const std::string &text, reach r, int depth,
                     const std::string &outer) {
  std::vector<std::string> words = shebang_words(text).value_or(std::vector<std::string>{});
  std::string prefix = outer + "the script " + script;
  if (words.empty())
    return not_marked(cause::no_interpreter, script, prefix + " names no interpreter on its #! line",
                      "put the interpreter's path after #!");
  std::string interpreter = words[0];
  std::string how = prefix + " is run by " + interpreter;
  // The kernel starts the interpreter; env's program is started by env.
  reach started = r;
  started.by_the_kernel = true;
  if (base_name(interpreter) == "env") {
    std::string program = env_program(std::vector<std::string>(words.begin() + 1, words.end()));
    if (program.empty())
      return not_marked(cause::no_interpreter, script, how + " without a program to run",
                        "name the interpreter after env");
    const char *path = j.ctx.getenv_("PATH");
    auto found = find_program(program, path != nullptr ? path : "");
    if (!found)
      return not_marked(cause::no_interpreter, script,
                        how + ", which looks for " + program + " along PATH: not found",
                        "install " + program + ", or put its directory on PATH");
    how = prefix + " is run by " + program + " (" + *found + ", through env)";
    interpreter = *found;
    started.by_the_kernel = false;
  }
  if (depth >= 4)
    return not_marked(cause::no_interpreter, script, how + ": too many nested interpreters",
                      "run the interpreter directly");
  // The interpreter runs the script in the same process: not interactive.
  verdict own = judge(j, interpreter, {script}, started, depth + 1, how + "; ");
  // A setting that marks nothing holds for every program the script runs.
  if (!is_shell_interpreter(base_name(interpreter)) ||
      (own.kind == marking::not_marked && (own.cause == cause::not_a_terminal || own.cause == cause::switched_off)))
    return own;

  script_handover handover = read_handover(text);
  if (handover.last && handover.last->how != exec_target::kind::computed) {
    exec_target target = *handover.last;
    std::string hands = "it ends by handing over to " + target.word + " with exec" +
                        (target.how == exec_target::kind::name ? " (looked up along PATH)" : "");
    // exec env [NAME=VALUE]... PROGRAM: the program env runs.
    if (base_name(target.word) == "env") {
      std::string program = env_program(target.args);
      if (program.empty() || program.find_first_of("$`\"'") != std::string::npos)
        return depends(cause::computed, own.program,
                       own.reason + "; " + hands + ", which runs a program named at run time");
      hands += ", which runs " + program;
      target.word = program;
    }
    return combined(own, judge(j, target.word, {}, reach{.handed_over = true}, depth + 1, ""), target.word, hands);
  }
  if (handover.last)
    return depends(cause::computed, own.program,
                   own.reason + "; it ends by handing over with exec to " + handover.last->word +
                       ", a program it names at run time: that program's output is marked only if the library "
                       "reaches it (vantorel --check on that program tells)");
  if (handover.computed_elsewhere)
    return depends(cause::computed, own.program,
                   own.reason + "; it may hand over with exec to " + *handover.computed_elsewhere +
                       ", a program it names at run time: that program's output is marked only if the library "
                       "reaches it (vantorel --check on that program tells)");
  return own;
}

}  // namespace vantorel_cli
