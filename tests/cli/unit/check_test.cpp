// --check verdicts on real fixture programs (built by the tests' CMake),
// copies with changed modes, scripts and ELF headers written here.
#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include <elf.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "../../require_tool.hpp"
#include "check.hpp"
#include "elf_header.hpp"
#include "paths.hpp"
#include "temp_dir.hpp"

using namespace vantorel_cli;

namespace {

const marking yes = marking::marked, no = marking::not_marked, part = marking::partly_marked,
              sup = marking::supervised, dep = marking::depends;

std::string fixture(const std::string &name) {
  return std::string(VANTOREL_CLI_FIXTURE_DIR) + "/fixture_" + name;
}

class check : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env{{"PATH", std::string(VANTOREL_CLI_FIXTURE_DIR) + ":/usr/bin:/bin"}};
  bool terminal = true;

  check_context context(std::vector<std::string> argv = {}) {
    argv.push_back("--check");
    argv.push_back("cmd");
    auto parsed = parse_options(argv);
    if (!parsed)
      throw std::runtime_error(parsed.error);
    check_context ctx = process_check_context(*parsed.value);
    ctx.getenv_ = [this](const char *name) -> const char * {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    ctx.is_terminal = [this](int) { return terminal; };
    ctx.shell_has_library = [] { return true; };
    ctx.own_path = "/usr/bin/vantorel";
    ctx.own_on_path = true;
    return ctx;
  }

  // The verdict must be of `kind` and say `reason_part` (in its reason or,
  // partly marked, in what it says is not marked).
  void expect(const std::string &command, marking kind, const std::string &reason_part,
              const check_context &ctx) {
    verdict v = check_command(command, ctx);
    std::string text = format_verdict(command, v);
    EXPECT_EQ(v.kind, kind) << text;
    EXPECT_NE((v.reason + " | " + v.part).find(reason_part), std::string::npos) << text;
    // Not marked: always what to do; marked: nothing to do.
    if (kind == marking::not_marked)
      EXPECT_FALSE(v.remedy.empty()) << text;
    if (kind == marking::marked || kind == marking::supervised)
      EXPECT_TRUE(v.remedy.empty()) << text;
    EXPECT_EQ(v.part.empty(), kind != marking::partly_marked) << text;
    const char *head = kind == marking::marked           ? ": would be marked: "
                       : kind == marking::partly_marked ? ": would be partly marked: "
                       : kind == marking::supervised    ? ": would be marked, supervised: "
                       : kind == marking::depends       ? ": depends on what the script runs: "
                                                        : ": not marked: ";
    EXPECT_TRUE(text.starts_with(command + head)) << text;
    // One verdict, in plain words: no hedging, no second opinion.
    for (const char *hedge : {"probably", "maybe", "might"})
      EXPECT_EQ(text.find(hedge), std::string::npos) << text;
  }
  void expect(const std::string &command, marking kind, const std::string &reason_part) {
    expect(command, kind, reason_part, context());
  }
};

TEST_F(check, dynamic_c_programs_are_marked) {
  expect(fixture("dynamic"), yes, "dynamically linked against the C library; output to descriptor 2 will be marked");
  expect("fixture_dynamic", yes, fixture("dynamic"));  // found along PATH
  expect("/bin/ls", yes, "dynamically linked");
  // The descriptors named in the reason come from -d, not from a fixed 2.
  expect(fixture("dynamic"), yes, "descriptors 1,2 will", context({"-d", "1,2"}));
}

TEST_F(check, programs_the_library_cannot_reach_run_supervised) {
  struct row {
    std::string program;
    std::vector<std::string> args;
    std::string unavailable;  // why this system does not let vantorel supervise
    bool terminal;
    marking kind;
    std::string says;
  };
  const std::string now;
  const std::string old_kernel = "this kernel has no seccomp notifications that wait killably (Linux 5.19)";
  const row rows[] = {
      {"static", {}, now, true, sup, "statically linked"},
      {"static", {}, now, true, sup, "runs it supervised: vantorel, its parent, receives its writes to descriptor 2"},
      {"static", {}, now, true, sup, "a process in it that vantorel may not read (one that makes itself non-dumpable) "
                                     "writes unmarked, and vantorel says so once"},
      {"static", {}, now, true, sup, "set-user-ID programs started in it run without their privilege"},
      {"static", {"-d", "1,2"}, now, true, sup, "writes to descriptors 1,2"},
      {"go_like", {}, now, true, sup, "Go program"},
      {"static", {"--supervise=never"}, now, true, no, "--supervise=never keeps vantorel"},
      // A dynamically linked Go build with C code in it, unsupervised: the C
      // part is marked.
      {"go_like", {"--supervise", "never"}, now, true, part, "what its Go code writes"},
      {"static", {}, old_kernel, true, no, "this system does not let vantorel watch its writes: " + old_kernel},
      {"go_like", {}, "cannot read its memory: Operation not permitted", true, part,
       "does not let vantorel watch its writes: cannot read its memory"},
      {"static", {}, now, false, no, "descriptor 2 is not a terminal now"},
      {"static", {"--color=always"}, now, false, sup, "supervised"},
      {"static", {"--color=never"}, now, true, no, "marking is switched off"},
      {"dynamic", {"--supervise=always"}, now, true, sup, "--supervise=always is given"},
      {"dynamic", {"--supervise=always"}, old_kernel, true, yes, "dynamically linked against the C library"},
      {"dynamic", {}, now, true, yes, "dynamically linked against the C library"},
      {"dynamic", {"--supervise=never"}, now, true, yes, "dynamically linked against the C library"},
  };
  for (const row &r : rows) {
    terminal = r.terminal;
    check_context ctx = context(r.args);
    ctx.supervision_unavailable = [&] { return r.unavailable; };
    SCOPED_TRACE(r.program + " " + r.unavailable + (r.args.empty() ? "" : " " + r.args.front()));
    expect(fixture(r.program), r.kind, r.says, ctx);
  }
  // A set-user-ID program is never supervised.
  if (::getuid() == 0) {
    temp_dir t;
    std::string copy = t.copy(fixture("static"), "setuid", 0755);
    std::string i386 = t.write("setuid-i386", elf_header(ELFCLASS32, EM_386), 0755);
    for (const std::string &program : {copy, i386}) {
      ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chmod(program.c_str(), 04755), 0);
      expect(program, no, "never supervised");
    }
  }
}

TEST_F(check, programs_without_libc_with_asan_or_writing_around_the_library_stay_unmarked) {
  expect(fixture("no_libc"), no, "not linked against libc.so.6 (it links libm.so.6)");
  expect(fixture("asan"), no, "AddressSanitizer");
  expect(fixture("writev_only"), no, "writes only with writev, dprintf");
}

TEST_F(check, asan_program_with_link_order_check_off_is_marked) {
  verdict v = check_command(fixture("asan"), context());
  EXPECT_EQ(v.remedy, "env ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" vantorel " + fixture("asan"));
  env["ASAN_OPTIONS"] = "detect_leaks=0:verify_asan_link_order=0";
  expect(fixture("asan"), yes, "dynamically linked");
}

// An ELF header of another class or machine, enough for the check.
TEST_F(check, programs_of_another_class_or_architecture_are_refused_or_supervised) {
  temp_dir t;
  // Without program headers it has no interpreter: a static one.
  expect(t.write("i386", elf_header(ELFCLASS32, EM_386), 0755), sup, "statically linked i386 program");
  expect(t.write("arm32", elf_header(ELFCLASS32, EM_ARM), 0755), no, "32-bit program (ARM)");
  expect(t.write("arm64", elf_header(ELFCLASS64, EM_AARCH64), 0755), no,
         "another architecture (AArch64)");
  std::string big = elf_header(ELFCLASS64, 0);
  big[EI_DATA] = ELFDATA2MSB;
  big[19] = 22;  // s390, big-endian
  expect(t.write("s390x", big, 0755), no, "another architecture (s390)");
}

// With the i386 build in the preload (named through $LIB), a dynamically
// linked i386 program is judged as any other; another 32-bit machine stays
// foreign.
TEST_F(check, i386_programs_are_judged_as_any_other_with_the_i386_build) {
  if (!std::filesystem::exists(fixture("dynamic_i386")))
    VANTOREL_SKIP_MISSING("gcc-multilib g++-multilib (the i386 build is made when they are there)");
  check_context ctx = context();
  ctx.i386_build = true;
  expect(fixture("dynamic_i386"), yes, "dynamically linked against the C library", ctx);
  temp_dir t;
  expect(t.write("arm32", elf_header(ELFCLASS32, EM_ARM), 0755), no, "32-bit program (ARM)", ctx);
  // Without it, the dynamically linked one is foreign.
  expect(fixture("dynamic_i386"), no, "32-bit program (i386)");
}

TEST_F(check, scripts_are_judged_by_their_interpreter) {
  temp_dir t;
  // The last check of this test judges this same file again with /bin/sh ignored, so its name must
  // stay as it is.
  expect(t.write("sh-script", "#!/bin/sh\necho hi >&2\n", 0755), yes, "is run by /bin/sh");
  // env looks its argument up along PATH, and the fixture directory comes first in the PATH of
  // this class, so the bare name is found.
  std::string via_env = t.write("env-script", "#!/usr/bin/env fixture_static\n", 0755);
  expect(via_env, sup, "through env");
  expect(via_env, sup, "statically linked");
  // With -S, env splits the rest of the line itself. The program is the first word after it, and
  // --flag must not be taken for part of the name.
  expect(t.write("env-s", "#!/usr/bin/env -S fixture_static --flag\n", 0755), sup, "statically linked");
  // The interpreter is itself a script, so the check has to go on from one to the next: nested,
  // env-script, env, then fixture_static, whose verdict is the one reported.
  expect(t.write("nested", "#!" + via_env + "\n", 0755), sup, "statically linked");
  expect(t.write("missing", "#!/nonexistent/interp -x\n", 0755), no, "/nonexistent/interp does not exist");
  expect(t.write("env-missing", "#!/usr/bin/env no-such-interpreter-x\n", 0755), no,
         "looks for no-such-interpreter-x along PATH: not found");
  // A #! line with nothing after it is still a script, and must not fall through to the /bin/sh
  // case below.
  expect(t.write("empty", "#!\n", 0755), no, "names no interpreter");
  // No #! and no ELF: execvp hands it to /bin/sh.
  expect(t.write("plain", "echo hi >&2\n", 0755), yes, "/bin/sh runs it");
  // The interpreter on the ignore list is what counts.
  expect(t.path() + "/sh-script", no, "ignore list", context({"-i", "/bin/sh"}));
}

TEST_F(check, a_shim_is_judged_by_its_interpreter_and_what_it_execs) {
  temp_dir t;
  std::string static_copy = t.copy(fixture("static"), "real-static");
  std::string dynamic_copy = t.copy(fixture("dynamic"), "real-dynamic");
  // As version-manager shims are: a bash script that ends by exec'ing the
  // real program.
  auto shim = [&](const std::string &name, const std::string &target) {
    return t.write(name,
                   "#!/usr/bin/env bash\nset -e\nprogram=\"${0##*/}\"\nexec \"" + target + "\" \"$@\"\n", 0755);
  };
  expect(shim("to-dynamic", dynamic_copy), yes, "it ends by handing over to " + dynamic_copy + " with exec");
  // What its script hands over to is supervised by the waiting vantorel,
  // whose tree gets the library's hand-over; with --exec none waits above
  // it: partly, with --supervise=always as what to do.
  const std::string to_static_shim = shim("to-static", static_copy);
  expect(to_static_shim, sup, "the library in the program that starts it hands it to vantorel");
  verdict to_static = check_command(to_static_shim, context({"--exec"}), {"a b"});
  EXPECT_EQ(to_static.kind, part) << to_static.reason;
  EXPECT_NE(to_static.part.find("what " + static_copy + " writes: " + static_copy + " is statically linked"),
            std::string::npos)
      << to_static.part;
  EXPECT_NE(to_static.part.find("with --exec no vantorel stays above it"), std::string::npos) << to_static.part;
  EXPECT_EQ(to_static.remedy, "vantorel " + t / "to-static" + " 'a b'");
  EXPECT_TRUE(to_static.remedy_is_command);
  expect(t / "to-static", sup, "statically linked", context({"--supervise=always"}));
  // A target named at run time: it depends on what the script runs.
  expect(t.write("computed", "#!/bin/sh\nexec \"$REAL\" \"$@\"\n", 0755), dep, "\"$REAL\", a program it names");
  // The interpreter ignored, the program it execs marked: partly.
  expect(shim("ignored-bash", dynamic_copy), part, "what the script writes before", context({"-i", "bash"}));
}

// A pyenv-style shim: a bash script whose last command execs the manager
// (a bash script too) by its path, which picks the program at run time. An
// `env python3` script is judged by what python3 is along PATH.
TEST_F(check, version_manager_shims_and_env_scripts_get_true_verdicts) {
  temp_dir t;
  t.mkdir("libexec");
  t.mkdir("shims");
  std::string manager = t.write("libexec/manager",
                                "#!/usr/bin/env bash\nset -e\n"
                                "case \"$1\" in\n"
                                "-v | --version )\n  exec manager---version\n  ;;\n"
                                "* )\n  command_path=\"$(command -v \"manager-$1\" || true)\"\n"
                                "  export PATH=\"$PWD/libexec:$PATH\"\n"
                                "  exec \"$command_path\" \"$@\"\n  ;;\nesac\n",
                                0755);
  std::string python3 = t.write("shims/python3",
                                "#!/usr/bin/env bash\nset -e\nprogram=\"${0##*/}\"\n"
                                "export MANAGER_ROOT=\"" + t.path() + "\"\n"
                                "exec \"" + manager + "\" exec \"$program\" \"$@\"\n",
                                0755);
  verdict shim = check_command(python3, context(), {"-c", "pass"});
  EXPECT_EQ(shim.kind, dep) << shim.reason;
  EXPECT_NE(shim.reason.find("it ends by handing over to " + manager + " with exec"), std::string::npos) << shim.reason;
  EXPECT_NE(shim.reason.find("\"$command_path\", a program it names at run time"), std::string::npos) << shim.reason;
  // The exec reached for --version only is not followed as a certainty.
  EXPECT_EQ(shim.reason.find("not found"), std::string::npos) << shim.reason;

  std::string script = t.write("tool.py", "#!/usr/bin/env python3\nprint('hi')\n", 0755);
  env["PATH"] = t / "shims" + ":/usr/bin:/bin";
  verdict through_shim = check_command(script, context());
  EXPECT_EQ(through_shim.kind, dep) << through_shim.reason;
  EXPECT_NE(through_shim.reason.find("is run by python3 (" + python3 + ", through env)"), std::string::npos)
      << through_shim.reason;
  if (::access("/usr/bin/python3", X_OK) == 0) {
    env["PATH"] = "/usr/bin:/bin";
    expect(script, yes, "is run by python3 (/usr/bin/python3, through env)");
  }
}

TEST_F(check, programs_that_clean_the_environment_of_what_they_run_are_not_marked) {
  // Not set-user-ID here (as for root, whom the bit does not concern): the
  // environment reset is what drops the preload.
  temp_dir t;
  struct row {
    std::string runner;
    std::vector<std::string> args;
    std::string remedy;  // after the runner's path
  };
  const row rows[] = {
      {"sudo", {"ls", "/nx"}, " vantorel ls /nx"},
      {"sudo", {"-u", "bob", "-E", "make", "all"}, " -u bob -E vantorel make all"},
      {"sudo", {}, " vantorel \"$SHELL\""},
      {"doas", {"-u", "bob", "ls"}, " -u bob vantorel ls"},
      {"pkexec", {"--user", "bob", "ls"}, " --user bob vantorel ls"},
      {"su", {"-c", "ls /nx"}, " -c 'vantorel ls /nx'"},
      {"su", {"alice", "-c", "make && make install"}, " alice -c 'vantorel sh -c '\\''make && make install'\\'"},
      {"su", {"-"}, " - -c 'vantorel \"$SHELL\"'"},
  };
  for (const row &r : rows) {
    std::string copy = t.copy(fixture("dynamic"), r.runner);
    verdict v = check_command(copy, context(), r.args);
    EXPECT_EQ(v.kind, marking::not_marked) << r.runner;
    EXPECT_NE(v.reason.find("cleaned environment"), std::string::npos) << v.reason;
    EXPECT_EQ(v.remedy, copy + r.remedy) << ::testing::PrintToString(r.args);
    EXPECT_TRUE(v.remedy_is_command);
  }
  // Where vantorel is not along PATH, or not in a directory of the system
  // (sudo and su look along a PATH of their own), by its path.
  check_context ctx = context();
  ctx.own_path = "/home/u/.local/bin/vantorel";
  EXPECT_EQ(check_command(t / "sudo", ctx, {"ls"}).remedy, t / "sudo" + " /home/u/.local/bin/vantorel ls");
  ctx.own_on_path = false;
  ctx.own_path = "/usr/bin/vantorel";
  EXPECT_EQ(check_command(t / "sudo", ctx, {"ls"}).remedy, t / "sudo" + " /usr/bin/vantorel ls");
}

TEST_F(check, interactive_shells_in_the_shells_list_are_partly_marked) {
  // The first entry does not exist: it must neither match nor keep the second one from being
  // considered.
  env["VANTOREL_SHELLS"] = "/nonexistent/zsh,/bin/bash";
  const std::string bash = *resolved_path("/bin/bash");
  struct row {
    std::vector<std::string> args;
    marking kind;
  };
  const row rows[] = {
      {{}, part},
      {{"-i"}, part},
      {{"--norc", "-i"}, part},
      {{"script.sh"}, yes},  // a shell running a script is marked
      {{"-c", "ls /nx"}, yes},
  };
  // The arguments decide here: the same bash is partly marked while it would be interactive, and
  // fully marked once it is given a script or -c.
  for (const row &r : rows) {
    verdict v = check_command("/bin/bash", context(), r.args);
    EXPECT_EQ(v.kind, r.kind) << ::testing::PrintToString(r.args) << format_verdict("bash", v);
  }
  EXPECT_NE(check_command("/bin/bash", context()).part.find("prompt"), std::string::npos);
  // Without the list the same bash with no arguments is marked in full, which shows that the list
  // caused the partial verdict above.
  env.erase("VANTOREL_SHELLS");
  EXPECT_EQ(check_command("/bin/bash", context()).kind, yes) << bash;
}

TEST_F(check, a_shell_builtin_gets_a_note) {
  // The verdict is about the file found along PATH, while a shell given the bare word would run
  // its builtin. The note tells the two apart and leaves the kind as it is.
  verdict echo = check_command("echo", context());
  EXPECT_EQ(echo.kind, yes);
  // The note says /usr/bin/echo because /usr/bin stands before /bin in the PATH of this class.
  EXPECT_NE(echo.note.find("echo is the shell's own builtin, not /usr/bin/echo"), std::string::npos) << echo.note;
  EXPECT_NE(format_verdict("echo", echo).find("\n  note: "), std::string::npos);
  EXPECT_EQ(check_command("/usr/bin/echo", context()).note, "") << "a path is not a builtin";
  EXPECT_EQ(check_command("ls", context()).note, "");
}

TEST_F(check, a_missing_unexecutable_or_irregular_file_is_not_marked) {
  temp_dir t;
  expect("no-such-program-here", no, "no-such-program-here is not found along PATH");
  expect(t / "none", no, "does not exist");
  expect(t.write("data", "#!/bin/sh\n", 0644), no, "is not executable");
  expect(t.mkdir("dir"), no, "not a regular file");
}

TEST_F(check, set_user_and_group_id_programs_of_others_are_not_marked) {
  if (::getuid() != 0)
    VANTOREL_SKIP_UNAVAILABLE("root, to give a copy to another user");
  temp_dir t;
  std::string suid = t.copy(fixture("dynamic"), "suid", 04755);
  // Set-user-ID to oneself changes nothing; to another user it does.
  expect(suid, yes, "dynamically linked");
  ASSERT_EQ(::chown(suid.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(suid.c_str(), 04755), 0);  // chown clears the bit
  expect(suid, no, "is set-user-ID, so the dynamic linker ignores LD_PRELOAD");
  std::string sgid = t.copy(fixture("dynamic"), "sgid", 02755);
  ASSERT_EQ(::chown(sgid.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(sgid.c_str(), 02755), 0);
  expect(sgid, no, "is set-group-ID");
  // Without group execute the bit means mandatory locking, not set-group-ID.
  std::string locking = t.copy(fixture("dynamic"), "locking", 02745);
  ASSERT_EQ(::chown(locking.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(locking.c_str(), 02745), 0);
  expect(locking, yes, "dynamically linked");
}

TEST_F(check, file_capabilities_matter_to_users_but_root) {
  temp_dir t;
  std::string capped = t.copy(fixture("dynamic"), "capped");
  check_context ctx = context();
  // Answers for this one copy without touching the file system, so the test needs no right to set
  // capabilities.
  ctx.has_file_capabilities = [&](const std::string &p) { return p == capped; };
  ctx.uid = 1000;
  expect(capped, no, "has file capabilities", ctx);
  // The same file and the same answer about capabilities, with root as the user: the uid alone
  // changes the verdict.
  ctx.uid = 0;
  expect(capped, yes, "dynamically linked", ctx);
}

TEST_F(check, file_capabilities_are_read_from_the_xattr) {
  temp_dir t;
  std::string capped = t.copy(fixture("dynamic"), "capped");
  // struct vfs_cap_data, revision 2: CAP_NET_BIND_SERVICE permitted.
  const unsigned char cap[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  if (::setxattr(capped.c_str(), "security.capability", cap, sizeof cap, 0) != 0)
    VANTOREL_SKIP_UNAVAILABLE("file capabilities: " << std::strerror(errno));
  check_context ctx = context();
  EXPECT_TRUE(ctx.has_file_capabilities(capped));
  EXPECT_FALSE(ctx.has_file_capabilities(fixture("dynamic")));
  ctx.uid = 1000;
  expect(capped, no, "has file capabilities", ctx);
}

TEST_F(check, the_ignore_list_the_settings_and_the_descriptors_decide_for_any_program) {
  expect(fixture("dynamic"), no, "ignore list", context({"-i", "fixture_dynamic"}));
  env["VANTOREL_IGNORED_BINARIES"] = "/x," + fixture("dynamic");
  expect(fixture("dynamic"), no, "ignore list");
  env.erase("VANTOREL_IGNORED_BINARIES");
  expect(fixture("dynamic"), no, "--ignore: 'no-such-x' not found", context({"-i", "no-such-x"}));

  expect(fixture("dynamic"), no, "switched off: --color=never", context({"--color=never"}));
  env["NO_COLOR"] = "1";
  expect(fixture("dynamic"), no, "switched off: NO_COLOR is set");
  // The library marks nothing under NO_COLOR even with markers of one's
  // own, unless VANTOREL_FORCE_WRITE (--color=always) is set.
  expect(fixture("dynamic"), no, "unless VANTOREL_FORCE_WRITE is set", context({"--style", "red"}));
  expect(fixture("dynamic"), yes, "dynamically linked", context({"--color=always"}));
  env.erase("NO_COLOR");
  env["TERM"] = "dumb";
  expect(fixture("dynamic"), no, "TERM is dumb");
  expect(fixture("dynamic"), no, "TERM is dumb", context({"--pre", "<"}));
  env.erase("TERM");

  terminal = false;
  expect(fixture("dynamic"), no, "descriptor 2 is not a terminal now");
  expect(fixture("dynamic"), no, "descriptors 1,2 are not a terminal", context({"-d", "1,2"}));
  expect(fixture("dynamic"), yes, "dynamically linked", context({"--color=always"}));
}

TEST_F(check, only_the_chosen_descriptors_count) {
  // Descriptor 1 is a terminal and 2 is not. Choosing 2 alone is refused even so, and choosing
  // both is accepted, since one terminal among the chosen descriptors is enough.
  std::set<int> terminals = {1};
  check_context ctx = context({"-d", "2"});
  ctx.is_terminal = [&](int fd) { return terminals.contains(fd); };
  expect(fixture("dynamic"), no, "descriptor 2 is not", ctx);
  ctx = context({"-d", "1,2"});
  ctx.is_terminal = [&](int fd) { return terminals.contains(fd); };
  expect(fixture("dynamic"), yes, "will be marked", ctx);
}

// In a session --check answers for the command typed there: the settings
// come from the environment the session set, and what to do is a command
// for that prompt. This one names no supervisor, so nothing is supervised.
TEST_F(check, in_a_session_the_environment_gives_the_settings) {
  env["LD_PRELOAD"] = "/usr/$LIB/vantorel/libvantorel.so.0";
  env["VANTOREL_SHELLS"] = "/bin/bash";
  env["VANTOREL_FDS"] = "2,";
  EXPECT_EQ(situation_of(context().getenv_), asked_in::session);
  auto in_session = [&](std::vector<std::string> argv = {}) {
    check_context ctx = context(argv);
    ctx.where = asked_in::session;
    ctx.opts = session_options(ctx.opts, ctx.getenv_);
    return ctx;
  };
  EXPECT_EQ(check_subject(in_session(), "ls", {"-l", "a b"}), "ls -l 'a b', run in this session");

  // Static: no supervisor in this session; vantorel would supervise it.
  verdict v = check_command(fixture("static"), in_session(), {"x"});
  EXPECT_EQ(v.kind, no);
  EXPECT_NE(v.reason.find("nothing supervises a program started in a session without a supervisor"),
            std::string::npos)
      << v.reason;
  EXPECT_NE(v.reason.find("in a session started with vantorel bash (or another shell) or with the eval line of "
                          "vantorel --shell it would be supervised"),
            std::string::npos)
      << v.reason;
  EXPECT_EQ(v.remedy, "vantorel " + fixture("static") + " x");
  // The list the library reads: "2" alone marks nothing, "x," marks 0.
  const std::pair<const char *, std::string> lists[] = {{"2,", "2,"}, {"2", ""}, {",,1,,2,", "1,2,"},
                                                         {"-1,3,", "3,"}, {"x,", "0,"}};
  for (const auto &[list, read] : lists) {
    env["VANTOREL_FDS"] = list;
    EXPECT_EQ(in_session().opts.fds, read) << list;
  }
  env["VANTOREL_FDS"] = "1,";
  expect(fixture("dynamic"), yes, "output to descriptor 1 will be marked", in_session());
  env.erase("VANTOREL_FDS");
  env["VANTOREL_PRIVATE_FDS"] = "2,";
  expect(fixture("dynamic"), yes, "output to descriptor 2 will be marked", in_session());

  env["NO_COLOR"] = "1";
  EXPECT_EQ(check_command(fixture("dynamic"), in_session()).remedy, "env VANTOREL_FORCE_WRITE=1 " + fixture("dynamic"));
  env["VANTOREL_FORCE_WRITE"] = "1";
  expect(fixture("dynamic"), yes, "dynamically linked", in_session());
  env.erase("NO_COLOR");
  env.erase("VANTOREL_FORCE_WRITE");

  env["VANTOREL_IGNORED_BINARIES"] = "/x/y," + fixture("dynamic");
  v = check_command(fixture("dynamic"), in_session());
  EXPECT_EQ(v.kind, no);
  EXPECT_EQ(v.remedy, "env VANTOREL_IGNORED_BINARIES=/x/y " + fixture("dynamic"));
  env["VANTOREL_IGNORED_BINARIES"] = fixture("dynamic");
  EXPECT_EQ(check_command(fixture("dynamic"), in_session()).remedy,
            "env -u VANTOREL_IGNORED_BINARIES " + fixture("dynamic"));
  env.erase("VANTOREL_IGNORED_BINARIES");

  // Switched off (vantorel_off): what would be marked is not.
  env.erase("LD_PRELOAD");
  env["VANTOREL_FDS"] = "2,";
  EXPECT_EQ(situation_of(context().getenv_), asked_in::session_off);
  check_context off = in_session();
  off.where = asked_in::session_off;
  v = check_command(fixture("dynamic"), off);
  EXPECT_EQ(v.kind, no);
  EXPECT_EQ(v.cause, cause::session_off);
  EXPECT_EQ(v.remedy, "vantorel_on");
  // Neither: for vantorel COMMAND.
  env.clear();
  env["PATH"] = "/usr/bin:/bin";
  EXPECT_EQ(situation_of(context().getenv_), asked_in::command);
  EXPECT_EQ(check_subject(context({"-d", "1"}), "ls", {"-l"}), "vantorel -d 1 ls -l");
}

// A session whose environment names a supervisor: the library hands it,
// at their exec, the programs it cannot reach (no dynamic linker, another
// one, Go); the kernel's start of a script's interpreter it does not see.
TEST_F(check, in_a_session_with_a_supervisor_what_the_library_cannot_reach_is_supervised) {
  env["LD_PRELOAD"] = "/usr/$LIB/vantorel/libvantorel.so.0";
  env["VANTOREL_SHELLS"] = "/bin/bash";
  env["VANTOREL_FDS"] = "2,";
  const std::string supervisor = "vantorel-1000-0123456789abcdef0123456789abcdef:/usr/bin/vantorel";
  temp_dir t;
  const std::string static_interpreter = t.write("static-interpreter", "#!" + fixture("static") + "\n", 0755);
  const std::string handing_over = t.write("handing-over", "#!/bin/sh\nexec " + fixture("static") + "\n", 0755);
  const std::string through_env = t.write("through-env", "#!/usr/bin/env fixture_static\n", 0755);
  const std::string static_i386 = t.write("i386", elf_header(ELFCLASS32, EM_386), 0755);
  const std::string cgo_note = "the library in its C half (cgo) leaves the writes to descriptor 2 to the "
                               "supervisor: each is marked once";
  const std::string kernel = "started by the kernel as the interpreter of a script";
  const std::string none = "nothing supervises a program started in a session without a supervisor";
  struct row {
    std::string program;  // a fixture's name, or a path
    std::string supervisor;  // VANTOREL_SUPERVISOR, unset when empty
    marking kind;
    std::string says;
    std::string note;
    bool i386_build = false;
    bool terminal = true;
    std::string unavailable;  // why this system does not let vantorel supervise
    bool shell_library = true;  // the asking shell has the library in it
  };
  const std::string shell_without = "this shell has no library in it";
  const std::vector<row> rows = {
      {"static", supervisor, sup, "the library, which starts it, hands it to this session's supervisor"},
      {"static", supervisor, sup, "set-user-ID programs it starts run without their privilege (no new privileges)"},
      {"static", supervisor, sup, "a process in it that the supervisor may not read"},
      {"go_like", supervisor, sup, "is a Go program", cgo_note},
      {static_i386, supervisor, sup, "statically linked i386 program"},
      {through_env, supervisor, sup, "through env"},
      {handing_over, supervisor, sup, "it ends by handing over to " + fixture("static")},
      {static_interpreter, supervisor, no, kernel},
      {"dynamic", supervisor, yes, "dynamically linked against the C library"},
      {"static", supervisor, no, "descriptor 2 is not a terminal now", "", false, false},
      {"static", supervisor, no, "this system does not let vantorel watch its writes: no pidfds", "", false, true,
       "no pidfds"},
      // The library connects only to a name it can: NAME:PATH, NAME not
      // empty and at most 106 bytes.
      {"static", "", no, none},
      {"static", "vantorel-1000-x", no, none},
      {"static", ":/usr/bin/vantorel", no, none},
      {"static", std::string(107, 'n') + ":/usr/bin/vantorel", no, none},
      {"static", std::string(106, 'n') + ":/usr/bin/vantorel", sup, "supervisor"},
      {"static", "n:", sup, "supervisor"},
      {"go_like", "", part, "nothing supervises"},
      // The eval line evaluated at a prompt: the shell itself starts it
      // without the library; a program with the library still hands over.
      {"static", supervisor, no, shell_without, "", false, true, "", false},
      {handing_over, supervisor, sup, "it ends by handing over to " + fixture("static"), "", false, true, "", false},
  };
  auto in_session = [&](const row &r) {
    terminal = r.terminal;
    if (r.supervisor.empty())
      env.erase("VANTOREL_SUPERVISOR");
    else
      env["VANTOREL_SUPERVISOR"] = r.supervisor;
    check_context ctx = context();
    ctx.where = asked_in::session;
    ctx.opts = session_options(ctx.opts, ctx.getenv_);
    ctx.i386_build = r.i386_build;
    ctx.supervision_unavailable = [&] { return r.unavailable; };
    ctx.shell_has_library = [&] { return r.shell_library; };
    return ctx;
  };
  auto judge_rows = [&](const std::vector<row> &table) {
    for (const row &r : table) {
      const std::string program = r.program.find('/') == std::string::npos ? fixture(r.program) : r.program;
      SCOPED_TRACE(program + " with " + (r.supervisor.empty() ? "no supervisor" : r.supervisor));
      check_context ctx = in_session(r);
      expect(program, r.kind, r.says, ctx);
      verdict v = check_command(program, ctx);
      EXPECT_EQ(v.note, r.note) << v.reason;
      if (!r.note.empty())
        EXPECT_NE(format_verdict(program, v).find("\n  note: " + r.note + ".\n"), std::string::npos);
    }
  };
  judge_rows(rows);

  // The kernel runs the script's interpreter: what to do is vantorel, which
  // supervises the program it starts, the interpreter included.
  verdict v = check_command(static_interpreter, in_session(rows.front()), {"a b"});
  EXPECT_EQ(v.remedy, "vantorel " + static_interpreter + " 'a b'");
  EXPECT_EQ(verdict_status(check_command(fixture("static"), in_session(rows.front()))), 0);
  // Switched off (vantorel_off): nothing has the library to hand it over.
  check_context off = in_session(rows.front());
  off.where = asked_in::session_off;
  v = check_command(fixture("static"), off);
  EXPECT_EQ(v.kind, no);
  EXPECT_NE(v.reason.find("with it on: " + fixture("static") + " is statically linked"), std::string::npos);
  EXPECT_NE(v.reason.find("this session's supervisor"), std::string::npos) << v.reason;
  // Never supervised: a secure exec, whose privilege no new privileges drops.
  if (::getuid() == 0) {
    std::string copy = t.copy(fixture("static"), "setuid", 0755);
    ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(copy.c_str(), 04755), 0);
    judge_rows({{copy, supervisor, no, "set-user-ID, so the dynamic linker ignores LD_PRELOAD for it, and it is "
                                       "never supervised"}});
  }

  // Other dynamic linkers: musl's, the i386 one (whose library, where the
  // preload names the i386 build, is loaded into it all the same).
  std::string missing;
  std::vector<row> others;
  if (std::filesystem::exists(fixture("musl_dynamic"))) {
    others.push_back({"musl_dynamic", supervisor, sup,
                      "dynamically linked with /lib/ld-musl-x86_64.so.1 as its dynamic linker, not the GNU C "
                      "library's for x86-64 (/lib64/ld-linux-x86-64.so.2)"});
    others.push_back({"musl_dynamic", "", no, "not linked against libc.so.6 (it links libc.so)"});
    if (::getuid() == 0) {
      std::string copy = t.copy(fixture("musl_dynamic"), "setuid-musl", 0755);
      ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chmod(copy.c_str(), 04755), 0);
      others.push_back({copy, supervisor, no, "set-user-ID, so the dynamic linker ignores LD_PRELOAD for it, and "
                                              "it is never supervised"});
    }
  } else {
    missing += "musl-tools ";
  }
  if (std::filesystem::exists(fixture("dynamic_i386"))) {
    const std::string i386 = "is a dynamically linked i386 program (its dynamic linker is /lib/ld-linux.so.2)";
    others.push_back({"dynamic_i386", supervisor, sup, i386});
    others.push_back({"dynamic_i386", supervisor, sup, i386,
                      "the i386 library in it leaves the writes to descriptor 2 to the supervisor: each is marked "
                      "once",
                      true});
    others.push_back({"dynamic_i386", "", no, "32-bit program (i386)"});
    others.push_back({"dynamic_i386", "", yes, "dynamically linked against the C library", "", true});
  } else {
    missing += "gcc-multilib g++-multilib";
  }
  judge_rows(others);
  if (!missing.empty())
    VANTOREL_SKIP_MISSING(missing);
}

// Settings on --check's command line ask about `vantorel SETTINGS COMMAND`.
TEST(settings_given, are_the_ones_that_change_a_verdict) {
  const std::pair<std::vector<std::string>, bool> rows[] = {
      {{"--check", "ls"}, false},
      {{"-q", "-s", "red", "--check", "ls"}, false},
      {{"-d", "1", "--check", "ls"}, true},
      {{"--color=always", "--check", "ls"}, true},
      {{"-i", "ls", "--check", "ls"}, true},
      {{"--supervise=never", "--check", "ls"}, true},
  };
  for (const auto &[argv, given] : rows)
    EXPECT_EQ(settings_given(*parse_options(argv).value), given) << ::testing::PrintToString(argv);
}

// -i leaves alone the program named only: a compiler driver's diagnostics
// are written by its compiler proper, which the verdict names, with the
// command that leaves them alone too.
TEST_F(check, an_ignored_compiler_driver_is_partly_marked) {
  temp_dir t;
  std::string gcc = t.copy(fixture("dynamic"), "x86_64-linux-gnu-gcc-12");
  verdict v = check_command(gcc, context({"-i", gcc}), {"-c", "x.c"});
  EXPECT_EQ(v.kind, part) << v.reason;
  EXPECT_NE(v.reason.find("its diagnostics are written by cc1"), std::string::npos) << v.reason;
  EXPECT_EQ(v.remedy, "vantorel -i " + gcc + " -i \"$(" + gcc + " -print-prog-name=cc1)\" " + gcc + " -c x.c");
  // Any other program: not marked, and a note on the programs it starts.
  std::string other = t.copy(fixture("dynamic"), "tool");
  v = check_command(other, context({"-q", "-i", other}), {});
  EXPECT_EQ(v.kind, no);
  EXPECT_NE(v.note.find("what the programs it starts write is marked"), std::string::npos) << v.note;
  EXPECT_EQ(v.remedy, "vantorel -q " + other);
}

TEST(check_imports, descriptor_functions_do_not_count_as_output) {
  // Imports writev and close only: close is the library's, but writes nothing.
  temp_dir t;
  std::string src = t.write("p.c",
                            "#include <sys/uio.h>\n#include <unistd.h>\n"
                            "int main(void) { struct iovec v = {\"x\\n\", 2}; writev(2, &v, 1); return close(0); }\n");
  int status = -1;
  capture_output({"gcc", "-O1", "-o", t / "p", src}, &status);
  ASSERT_EQ(status, 0);
  check_context ctx = process_check_context(*parse_options({"--check", "p"}).value);
  ctx.is_terminal = [](int) { return true; };
  verdict v = check_command(t / "p", ctx);
  EXPECT_EQ(v.kind, marking::not_marked) << v.reason;
  EXPECT_NE(v.reason.find("writes only with writev"), std::string::npos) << v.reason;
}

}  // namespace
