/*
 * Turns judgements about a program into verdict values, then into printed text and an exit status.
 * A builder fills in only the fields its kind uses and leaves the rest at the struct's defaults;
 * with_command can then replace the remedy. format_verdict and verdict_status each switch on the
 * kind, so a new kind has to be handled in both. The builders here set neither note nor
 * handed_over, and none yields marking::supervised: callers set those themselves.
 */
#include "verdict.hpp"

#include "text.hpp"

namespace vantorel_cli {

verdict not_marked(enum cause c, const std::string &program, std::string reason, std::string remedy) {
  verdict v;
  v.kind = marking::not_marked;
  v.cause = c;
  v.program = program;
  v.reason = std::move(reason);
  v.remedy = std::move(remedy);
  return v;
}

verdict marked(const std::string &program, std::string reason) {
  verdict v;
  v.kind = marking::marked;
  v.program = program;
  v.reason = std::move(reason);
  return v;
}

// The remedy stays empty, so format_verdict prints no "what to do" line unless with_command adds
// one.
verdict partly(enum cause c, const std::string &program, std::string reason, std::string part) {
  verdict v;
  v.kind = marking::partly_marked;
  v.cause = c;
  v.program = program;
  v.reason = std::move(reason);
  v.part = std::move(part);
  return v;
}

verdict depends(enum cause c, const std::string &program, std::string reason) {
  verdict v;
  v.kind = marking::depends;
  v.cause = c;
  v.program = program;
  v.reason = std::move(reason);
  return v;
}

// Text and flag are set together because the flag keeps format_verdict from ending the command
// with a full stop.
verdict with_command(verdict v, std::string command) {
  v.remedy = std::move(command);
  v.remedy_is_command = true;
  return v;
}

std::string joined(const std::vector<std::string> &items) {
  std::string out;
  // The separator depends on what has been gathered so far, not on the position: {"a", "b"} gives
  // "a, b", while an empty first item leaves no separator behind it.
  for (const std::string &i : items)
    out += (out.empty() ? "" : ", ") + i;
  return out;
}

std::string descriptors_named(std::string_view fds) {
  std::vector<int> numbers = descriptor_numbers(fds);
  // An empty list takes the plural too.
  return (numbers.size() == 1 ? "descriptor " : "descriptors ") + describe_fds(numbers);
}

std::string spaced(const std::vector<std::string> &items) {
  std::string out;
  for (const std::string &i : items)
    out += (out.empty() ? "" : " ") + i;
  return out;
}

bool known_before_running(enum cause c) {
  switch (c) {
    case cause::statically_linked:
    case cause::go:
    case cause::no_libc:
    case cause::foreign:
    case cause::secure_exec:
    case cause::asan:
    case cause::ignored:
    case cause::writes_around:
    case cause::environment_reset:
    case cause::not_supervised:
      return true;
    // A cause added to the enum lands here, and so counts as not known beforehand, until it is
    // listed above.
    default:
      return false;
  }
}

verdict cannot_preload(const std::string &command, const std::string &problem) {
  return not_marked(cause::no_library, command, "vantorel cannot preload anything: " + problem,
                    "set VANTOREL_LIBRARY to the library's absolute path, or reinstall vantorel");
}

// Reason, part and note must come without a final full stop, since it is added here.
std::string format_verdict(const std::string &subject, const verdict &v) {
  std::string out;
  switch (v.kind) {
    case marking::marked:
      out = subject + ": would be marked: " + v.reason + ".\n";
      break;
    case marking::partly_marked:
      out = subject + ": would be partly marked: " + v.reason + ".\n  not marked: " + v.part + ".\n";
      break;
    case marking::not_marked:
      out = subject + ": not marked: " + v.reason + ".\n";
      break;
    case marking::supervised:
      out = subject + ": would be marked, supervised: " + v.reason + ".\n";
      break;
    case marking::depends:
      out = subject + ": depends on what the script runs: " + v.reason + ".\n";
      break;
  }
  if (!v.remedy.empty())
    out += "  what to do: " + v.remedy + (v.remedy_is_command ? "\n" : ".\n");
  if (!v.note.empty())
    out += "  note: " + v.note + ".\n";
  return out;
}

int verdict_status(const verdict &v) {
  switch (v.kind) {
    case marking::marked:
    case marking::supervised:
      return 0;
    case marking::partly_marked:
      return 2;
    case marking::depends:
      return 3;
    // Leaves the switch for the 1 below, which a kind without a case would also get.
    case marking::not_marked:
      break;
  }
  return 1;
}

}  // namespace vantorel_cli
