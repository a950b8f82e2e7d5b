#include "check.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <elf.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "elf_reader.hpp"
#include "environment.hpp"
#include "library_functions.hpp"
#include "paths.hpp"
#include "seccomp_filter.hpp"

namespace vantorel_cli {

namespace {

std::vector<std::string> words_of(std::string_view text) { return split(text, " \t", empty_pieces::drop); }

// The listed absolute paths in a comma-separated variable.
bool listed_in(const char *list, const std::string &path) {
  for (const std::string &item : split(list != nullptr ? list : "", ",", empty_pieces::drop))
    if (item == path || resolved_path(item).value_or("") == path)
      return true;
  return false;
}

// The settings and the descriptors: what holds for any program.
std::optional<verdict> judge_settings(const std::string &program, const check_context &ctx) {
  auto list = effective_ignore_list(ctx.opts, ctx.getenv_);
  if (!list)
    return not_marked(cause::ignored, program, list.error, "fix the --ignore option");
  if (std::find(list.value->begin(), list.value->end(), program) != list.value->end())
    return not_marked(cause::ignored, program,
                      program + " is on the ignore list (" + vantorel::ignored_binaries_variable + " or --ignore)",
                      "take it off the list: drop the --ignore option, or remove it from " +
                          std::string(vantorel::ignored_binaries_variable));
  // The library itself marks nothing under NO_COLOR or TERM=dumb unless
  // VANTOREL_FORCE_WRITE is set, which only --color=always sets.
  std::string off = marking_off_reason(ctx.opts, ctx.getenv_);
  if (ctx.opts.color == color_when::never)
    return not_marked(cause::switched_off, program, "marking is switched off: " + off, "drop --color=never");
  if (!off.empty())
    return not_marked(cause::switched_off, program,
                      "marking is switched off: " + off +
                          ", and then the library marks nothing unless " + vantorel::force_write_variable + " is set",
                      "give --color=always (it sets " + std::string(vantorel::force_write_variable) +
                          ") to mark anyway");
  if (ctx.opts.color != color_when::always) {
    bool any_terminal = false;
    for (int fd : descriptor_numbers(ctx.opts.fds))
      any_terminal = any_terminal || ctx.is_terminal(fd);
    if (!any_terminal) {
      bool one = descriptor_numbers(ctx.opts.fds).size() == 1;
      return not_marked(cause::not_a_terminal, program,
                        descriptors_named(ctx.opts.fds) + (one ? " is" : " are") +
                            " not a terminal now (a pipe or a file), and only terminals are marked by default",
                        "give --color=always to mark pipes and files too");
    }
  }
  return std::nullopt;
}

// Programs that run the command they are given with a cleaned environment.
bool resets_environment(std::string_view name) {
  return name == "sudo" || name == "doas" || name == "su" || name == "pkexec" || name == "run0";
}

// Commands most shells run as builtins, whatever PATH holds.
bool is_shell_builtin(std::string_view name) {
  for (std::string_view b : {"echo", "printf", "test", "[", "true", "false", "pwd", "kill", "read", "cd",
                             "type", "command", "getopts", "ulimit", "umask", "wait"})
    if (name == b)
      return true;
  return false;
}

verdict judge(const std::string &command, const std::vector<std::string> &args, const check_context &ctx,
              int depth, const std::string &prefix);

// The program a script hands over to with `exec PROGRAM ...` on a line of
// its own, when PROGRAM is written out (not computed at run time).
std::optional<std::string> exec_target(const std::string &text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    std::vector<std::string> words = words_of(line);
    if (words.size() < 2 || words[0] != "exec")
      continue;
    std::string target = words[1];
    if (target.size() >= 2 && (target.front() == '"' || target.front() == '\'') && target.back() == target.front())
      target = target.substr(1, target.size() - 2);
    if (target.empty() || target.front() == '-' || target.find_first_of("$`\"'*?<>|&;(){}") != std::string::npos)
      continue;
    return target;
  }
  return std::nullopt;
}

// A file starting with "#!": judged by its interpreter (`env NAME`
// resolved), and by what it execs in the end when the script says so.
verdict judge_script(const std::string &script, const std::string &text, const check_context &ctx,
                     int depth, const std::string &outer) {
  std::string line = text.substr(2, text.find('\n') == std::string::npos ? std::string::npos : text.find('\n') - 2);
  std::vector<std::string> words = words_of(line.substr(0, 256));
  std::string prefix = outer + "the script " + script;
  if (words.empty())
    return not_marked(cause::no_interpreter, script, prefix + " names no interpreter on its #! line",
                      "put the interpreter's path after #!");
  std::string interpreter = words[0];
  std::string how = prefix + " is run by " + interpreter;
  if (base_name(interpreter) == "env") {
    // env [-S] [-i] [NAME=VALUE]... PROGRAM
    std::string program;
    for (std::size_t k = 1; k < words.size(); ++k) {
      const std::string &w = words[k];
      if (w.starts_with("-") || w.find('=') != std::string::npos)
        continue;
      program = w;
      break;
    }
    if (program.empty())
      return not_marked(cause::no_interpreter, script, how + " without a program to run",
                        "name the interpreter after env");
    const char *path = ctx.getenv_("PATH");
    auto found = find_program(program, path != nullptr ? path : "");
    if (!found)
      return not_marked(cause::no_interpreter, script,
                        how + ", which looks for " + program + " along PATH: not found",
                        "install " + program + " or fix the #! line");
    how = prefix + " is run by " + program + " (" + *found + ", through env)";
    interpreter = *found;
  }
  if (depth >= 4)
    return not_marked(cause::no_interpreter, script, how + ": too many nested interpreters",
                      "run the interpreter directly");
  // The interpreter runs a script: not interactive, whatever it is.
  verdict own = judge(interpreter, {script}, ctx, depth + 1, how + "; ");
  auto target = exec_target(text);
  if (!target)
    return own;
  verdict then = judge(*target, {}, ctx, depth + 1, "");
  std::string hands = "it then runs " + *target + " with exec";
  if (own.kind == marking::marked) {
    if (then.kind == marking::marked)
      return marked(own.program, own.reason + "; " + hands + ": " + then.reason);
    if (then.kind == marking::partly_marked)
      return partly(then.cause, own.program, own.reason + "; " + hands + ": " + then.reason,
                    "of what " + *target + " writes, " + then.part);
    return partly(then.cause, own.program, own.reason + "; " + hands,
                  "what " + *target + " writes: " + then.reason);
  }
  if (then.kind != marking::not_marked)
    return partly(own.cause, own.program, hands + ": " + then.reason,
                  "what the script writes before: " + own.reason);
  return own;
}

// A program the library cannot reach, for the reason `why`: marked by the
// supervisor when it may run; else `without`, with why not.
verdict judge_supervised(const std::string &program, const std::string &why, verdict without,
                         const check_context &ctx) {
  if (ctx.opts.supervise == supervise_when::never) {
    without.reason += ", and --supervise=never keeps vantorel from watching its writes";
    if (without.kind == marking::not_marked)
      without.remedy = "drop --supervise=never; or " + without.remedy;
    return without;
  }
  if (!kernel_supports_supervision(ctx.kernel_release)) {
    without.reason += "; watching its writes from outside needs Linux 5.19 or later, and this kernel is " +
                      (ctx.kernel_release.empty() ? std::string("unknown") : ctx.kernel_release);
    if (without.kind == marking::not_marked)
      without.remedy = "run it on Linux 5.19 or later; or " + without.remedy;
    return without;
  }
  if (auto settings = judge_settings(program, ctx)) {
    settings->reason = why + "; " + settings->reason;
    return *settings;
  }
  verdict v = marked(program,
                     why + "; so vantorel runs it supervised: a separate process receives its writes to " +
                         descriptors_named(ctx.opts.fds) +
                         " (a seccomp filter hands them over) and writes each with the markers around it. It "
                         "costs a round trip to that process per marked write; set-user-ID programs started in "
                         "it run without their privilege (sudo refuses); a program wanting a seccomp listener "
                         "of its own gets EBUSY; should that process be killed, marked writes fail with ENOSYS");
  v.kind = marking::supervised;
  v.cause = without.cause;
  return v;
}

// A program the dynamic linker does not preload the library into, or loads
// the wrong build of: another architecture, a secure exec.
std::optional<verdict> refused(const std::string &program, const elf_info &elf, const struct stat &st,
                               const check_context &ctx, const std::string &prefix) {
  // An i386 program loads the i386 build when the preload names the library
  // through $LIB; it is then judged as any other.
  const bool own_build = elf.elf64 ? elf.machine == EM_X86_64 : elf.machine == EM_386 && ctx.i386_build;
  if (!elf.elf64 && !own_build)
    return not_marked(cause::foreign, program,
                      prefix + program + " is a 32-bit program (" + machine_name(elf.machine) +
                          "); the library is built for 64-bit x86-64 programs only",
                      "use a 64-bit x86-64 build of the program");
  if (!own_build || !elf.little_endian)
    return not_marked(cause::foreign, program,
                      prefix + program + " is built for another architecture (" + machine_name(elf.machine) +
                          "), not x86-64",
                      "use an x86-64 build of the program");
  bool setuid = (st.st_mode & S_ISUID) && st.st_uid != ctx.uid;
  bool setgid = (st.st_mode & S_ISGID) && (st.st_mode & S_IXGRP) && st.st_gid != ctx.gid;
  if (setuid || setgid)
    return not_marked(cause::secure_exec, program,
                      prefix + program + " is set-" + (setuid ? "user" : "group") +
                          "-ID, so the dynamic linker ignores LD_PRELOAD for it" +
                          ((!elf.has_interpreter || elf.go) && ctx.opts.supervise != supervise_when::never
                               ? ", and it is never supervised: that would run it without its privilege"
                               : ""),
                      "run a copy without the set-" + std::string(setuid ? "user" : "group") +
                          "-ID bit, or run it as its owner");
  // Capabilities make the exec secure for everyone but root.
  if (ctx.uid != 0 && ctx.has_file_capabilities(program))
    return not_marked(cause::secure_exec, program,
                      prefix + program + " has file capabilities, so the dynamic linker ignores LD_PRELOAD for it",
                      "run a copy without capabilities (cp drops them), or run it as root");
  return std::nullopt;
}

// A Go program: supervised; else what its C code (cgo) writes, if any.
verdict judge_go(const std::string &program, const elf_info &elf, bool any_ours, const check_context &ctx,
                 const std::string &prefix) {
  std::string go_own = "what its Go code writes (fmt, os.Stderr, log, panics) goes out with system calls of "
                       "Go's own, not through the C library";
  auto without = [&]() -> verdict {
    if (!elf.has_interpreter || !any_ours)
      return not_marked(cause::go, program, prefix + program + " is a Go program: " + go_own,
                        "nothing to set: a Go program has to colour its own output");
    if (auto settings = judge_settings(program, ctx)) {
      settings->reason = prefix + settings->reason;
      return *settings;
    }
    return partly(cause::go, program,
                  prefix + program + " is a Go program with C code (cgo), dynamically linked against the C "
                                     "library: what its C code writes through the C library is marked",
                  go_own);
  };
  return judge_supervised(program, prefix + program + " is a Go program: " + go_own, without(), ctx);
}

// An AddressSanitizer program whose runtime would refuse the preload.
std::optional<verdict> refused_by_asan(const std::string &program, const elf_info &elf, const check_context &ctx,
                                       const std::string &prefix) {
  bool asan = std::any_of(elf.imports.begin(), elf.imports.end(),
                          [](const std::string &s) { return s.starts_with("__asan_init"); }) ||
              std::any_of(elf.needed.begin(), elf.needed.end(),
                          [](const std::string &s) { return s.starts_with("libasan.so"); });
  if (!asan)
    return std::nullopt;
  const char *asan_options = ctx.getenv_("ASAN_OPTIONS");
  if (asan_options != nullptr &&
      std::string_view(asan_options).find("verify_asan_link_order=0") != std::string_view::npos)
    return std::nullopt;
  return not_marked(cause::asan, program,
                    prefix + program + " is built with AddressSanitizer: its runtime aborts when another "
                                       "library is preloaded ahead of it",
                    "run it with ASAN_OPTIONS=verify_asan_link_order=0 in the environment, e.g. "
                    "ASAN_OPTIONS=verify_asan_link_order=0 vantorel " + program);
}

// A dynamically linked C program the library reaches: how much of what it
// writes goes through the functions the library replaces.
verdict judge_output(const std::string &program, const elf_info &elf, const std::vector<std::string> &args,
                     bool any_ours, const check_context &ctx, const std::string &prefix) {
  // Output functions the library leaves alone. The system-call and
  // socket-style ones (writev, pwrite, send, syscall) serve files and
  // sockets in most programs that also use stdio, so in those only the
  // formatted and wide-character ones count as a part left unmarked.
  std::vector<std::string> theirs, theirs_for_output;
  for (const std::string &f : unmarked_output_functions())
    if (elf.imports.contains(f)) {
      theirs.push_back(f);
      if (f.find("printf") != std::string::npos || f.find("put") != std::string::npos)
        theirs_for_output.push_back(f);
    }
  if (!any_ours && !theirs.empty())
    return not_marked(cause::writes_around, program,
                      prefix + program + " writes only with " + joined(theirs) +
                          ", which the library does not replace, and calls none of the functions it does "
                          "(write, fwrite, printf, ...)",
                      "nothing to set: only output through write and stdio is marked");
  std::string to = "output to " + descriptors_named(ctx.opts.fds);
  const char *shells = ctx.getenv_(vantorel::shells_variable);
  bool script_or_command = std::any_of(args.begin(), args.end(),
                                       [](const std::string &a) { return a == "-c" || !a.starts_with("-"); });
  if (!script_or_command && listed_in(shells, program))
    return partly(cause::interactive_shell, program,
                  prefix + program + " is a shell in " + vantorel::shells_variable + ": the programs it runs are marked",
                  "the shell's own output while interactive (its prompt, the text typed, its builtins such as "
                  "echo ... >&2); a script or -c command it runs is marked");
  if (!theirs_for_output.empty())
    return partly(cause::writes_around, program,
                  prefix + program + " is dynamically linked against the C library; " + to +
                      " through write and stdio is marked",
                  "what it writes with " + joined(theirs_for_output) + ", which the library does not replace");
  return marked(program, prefix + program + " is dynamically linked against the C library; " + to + " will be marked");
}

verdict judge_elf(const std::string &program, const elf_info &elf, const struct stat &st,
                  const std::vector<std::string> &args, const check_context &ctx, const std::string &prefix) {
  if (!elf.elf64 && elf.machine == EM_386 && elf.little_endian && !elf.has_interpreter) {
    std::string why = prefix + program + " is a statically linked i386 program" + (elf.go ? " (Go)" : "") +
                      ": nothing can be preloaded into it";
    return judge_supervised(program, why,
                            not_marked(elf.go ? cause::go : cause::statically_linked, program, why,
                                       "use a dynamically linked 64-bit build of the program"),
                            ctx);
  }
  if (auto v = refused(program, elf, st, ctx, prefix))
    return *v;
  const auto &ours = marked_output_functions();
  bool any_ours = std::any_of(ours.begin(), ours.end(), [&](const std::string &f) { return elf.imports.contains(f); });
  if (elf.go)
    return judge_go(program, elf, any_ours, ctx, prefix);
  if (!elf.has_interpreter) {
    std::string why = prefix + program + " is statically linked: no dynamic linker runs, so nothing can be "
                                         "preloaded into it";
    return judge_supervised(program, why,
                            not_marked(cause::statically_linked, program, why,
                                       "use a dynamically linked build of the program"),
                            ctx);
  }
  if (std::find(elf.needed.begin(), elf.needed.end(), "libc.so.6") == elf.needed.end())
    return not_marked(cause::no_libc, program,
                      prefix + program + " is not linked against libc.so.6 (" +
                          (elf.needed.empty() ? std::string("it links no library") : "it links " + joined(elf.needed)) +
                          "), so its output does not go through the functions the library replaces",
                      "use a build linked against the GNU C library");
  if (auto v = refused_by_asan(program, elf, ctx, prefix))
    return *v;
  if (ctx.opts.supervise == supervise_when::always && kernel_supports_supervision(ctx.kernel_release))
    return judge_supervised(program,
                            prefix + program + " is dynamically linked against the C library and "
                                               "--supervise=always is given",
                            verdict{}, ctx);
  if (auto settings = judge_settings(program, ctx)) {
    settings->reason = prefix + settings->reason;
    return *settings;
  }
  return judge_output(program, elf, args, any_ours, ctx, prefix);
}

verdict judge(const std::string &command, const std::vector<std::string> &args, const check_context &ctx,
              int depth, const std::string &prefix) {
  const char *path_env = ctx.getenv_("PATH");
  auto found = find_program(command, path_env != nullptr ? path_env : "");
  if (!found) {
    bool bare = command.find('/') == std::string::npos;
    return not_marked(cause::not_found, command,
                      prefix + command + (bare ? " is not found along PATH" : " does not exist"),
                      bare ? "check the name, or give the program's path" : "check the path");
  }
  std::string program = resolved_path(*found).value_or(*found);
  if (resets_environment(base_name(program)) || resets_environment(base_name(command)))
    return not_marked(cause::environment_reset, program,
                      prefix + program + " runs the command it is given with a cleaned environment "
                                         "(sudo's env_reset), without LD_PRELOAD",
                      "run vantorel under it instead: " + std::string(base_name(command)) + " vantorel " +
                          (args.empty() ? std::string("COMMAND") : spaced(args)));
  open_file f(program);
  struct stat st {};
  if (f.error != 0 || ::fstat(f.file.fd, &st) != 0)
    return not_marked(cause::not_found, program,
                      prefix + program + " cannot be read: " + std::strerror(f.error != 0 ? f.error : errno),
                      "run --check as a user who may read it");
  if (!S_ISREG(st.st_mode))
    return not_marked(cause::not_found, program, prefix + program + " is not a regular file", "name a program");
  if (::access(program.c_str(), X_OK) != 0)
    return not_marked(cause::not_found, program, prefix + program + " is not executable", "chmod +x " + program);

  std::string head = f.file.bytes(0, 2);
  if (head == "#!")
    return judge_script(program, f.file.bytes(0, 1 << 16), ctx, depth, prefix);
  std::string error;
  auto elf = read_elf_file(f.file, error);
  if (!elf) {
    // execvp hands a file the kernel cannot run to /bin/sh.
    if (depth >= 4)
      return not_marked(cause::not_found, program, prefix + program + " is not a program", "give a program");
    return judge("/bin/sh", {program}, ctx, depth + 1,
                 prefix + program + " is no ELF program and has no #! line, so /bin/sh runs it; ");
  }
  return judge_elf(program, *elf, st, args, ctx, prefix);
}

}  // namespace

verdict check_command(const std::string &command, const check_context &ctx, const std::vector<std::string> &args) {
  verdict v = judge(command, args, ctx, 0, "");
  if (command.find('/') == std::string::npos && is_shell_builtin(command))
    v.note = "typed in a shell, " + command + " is the shell's own builtin, not " + v.program +
             ": what it writes is the shell's output, marked in a script and not at the prompt of an "
             "interactive shell in " + vantorel::shells_variable;
  return v;
}

std::string library_file_problem(const std::string &path) {
  std::string error;
  auto elf = read_elf(path, error);
  std::string why;
  if (!elf)
    why = error;
  else if (!elf->elf64 || elf->machine != EM_X86_64 || !elf->little_endian)
    why = "it is built for " + std::string(elf->elf64 ? "" : "32-bit ") + machine_name(elf->machine);
  else if (elf->type == ET_DYN && elf->pie)
    why = "it is a program (position-independent), not a shared library";
  else if (elf->type != ET_DYN)
    why = elf->type == ET_EXEC ? "it is an executable, not a shared library" : "it is no shared library";
  if (why.empty())
    return {};
  return "VANTOREL_LIBRARY=" + path + " is not a shared library for x86-64 that LD_PRELOAD can load: " + why;
}

check_context process_check_context_unread(const options &o) {
  check_context ctx;
  ctx.opts = o;
  ctx.getenv_ = [](const char *name) -> const char * { return std::getenv(name); };
  ctx.is_terminal = [](int fd) { return ::isatty(fd) == 1; };
  ctx.has_file_capabilities = [](const std::string &path) {
    return ::getxattr(path.c_str(), "security.capability", nullptr, 0) > 0;
  };
  ctx.identity_read = false;
  return ctx;
}

void read_identity(check_context &ctx) {
  if (ctx.identity_read)
    return;
  ctx.uid = ::getuid();
  ctx.gid = ::getgid();
  struct utsname u {};
  if (::uname(&u) == 0)
    ctx.kernel_release = u.release;
  ctx.identity_read = true;
}

check_context process_check_context(const options &o) {
  check_context ctx = process_check_context_unread(o);
  read_identity(ctx);
  return ctx;
}

}  // namespace vantorel_cli
