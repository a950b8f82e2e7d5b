// --check on ELF programs: the architecture, a secure exec, Go, static
// linking and supervision, AddressSanitizer, the output functions used.
#include <algorithm>

#include <elf.h>

#include "check_rules.hpp"
#include "library_functions.hpp"
#include "paths.hpp"
#include "remedies.hpp"
#include "supervision.hpp"

namespace vantorel_cli {

namespace {

// The listed absolute paths in a comma-separated variable.
bool listed_in(const char *list, const std::string &path) {
  for (const std::string &item : split(list != nullptr ? list : "", ",", empty_pieces::drop))
    if (item == path || resolved_path(item).value_or("") == path)
      return true;
  return false;
}

// The dynamic linker of every x86-64 program of the GNU C library.
constexpr char glibc_interpreter[] = "/lib64/ld-linux-x86-64.so.2";

// Whether the program runs in a session that hands what the library cannot
// reach to a supervisor.
bool session_supervises(const check_context &ctx) {
  return ctx.where != asked_in::command && ctx.opts.supervise != supervise_when::never;
}

// A dynamically linked program whose dynamic linker is not the one the
// library is built for (musl's, the i386 one): in a session with a
// supervisor the library hands it to the supervisor, as it cannot tell
// from the file whether a build of its own would be loaded into it.
bool other_dynamic_linker(const elf_info &elf) {
  if (!elf.has_interpreter || !elf.little_endian)
    return false;
  if (!elf.elf64)
    return elf.machine == EM_386;
  return elf.machine == EM_X86_64 && elf.interpreter != glibc_interpreter;
}

// Whether supervision is what would reach the program: no dynamic linker,
// Go, or, in a session with a supervisor, another dynamic linker.
bool only_supervision_reaches(const elf_info &elf, const check_context &ctx) {
  return (!elf.has_interpreter || elf.go) ? ctx.opts.supervise != supervise_when::never
                                          : session_supervises(ctx) && other_dynamic_linker(elf);
}

// A program the dynamic linker does not load the library into, or loads the
// wrong build of: another architecture.
std::optional<verdict> refused_architecture(const std::string &program, const elf_info &elf,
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
  return std::nullopt;
}

// A secure exec, for which the dynamic linker ignores LD_PRELOAD and which
// is never supervised (no new privileges would drop its privilege).
std::optional<verdict> secure_exec(const std::string &program, const elf_info &elf, const struct stat &st,
                                   const check_context &ctx, const std::string &prefix) {
  bool setuid = (st.st_mode & S_ISUID) && st.st_uid != ctx.uid;
  bool setgid = (st.st_mode & S_ISGID) && (st.st_mode & S_IXGRP) && st.st_gid != ctx.gid;
  if (setuid || setgid)
    return not_marked(cause::secure_exec, program,
                      prefix + program + " is set-" + (setuid ? "user" : "group") +
                          "-ID, so the dynamic linker ignores LD_PRELOAD for it" +
                          (only_supervision_reaches(elf, ctx)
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
verdict judge_go(const judging &j, const std::string &program, const elf_info &elf, bool any_ours, reach r,
                 const std::string &prefix) {
  std::string go_own = "what its Go code writes (fmt, os.Stderr, log, panics) goes out with system calls of "
                       "Go's own, not through the C library";
  auto without = [&]() -> verdict {
    if (!elf.has_interpreter || !any_ours)
      return not_marked(cause::go, program, prefix + program + " is a Go program: " + go_own,
                        "nothing to set: a Go program has to colour its own output");
    if (auto settings = judge_settings(j, program)) {
      settings->reason = prefix + settings->reason;
      return *settings;
    }
    return partly(cause::go, program,
                  prefix + program + " is a Go program with C code (cgo), dynamically linked against the C "
                                     "library: what its C code writes through the C library is marked",
                  go_own);
  };
  verdict v = judge_supervised(j, program, prefix + program + " is a Go program: " + go_own, without(), r);
  if (v.kind == marking::supervised && j.ctx.where != asked_in::command && elf.has_interpreter)
    v.note = "the library in its C half (cgo) leaves the writes to " + descriptors_named(j.ctx.opts.fds) +
             " to the supervisor: each is marked once";
  return v;
}

// An AddressSanitizer program whose runtime would refuse the preload.
std::optional<verdict> refused_by_asan(const judging &j, const std::string &program, const elf_info &elf,
                                       const std::string &prefix) {
  bool asan = std::any_of(elf.imports.begin(), elf.imports.end(),
                          [](const std::string &s) { return s.starts_with("__asan_init"); }) ||
              std::any_of(elf.needed.begin(), elf.needed.end(),
                          [](const std::string &s) { return s.starts_with("libasan.so"); });
  if (!asan)
    return std::nullopt;
  const char *asan_options = j.ctx.getenv_("ASAN_OPTIONS");
  if (asan_options != nullptr &&
      std::string_view(asan_options).find("verify_asan_link_order=0") != std::string_view::npos)
    return std::nullopt;
  // Its parser takes the last of an option given twice.
  const std::string option = "\"$ASAN_OPTIONS:verify_asan_link_order=0\"";
  return with_command(not_marked(cause::asan, program,
                                 prefix + program + " is built with AddressSanitizer: its runtime aborts when "
                                                    "another library is preloaded ahead of it, as ASAN_OPTIONS "
                                                    "asks (verify_asan_link_order)",
                                 ""),
                      j.ctx.where == asked_in::command ? "env ASAN_OPTIONS=" + option + " " + rerun(j, "")
                                                       : rerun(j, "", {}, "env ASAN_OPTIONS=" + option));
}

// A dynamically linked C program the library reaches: how much of what it
// writes goes through the functions the library replaces.
verdict judge_output(const judging &j, const std::string &program, const elf_info &elf,
                     const std::vector<std::string> &args, bool any_ours, const std::string &prefix) {
  const check_context &ctx = j.ctx;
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

}  // namespace

verdict judge_supervised(const judging &j, const std::string &program, const std::string &why, verdict without,
                         reach r) {
  const check_context &ctx = j.ctx;
  const bool session = ctx.where != asked_in::command;
  auto unsupervised = [&](const std::string &because, const std::string &remedy) {
    without.reason += because;
    if (without.kind == marking::not_marked || without.kind == marking::partly_marked)
      without = with_command(without, remedy);
    return without;
  };
  // vantorel COMMAND supervises the program it starts; --supervise=always
  // supervises the whole tree.
  const std::string run_by_vantorel = r.handed_over ? rerun(j, "--supervise=always") : rerun(j, "", {}, "");
  if (session && ctx.opts.supervise == supervise_when::never)
    return unsupervised("; nothing supervises a program started in a session without a supervisor, where only the "
                        "library marks, and this one names none (" + std::string(vantorel::supervisor_variable) +
                        "); in a session started with vantorel bash (or another shell) or with the eval line of "
                        "vantorel --shell it would be supervised",
                        run_by_vantorel);
  if (session && r.by_the_kernel)
    return unsupervised("; in a session the library hands to the supervisor the programs it starts, and this one "
                        "is started by the kernel as the interpreter of a script: the exec the library sees is the "
                        "script's",
                        run_by_vantorel);
  if (session && !r.handed_over && !ctx.shell_has_library())
    return unsupervised("; this shell has no library in it (it started before the session's line set LD_PRELOAD; "
                        "bash and zsh start again with it when the line runs from a start-up file, fish and sh do "
                        "not, nor a line evaluated at a prompt), so a program it starts itself reaches no "
                        "supervisor; one that a program with the library starts (make, python3) is supervised, "
                        "and under vantorel SHELL everything is",
                        run_by_vantorel);
  if (!session && ctx.opts.supervise == supervise_when::never)
    return unsupervised(", and --supervise=never keeps vantorel from watching its writes",
                        rerun(j, r.handed_over ? "--supervise=always" : "--supervise=auto", "--supervise"));
  if (std::string unavailable = ctx.supervision_unavailable(); !unavailable.empty()) {
    without.reason += "; this system does not let vantorel watch its writes: " + unavailable;
    if (without.kind == marking::not_marked)
      without.remedy = "run it where seccomp user notifications work (Linux 5.19 or later, no security "
                       "module refusing them); or " + without.remedy;
    return without;
  }
  // The waiting vantorel supervises its whole tree: the library in it hands
  // over what it cannot reach. With --exec none waits above it.
  if (!session && r.handed_over && ctx.opts.replace && ctx.opts.supervise != supervise_when::always) {
    without.cause = cause::not_supervised;
    return unsupervised("; with --exec no vantorel stays above it to supervise what it hands over to",
                        rerun(j, "", "--exec"));
  }
  if (auto settings = judge_settings(j, program)) {
    settings->reason = why + "; " + settings->reason;
    return *settings;
  }
  const std::string fds = descriptors_named(ctx.opts.fds);
  verdict v = marked(program,
                     why + (session ? "; the library, which starts it, hands it to this session's supervisor instead: a "
                                      "seccomp filter put in just before it starts hands its writes to " + fds +
                                      " to the supervisor, which writes each with the markers around it. It costs "
                                      "a round trip to the supervisor per marked write; set-user-ID programs it "
                                      "starts run without their privilege (no new privileges); a program wanting a "
                                      "seccomp listener of its own gets EBUSY; a process in it that the supervisor "
                                      "may not read (one that makes itself non-dumpable; in a session started with "
                                      "the eval line, under Yama's ptrace_scope 1, a process it forks) writes "
                                      "unmarked, and the supervisor says so once; should "
                                      "the supervisor be killed, marked writes fail with ENOSYS"
                                    : (r.handed_over ? std::string("; the library in the program that starts it hands it to "
                                                                   "vantorel, which waits above it and ")
                                                     : std::string("; so vantorel runs it supervised: vantorel, its "
                                                                   "parent, ")) +
                                          "receives its writes to " + fds +
                                      " (a seccomp filter hands them over) and writes each with the markers around "
                                      "it. It costs a round trip to vantorel per marked write; set-user-ID programs "
                                      "started in it run without their privilege (sudo refuses); a program wanting "
                                      "a seccomp listener of its own gets EBUSY; a process in it that vantorel may "
                                      "not read (one that makes itself non-dumpable) writes unmarked, and vantorel "
                                      "says so once; should vantorel be killed, marked writes fail with ENOSYS"));
  v.kind = marking::supervised;
  v.handed_over = r.handed_over;
  v.cause = without.cause;
  return v;
}

namespace {

// The verdict on an ELF program as the library and vantorel COMMAND meet it.
verdict judge_elf_program(const judging &j, const std::string &program, const elf_info &elf, const struct stat &st,
                          const std::vector<std::string> &args, reach r, const std::string &prefix) {
  const check_context &ctx = j.ctx;
  if (!elf.elf64 && elf.machine == EM_386 && elf.little_endian && !elf.has_interpreter) {
    if (auto v = secure_exec(program, elf, st, ctx, prefix))
      return *v;
    std::string why = prefix + program + " is a statically linked i386 program" + (elf.go ? " (Go)" : "") +
                      ": nothing can be preloaded into it";
    return judge_supervised(j, program, why,
                            not_marked(elf.go ? cause::go : cause::statically_linked, program, why,
                                       "use a dynamically linked 64-bit build of the program"),
                            r);
  }
  if (auto v = refused_architecture(program, elf, ctx, prefix))
    return *v;
  if (auto v = secure_exec(program, elf, st, ctx, prefix))
    return *v;
  const auto &ours = marked_output_functions();
  bool any_ours = std::any_of(ours.begin(), ours.end(), [&](const std::string &f) { return elf.imports.contains(f); });
  if (elf.go)
    return judge_go(j, program, elf, any_ours, r, prefix);
  if (!elf.has_interpreter) {
    std::string why = prefix + program + " is statically linked: no dynamic linker runs, so nothing can be "
                                         "preloaded into it";
    return judge_supervised(j, program, why,
                            not_marked(cause::statically_linked, program, why,
                                       "use a dynamically linked build of the program"),
                            r);
  }
  if (std::find(elf.needed.begin(), elf.needed.end(), "libc.so.6") == elf.needed.end())
    return not_marked(cause::no_libc, program,
                      prefix + program + " is not linked against libc.so.6 (" +
                          (elf.needed.empty() ? std::string("it links no library") : "it links " + joined(elf.needed)) +
                          "), so its output does not go through the functions the library replaces",
                      "use a build linked against the GNU C library");
  if (auto v = refused_by_asan(j, program, elf, prefix))
    return *v;
  if (ctx.where == asked_in::command && ctx.opts.supervise == supervise_when::always &&
      ctx.supervision_unavailable().empty())
    return judge_supervised(j, program,
                            prefix + program + " is dynamically linked against the C library and "
                                               "--supervise=always is given",
                            verdict{}, r);
  if (auto settings = judge_settings(j, program)) {
    settings->reason = prefix + settings->reason;
    return *settings;
  }
  return judge_output(j, program, elf, args, any_ours, prefix);
}

}  // namespace

verdict judge_elf(const judging &j, const std::string &program, const elf_info &elf, const struct stat &st,
                  const std::vector<std::string> &args, reach r, const std::string &prefix) {
  verdict v = judge_elf_program(j, program, elf, st, args, r, prefix);
  // A session with a supervisor hands it a program with another dynamic
  // linker too; a secure exec never.
  if (!session_supervises(j.ctx) || !other_dynamic_linker(elf) || v.kind == marking::supervised ||
      secure_exec(program, elf, st, j.ctx, prefix))
    return v;
  const bool i386 = !elf.elf64;
  const std::string why =
      prefix + program + (i386 ? " is a dynamically linked i386 program (its dynamic linker is " + elf.interpreter + ")"
                               : " is dynamically linked with " + elf.interpreter +
                                     " as its dynamic linker, not the GNU C library's for x86-64 (" +
                                     glibc_interpreter + ")");
  verdict supervised = judge_supervised(j, program, why, v, r);
  // The i386 build, where the preload names it, is loaded into it all the same.
  if (supervised.kind == marking::supervised && i386 && j.ctx.i386_build)
    supervised.note = "the i386 library in it leaves the writes to " + descriptors_named(j.ctx.opts.fds) +
                      " to the supervisor: each is marked once";
  return supervised;
}

}  // namespace vantorel_cli
