/*
 * Works out whether what a command writes would be marked, and if not, gives the reason together
 * with a command line that would change it. asked_context first settles whether the question is
 * about a vantorel run or about the current shell session, and builds the options and environment
 * to judge in. check_command then passes the command to judge, which finds the program file and
 * hands it on as a script or an ELF program; a file that is neither goes round again as an
 * argument of /bin/sh. judge_settings covers the reasons that lie in the settings instead of the
 * file. The environment is read through the context's getenv_, so a planned environment can be
 * judged as easily as the real one.
 */
#include "check.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <elf.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "check_rules.hpp"
#include "elf_reader.hpp"
#include "paths.hpp"
#include "remedies.hpp"
#include "supervision.hpp"

namespace vantorel_cli {

namespace {

// The listed absolute paths in a comma-separated variable.
std::vector<std::string> list_of(const char *list) {
  // An unset variable gives an empty list, the same as an empty one, and "/a,,/b" gives two
  // entries.
  return split(list != nullptr ? list : "", std::string_view(&vantorel::paths_separator, 1), empty_pieces::drop);
}

// Commands most shells run as builtins, whatever PATH holds.
bool is_shell_builtin(std::string_view name) {
  // Only the bare name is compared, so a caller must first rule out a command with a slash, which
  // a shell does not take for a builtin.
  for (std::string_view b : {"echo", "printf", "test", "[", "true", "false", "pwd", "kill", "read", "cd",
                             "type", "command", "getopts", "ulimit", "umask", "wait"})
    if (name == b)
      return true;
  return false;
}

// A descriptor list as the library reads it: each item ends with a comma
// and is read as atoi reads it; empty and negative items mark nothing, and
// text after the last comma is never read.
std::string as_library_reads(std::string_view list) {
  // "2,x,,-1,7" comes out as "2,0,": x reads as 0, the empty item and -1 are dropped, and 7 has no
  // comma after it.
  std::string out;
  for (std::size_t comma; (comma = list.find(vantorel::fds_terminator)) != std::string_view::npos;) {
    std::string item(list.substr(0, comma));
    list.remove_prefix(comma + 1);
    // The empty item needs its own test, since strtol would read it as 0 and so name descriptor 0.
    long fd = item.empty() ? -1 : std::strtol(item.c_str(), nullptr, 10);
    // strtol stops at LONG_MAX on overflow, which on x86-64 is above INT_MAX, so a huge number is
    // dropped and not wrapped to some other descriptor.
    if (fd >= 0 && fd <= INT_MAX)
      out += std::to_string(fd) + vantorel::fds_terminator;
  }
  return out;
}

// `env VANTOREL_IGNORED_BINARIES=...` with the inherited list less
// `program`, or `env -u ...` when nothing is left.
std::string env_without(const check_context &ctx, const std::string &program) {
  // With "/a,/b" inherited and /a as the program, rest becomes "/b"; the separator goes in front
  // of every entry but the first one kept.
  std::string rest;
  for (const std::string &entry : list_of(ctx.getenv_(vantorel::ignored_binaries_variable)))
    if (entry != program)
      rest += (rest.empty() ? "" : std::string(1, vantorel::paths_separator)) + entry;
  const std::string name = vantorel::ignored_binaries_variable;
  // The assignment is quoted as a whole, so that a path with spaces stays one word for env.
  return rest.empty() ? "env -u " + name : "env " + shell_word(name + "=" + rest);
}

// Why a program on the ignore list is not marked, and what to do; for a
// compiler driver, whose diagnostics a program of its own writes, what is
// marked still.
verdict ignored(const judging &j, const std::string &program) {
  const check_context &ctx = j.ctx;
  // Both outcomes below share this opening: the partly marked one for a driver with a diagnostics
  // helper, and the unmarked one for other programs.
  const std::string listed =
      program + " is on the ignore list (" + std::string(vantorel::ignored_binaries_variable) + " or --ignore)";
  if (std::string helper = diagnostics_program(program); !helper.empty()) {
    verdict v = partly(cause::ignored, program,
                       listed + ": what " + j.command + " itself writes is not marked, but its diagnostics are "
                                "written by " + helper + ", a program of its own that it starts, which is not "
                                "on the list and is marked",
                       "what " + j.command + " writes itself (the messages of the driver, such as a file not "
                                             "found); what the assembler and the linker write is marked too");
    // The path the driver itself uses, which vantorel resolves.
    return with_command(v, rerun(j, "-i \"$(" + shell_word(j.command) + " -print-prog-name=" + helper + ")\""));
  }
  verdict v = not_marked(cause::ignored, program, listed, "");
  v.note = "the ignore list leaves alone " + program + " only: what the programs it starts write is marked";
  // Where it was put on the list decides how to take it off.
  bool inherited = false;
  // This looks at the environment alone; whether the options name the program too is asked
  // separately further down.
  for (const std::string &entry : list_of(ctx.getenv_(vantorel::ignored_binaries_variable)))
    inherited = inherited || entry == program;
  if (ctx.where != asked_in::command)
    return with_command(v, rerun(j, "", {}, env_without(ctx, program)));
  // Put there by this command line (the environment judged holds its
  // entries too), else by the environment, else by the file.
  bool given = false;
  // A list that cannot be resolved counts as naming nothing here, which leaves the program to the
  // environment or to the file.
  for (const std::string &entry : resolved_ignore_entries(ctx.opts, ctx.getenv_).value.value_or(std::vector<std::string>{}))
    given = given || entry == program;
  auto from = ctx.opts.origin.find("ignore");
  // The origin text tells a command-line entry from one in the file. Only the former can be cured
  // by leaving --ignore out of the repeated command.
  if (given && from != ctx.opts.origin.end() && from->second.find("command line") != std::string::npos)
    return with_command(v, rerun(j, "", "--ignore"));
  // The environment is blamed only when the options do not name the program as well, since
  // changing the variable alone would then leave the other entry in force.
  if (inherited && !given)
    return with_command(v, env_without(ctx, program) + " " + rerun(j, ""));
  v.remedy = "take the --ignore line for " + program + " out of the configuration file" +
             (from != ctx.opts.origin.end() ? " (" + from->second + ")" : "");
  return v;
}

}  // namespace

// Relies on own_path and own_on_path, which read_identity fills in; a context from
// process_check_context_unread needs that call first.
std::string vantorel_of(const judging &j, bool privileged) {
  return vantorel_word(j.ctx.own_path, j.ctx.own_on_path, privileged);
}

// Builds the command line to suggest. For a vantorel run with options "--color=auto", drop
// "--color" and extra "--color=always", the command make gives "vantorel --color=always make". In
// a session with a session_env the result is that prefix and the plain command, without vantorel.
std::string rerun(const judging &j, const std::string &extra, std::string_view drop, const std::string &session_env) {
  std::vector<std::string> command = {j.command};
  command.insert(command.end(), j.args.begin(), j.args.end());
  if (j.ctx.where != asked_in::command && !session_env.empty())
    return session_env + " " + command_line(command);
  // The old setting has to go before extra brings the new one, or the suggested line would carry
  // both.
  std::vector<std::string> options =
      drop.empty() || j.ctx.where != asked_in::command ? j.ctx.opts.option_words
                                                       : option_words_without(j.ctx.opts.option_words, drop);
  if (j.ctx.where != asked_in::command)
    options.clear();
  std::string line = shell_word(vantorel_of(j));
  if (!options.empty())
    line += " " + command_line(options);
  // Extra is added unquoted because it may hold shell syntax, such as the command substitution
  // that ignored passes; callers quote the parts that need it.
  if (!extra.empty())
    line += " " + extra;
  return line + " " + command_line(command);
}

// Returns the first setting that stops marking, or nothing when the settings allow it. The order
// is the ignore list, then switched off, then no terminal, so a later reason is reported only once
// the earlier ones are ruled out.
std::optional<verdict> judge_settings(const judging &j, const std::string &program) {
  const check_context &ctx = j.ctx;
  auto list = effective_ignore_list(ctx.opts, ctx.getenv_);
  if (!list)
    return not_marked(cause::ignored, program, list.error, "fix the --ignore option");
  if (std::find(list.value->begin(), list.value->end(), program) != list.value->end())
    return ignored(j, program);
  // The library itself marks nothing under NO_COLOR or TERM=dumb unless
  // VANTOREL_FORCE_WRITE is set, which only --color=always sets.
  const std::string force_env = "env " + std::string(vantorel::force_write_variable) + "=1";
  std::string off = marking_off_reason(ctx.opts, ctx.getenv_);
  // An explicit "never" is handled before the other reasons because --color=auto is enough to undo
  // it, while NO_COLOR or TERM=dumb need --color=always.
  if (ctx.opts.color == color_when::never)
    return with_command(not_marked(cause::switched_off, program, "marking is switched off: " + off, ""),
                        rerun(j, "--color=auto", "--color"));
  if (!off.empty())
    return with_command(
        not_marked(cause::switched_off, program,
                   "marking is switched off: " + off + ", and then the library marks nothing unless " +
                       vantorel::force_write_variable + " is set (--color=always sets it)",
                   ""),
        rerun(j, "--color=always", "--color", force_env));
  // One terminal among the descriptors is enough to go on: with "1,2," and only descriptor 1 sent
  // to a pipe, no verdict is given here.
  if (ctx.opts.color != color_when::always) {
    bool any_terminal = false;
    for (int fd : descriptor_numbers(ctx.opts.fds))
      any_terminal = any_terminal || ctx.is_terminal(fd);
    if (!any_terminal) {
      bool one = descriptor_numbers(ctx.opts.fds).size() == 1;
      // An empty list also leaves any_terminal false, but forcing would not help as there is no
      // descriptor to mark, so it gets its own remedy.
      if (descriptor_numbers(ctx.opts.fds).empty())
        return not_marked(cause::not_a_terminal, program,
                          "no descriptor is marked here (" + std::string(vantorel::fds_variable) + " names none)",
                          "set " + std::string(vantorel::fds_variable) + " to the descriptors to mark, as 2,");
      return with_command(
          not_marked(cause::not_a_terminal, program,
                     descriptors_named(ctx.opts.fds) + (one ? " is" : " are") +
                         " not a terminal now (a pipe or a file), and only terminals are marked unless forced "
                         "(--color=always, " + vantorel::force_write_variable + ")",
                     ""),
          rerun(j, "--color=always", "--color", force_env));
    }
  }
  return std::nullopt;
}

// Follows one command to the file that really runs. Each indirection adds one to depth and extends
// prefix, so the final reason tells the whole chain; the command first asked about stays in j for
// the suggested lines.
verdict judge(const judging &j, const std::string &command, const std::vector<std::string> &args, reach r,
              int depth, const std::string &prefix) {
  const check_context &ctx = j.ctx;
  const char *path_env = ctx.getenv_("PATH");
  auto found = find_program(command, path_env != nullptr ? path_env : "");
  if (!found) {
    bool bare = command.find('/') == std::string::npos;
    return not_marked(cause::not_found, command,
                      prefix + command + (bare ? " is not found along PATH" : " does not exist"),
                      bare ? "check the name, or give the program's path" : "check the path");
  }
  std::string program = resolved_path(*found).value_or(*found);
  // Both names are tested, since with a symbolic link either the name given or the file behind it
  // may be the known one.
  if (resets_environment(base_name(program)) || resets_environment(base_name(command))) {
    verdict v = not_marked(cause::environment_reset, program,
                           prefix + program + " runs the command it is given with a cleaned environment, "
                                              "without LD_PRELOAD",
                           "run vantorel under it instead: " + std::string(base_name(command)) + " vantorel COMMAND");
    // A command line only for the command asked about, whose words are known.
    if (depth == 0) {
      std::vector<std::string> words = {vantorel_of(j, true)};
      if (ctx.where == asked_in::command)
        words.insert(words.end(), ctx.opts.option_words.begin(), ctx.opts.option_words.end());
      v = with_command(v, privileged_form(command, args, words));
    }
    return v;
  }
  open_file f(program);
  struct stat st {};
  // A failed open leaves its error in f.error; if that is 0, the failure was in fstat and errno
  // holds it.
  if (f.error != 0 || ::fstat(f.file.fd, &st) != 0)
    return not_marked(cause::not_found, program,
                      prefix + program + " cannot be read: " + std::strerror(f.error != 0 ? f.error : errno),
                      "run --check as a user who may read it");
  // A directory can be opened for reading and usually passes the X_OK test below, so the file type
  // has to be checked first.
  if (!S_ISREG(st.st_mode))
    return not_marked(cause::not_found, program, prefix + program + " is not a regular file", "name a program");
  if (::access(program.c_str(), X_OK) != 0)
    return with_command(not_marked(cause::not_found, program, prefix + program + " is not executable", ""),
                        command_line({"chmod", "+x", program}));

  // Tested before the ELF reader, which would refuse a script and so send it to /bin/sh instead of
  // the interpreter it names. At most the first 65536 bytes are handed on.
  if (f.file.bytes(0, 2) == "#!")
    return judge_script(j, program, f.file.bytes(0, 1 << 16), r, depth, prefix);
  std::string error;
  auto elf = read_elf_file(f.file, error);
  // The depth limit ends the recursion: if /bin/sh itself were no ELF program and had no #! line,
  // judge would otherwise call itself without end.
  if (!elf) {
    // execvp hands a file the kernel cannot run to /bin/sh.
    if (depth >= 4)
      return not_marked(cause::not_found, program, prefix + program + " is not a program", "give a program");
    return judge(j, "/bin/sh", {program}, r, depth + 1,
                 prefix + program + " is no ELF program and has no #! line, so /bin/sh runs it; ");
  }
  return judge_elf(j, program, *elf, st, args, r, prefix);
}

verdict check_command(const std::string &command, const check_context &ctx, const std::vector<std::string> &args) {
  const judging j{ctx, command, args};
  verdict v = judge(j, command, args, reach{}, 0, "");
  // The verdict was reached as if marking were on. One that is already unmarked is kept, because
  // vantorel_on would not cure it; otherwise the verdict's reason is carried into the new one.
  if (ctx.where == asked_in::session_off && v.kind != marking::not_marked)
    v = with_command(not_marked(cause::session_off, v.program,
                                "marking is switched off in this session (vantorel_off took the library out of "
                                "LD_PRELOAD); with it on: " + v.reason,
                                ""),
                     "vantorel_on");
  if (command.find('/') == std::string::npos && is_shell_builtin(command))
    v.note = "typed in a shell, " + command + " is the shell's own builtin, not " + v.program +
             ": what it writes is the shell's output, marked in a script and not at the prompt of an "
             "interactive shell in " + vantorel::shells_variable;
  return v;
}

// An empty result means no problem was found.
std::string library_file_problem(const std::string &path) {
  std::string error;
  auto elf = read_elf(path, error);
  std::string why;
  // The first fault found is the one reported. The pie test has to precede the plain type test,
  // because a position-independent program has type ET_DYN just as a shared library does.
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

// A preloaded library, recognised by file name in whatever directory, means a live session.
// Without it, both variables must still be set for the session to count as switched off.
asked_in situation_of(const env_lookup &getenv_) {
  const char *preload = getenv_("LD_PRELOAD");
  for (const std::string &entry : split(preload != nullptr ? preload : "", ": \t\n", empty_pieces::drop))
    if (base_name(entry) == "libvantorel.so.0")
      return asked_in::session;
  if (getenv_(vantorel::fds_variable) != nullptr && getenv_(vantorel::shells_variable) != nullptr)
    return asked_in::session_off;
  return asked_in::command;
}

// Settings from a configuration file do not count; only one typed on the command line turns the
// question into one about a vantorel run.
bool settings_given(const options &o) {
  for (const char *setting : {"fds", "color", "ignore", "supervise"})
    if (auto it = o.origin.find(setting); it != o.origin.end() && it->second.find("command line") != std::string::npos)
      return true;
  return false;
}

// Swaps the settings a vantorel run would use for those the session's environment carries; the
// other options are kept as they were.
options session_options(const options &o, const env_lookup &getenv_) {
  options s = o;
  const char *fds = getenv_(vantorel::fds_variable);
  if (fds == nullptr)
    fds = getenv_(vantorel::private_fds_variable);
  // With neither variable set the list is empty, which judge_settings reports as no descriptor
  // being marked.
  s.fds = as_library_reads(fds != nullptr ? fds : "");
  const char *force = getenv_(vantorel::force_write_variable);
  // Any non-empty value forces marking, even "0".
  s.color = force != nullptr && *force != '\0' ? color_when::always : color_when::automatic;
  s.ignore.clear();
  s.supervise = names_a_supervisor(getenv_) ? supervise_when::automatic : supervise_when::never;
  return s;
}

bool names_a_supervisor(const env_lookup &getenv_) {
  const char *value = getenv_(vantorel::supervisor_variable);
  if (value == nullptr)
    return false;
  // The abstract socket address before the colon, as the library reads it:
  // not empty, and with room in a socket address (108 bytes, a NUL first).
  const std::size_t name = std::string_view(value).find(':');
  // Names of 1 to 106 bytes pass: "abc:x" has its colon at 3 and is accepted, while ":x" and "abc"
  // are refused.
  return name != std::string_view::npos && name > 0 && name < 107;
}

std::string check_subject(const check_context &ctx, const std::string &command,
                          const std::vector<std::string> &args) {
  std::vector<std::string> words = {command};
  words.insert(words.end(), args.begin(), args.end());
  // A session question shows the command alone, as vantorel and its options play no part in that
  // run.
  if (ctx.where != asked_in::command)
    return command_line(words) + ", run in this session";
  std::vector<std::string> line = {"vantorel"};
  line.insert(line.end(), ctx.opts.option_words.begin(), ctx.opts.option_words.end());
  line.insert(line.end(), words.begin(), words.end());
  return command_line(line);
}

// Leaves uid, gid, own_path and own_on_path unset; read_identity must run before anything uses
// them.
check_context process_check_context_unread(const options &o) {
  check_context ctx;
  ctx.opts = o;
  ctx.getenv_ = [](const char *name) -> const char * { return std::getenv(name); };
  ctx.is_terminal = [](int fd) { return ::isatty(fd) == 1; };
  ctx.has_file_capabilities = [](const std::string &path) {
    // A size of 0 asks getxattr only for the attribute's length, so no buffer is needed; an absent
    // attribute gives -1 and counts as no capabilities.
    return ::getxattr(path.c_str(), "security.capability", nullptr, 0) > 0;
  };
  // Tried in full for --check; a run tries it on its own child.
  ctx.supervision_unavailable = [full = o.what == action::check] { return supervision_unavailable(full); };
  ctx.identity_read = false;
  return ctx;
}

void read_identity(check_context &ctx) {
  // Makes repeated calls harmless, and keeps the first answer even if getenv_ is replaced later.
  if (ctx.identity_read)
    return;
  ctx.uid = ::getuid();
  ctx.gid = ::getgid();
  ctx.own_path = own_executable();
  const char *path = ctx.getenv_("PATH");
  auto found = find_program("vantorel", path != nullptr ? path : "");
  // True only when the vantorel found along PATH is this very executable, after links are
  // resolved; another copy earlier on PATH does not count.
  ctx.own_on_path = found && !ctx.own_path.empty() && resolved_path(*found) == resolved_path(ctx.own_path);
  ctx.identity_read = true;
}

check_context process_check_context(const options &o) {
  check_context ctx = process_check_context_unread(o);
  read_identity(ctx);
  return ctx;
}

check_context asked_context(const options &o, const std::string &library) {
  check_context ctx = process_check_context(o);
  // Settings typed with the question win over the session, even inside one.
  ctx.where = settings_given(o) ? asked_in::command : situation_of(ctx.getenv_);
  if (ctx.where != asked_in::command) {
    ctx.opts = session_options(o, ctx.getenv_);
    // The dynamic linker expands $LIB to the library directory of the program's own architecture,
    // so an entry with that token can serve 32-bit programs too. One matching entry is enough.
    const char *preload = ctx.getenv_("LD_PRELOAD");
    for (const std::string &entry : split(preload != nullptr ? preload : "", ": \t\n", empty_pieces::drop))
      ctx.i386_build = ctx.i386_build || (base_name(entry) == "libvantorel.so.0" &&
                                          entry.find("/$LIB/") != std::string::npos);
    return ctx;
  }
  ctx.i386_build = library.find("/$LIB/") != std::string::npos;
  // Judged in the environment vantorel would give COMMAND.
  const shells_list shells =
      may_start_interactive_shells(o.command, ctx.is_terminal(0)) ? shells_list::built : shells_list::inherited;
  // The new lookup wraps the old one. If the changes cannot be worked out, the process's own
  // environment is judged. The identity was read earlier, so own_on_path reflects the caller's
  // PATH.
  if (auto changes = environment_changes(o, library, ctx.getenv_, shells))
    ctx.getenv_ = with_changes(std::move(*changes.value), ctx.getenv_);
  return ctx;
}

}  // namespace vantorel_cli
