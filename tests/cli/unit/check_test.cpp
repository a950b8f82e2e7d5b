// --check verdicts on real fixture programs (built by the tests' CMake),
// copies with changed modes, scripts and ELF headers written here.
#include <gtest/gtest.h>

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

#include "check.hpp"
#include "temp_dir.hpp"

using namespace vantorel_cli;

namespace {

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
    return ctx;
  }

  // The verdict must say `reason_part`; `marked` as expected.
  void expect(const std::string &command, bool marked, const std::string &reason_part,
              const check_context &ctx) {
    verdict v = check_command(command, ctx);
    EXPECT_EQ(v.marked, marked) << command << ": " << v.reason;
    EXPECT_NE(v.reason.find(reason_part), std::string::npos) << command << ": " << v.reason;
    EXPECT_EQ(v.remedy.empty(), marked) << command << ": " << v.remedy;
    std::string text = format_verdict(command, v);
    EXPECT_EQ(text.starts_with(command + (marked ? ": would be marked: " : ": not marked: ")), true) << text;
  }
  void expect(const std::string &command, bool marked, const std::string &reason_part) {
    expect(command, marked, reason_part, context());
  }
};

TEST_F(check, dynamic_c_programs_are_marked) {
  expect(fixture("dynamic"), true, "dynamically linked against the C library; output to descriptor 2 will be marked");
  expect("fixture_dynamic", true, fixture("dynamic"));  // found along PATH
  expect("/bin/ls", true, "dynamically linked");
  expect(fixture("dynamic"), true, "descriptors 1,2 will", context({"-d", "1,2"}));
}

TEST_F(check, programs_the_library_cannot_reach_run_supervised) {
  struct row {
    std::string program;
    std::vector<std::string> args;
    std::string kernel;
    bool terminal;
    bool marked, supervised;
    std::string says;
  };
  const std::string now = "6.18.44-fc";
  const row rows[] = {
      {"static", {}, now, true, true, true, "statically linked"},
      {"static", {}, now, true, true, true, "runs it supervised: a separate process receives its writes to descriptor 2"},
      {"static", {}, now, true, true, true, "set-user-ID programs started in it run without their privilege"},
      {"static", {"-d", "1,2"}, now, true, true, true, "writes to descriptors 1,2"},
      {"go_like", {}, now, true, true, true, "Go program"},
      {"static", {"--supervise=never"}, now, true, false, false, "--supervise=never keeps vantorel"},
      {"go_like", {"--supervise", "never"}, now, true, false, false, "Go program"},
      {"static", {}, "5.15.0-91-generic", true, false, false, "needs Linux 5.19 or later, and this kernel is 5.15.0"},
      {"static", {}, now, false, false, false, "descriptor 2 is not a terminal now"},
      {"static", {"--color=always"}, now, false, true, true, "supervised"},
      {"static", {"--color=never"}, now, true, false, false, "marking is switched off"},
      {"dynamic", {"--supervise=always"}, now, true, true, true, "--supervise=always is given"},
      {"dynamic", {}, now, true, true, false, "dynamically linked against the C library"},
      {"dynamic", {"--supervise=never"}, now, true, true, false, "dynamically linked against the C library"},
  };
  for (const row &r : rows) {
    terminal = r.terminal;
    check_context ctx = context(r.args);
    ctx.kernel_release = r.kernel;
    verdict v = check_command(fixture(r.program), ctx);
    std::string label = r.program + " " + r.kernel + (r.args.empty() ? "" : " " + r.args.front());
    EXPECT_EQ(v.marked, r.marked) << label << ": " << v.reason;
    EXPECT_EQ(v.supervised, r.supervised) << label << ": " << v.reason;
    EXPECT_EQ(v.out_of_reach, r.program != "dynamic") << label;
    EXPECT_NE(v.reason.find(r.says), std::string::npos) << label << ": " << v.reason;
    EXPECT_EQ(v.remedy.empty(), r.marked) << label << ": " << v.remedy;
  }
  // A set-user-ID program is never supervised.
  if (::getuid() == 0) {
    temp_dir t;
    std::string copy = t.copy(fixture("static"), "setuid", 0755);
    ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(copy.c_str(), 04755), 0);
    expect(copy, false, "never supervised");
  }
}

TEST_F(check, kinds_of_program_that_stay_unmarked) {
  expect(fixture("no_libc"), false, "not linked against libc.so.6 (it links libm.so.6)");
  expect(fixture("asan"), false, "AddressSanitizer");
  expect(fixture("writev_only"), false, "probably stays unmarked: it writes with writev, dprintf");
}

TEST_F(check, asan_program_with_link_order_check_off_is_marked) {
  verdict v = check_command(fixture("asan"), context());
  EXPECT_NE(v.remedy.find("ASAN_OPTIONS=verify_asan_link_order=0"), std::string::npos) << v.remedy;
  env["ASAN_OPTIONS"] = "detect_leaks=0:verify_asan_link_order=0";
  expect(fixture("asan"), true, "dynamically linked");
}

// An ELF header of another class or machine, enough for the check.
std::string elf_header(unsigned char cls, std::uint16_t machine) {
  std::string h(64, '\0');
  h[0] = 0x7f, h[1] = 'E', h[2] = 'L', h[3] = 'F';
  h[EI_CLASS] = static_cast<char>(cls);
  h[EI_DATA] = ELFDATA2LSB;
  h[EI_VERSION] = EV_CURRENT;
  h[16] = ET_EXEC;
  h[18] = static_cast<char>(machine & 0xff);
  h[19] = static_cast<char>(machine >> 8);
  return h;
}

TEST_F(check, other_classes_and_architectures) {
  temp_dir t;
  // Without program headers it has no interpreter: a static one.
  expect(t.write("i386", elf_header(ELFCLASS32, EM_386), 0755), true, "statically linked i386 program");
  expect(t.write("arm32", elf_header(ELFCLASS32, EM_ARM), 0755), false, "32-bit program (ARM)");
  expect(t.write("arm64", elf_header(ELFCLASS64, EM_AARCH64), 0755), false,
         "another architecture (AArch64)");
  std::string big = elf_header(ELFCLASS64, 0);
  big[EI_DATA] = ELFDATA2MSB;
  big[19] = 22;  // s390, big-endian
  expect(t.write("s390x", big, 0755), false, "another architecture (s390)");
}

TEST_F(check, scripts_are_judged_by_their_interpreter) {
  temp_dir t;
  expect(t.write("sh-script", "#!/bin/sh\necho hi >&2\n", 0755), true, "is run by /bin/sh");
  std::string via_env = t.write("env-script", "#!/usr/bin/env fixture_static\n", 0755);
  expect(via_env, true, "through env");
  expect(via_env, true, "statically linked");
  expect(t.write("env-s", "#!/usr/bin/env -S fixture_go_like --flag\n", 0755), true, "Go program");
  expect(t.write("nested", "#!" + via_env + "\n", 0755), true, "statically linked");
  expect(t.write("missing", "#!/nonexistent/interp -x\n", 0755), false, "/nonexistent/interp does not exist");
  expect(t.write("env-missing", "#!/usr/bin/env no-such-interpreter-x\n", 0755), false,
         "looks for no-such-interpreter-x along PATH: not found");
  expect(t.write("empty", "#!\n", 0755), false, "names no interpreter");
  // No #! and no ELF: execvp hands it to /bin/sh.
  expect(t.write("plain", "echo hi >&2\n", 0755), true, "/bin/sh runs it");
  // The interpreter on the ignore list is what counts.
  expect(t.path() + "/sh-script", false, "ignore list", context({"-i", "/bin/sh"}));
}

TEST_F(check, not_found_not_executable_not_a_file) {
  temp_dir t;
  expect("no-such-program-here", false, "no-such-program-here is not found along PATH");
  expect(t / "none", false, "does not exist");
  expect(t.write("data", "#!/bin/sh\n", 0644), false, "is not executable");
  expect(t.mkdir("dir"), false, "not a regular file");
}

TEST_F(check, set_user_and_group_id_copies) {
  if (::getuid() != 0)
    GTEST_SKIP() << "needs root to give a copy to another user";
  temp_dir t;
  std::string suid = t.copy(fixture("dynamic"), "suid", 04755);
  // Set-user-ID to oneself changes nothing; to another user it does.
  expect(suid, true, "dynamically linked");
  ASSERT_EQ(::chown(suid.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(suid.c_str(), 04755), 0);  // chown clears the bit
  expect(suid, false, "is set-user-ID, so the dynamic linker ignores LD_PRELOAD");
  std::string sgid = t.copy(fixture("dynamic"), "sgid", 02755);
  ASSERT_EQ(::chown(sgid.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(sgid.c_str(), 02755), 0);
  expect(sgid, false, "is set-group-ID");
  // Without group execute the bit means mandatory locking, not set-group-ID.
  std::string locking = t.copy(fixture("dynamic"), "locking", 02745);
  ASSERT_EQ(::chown(locking.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(locking.c_str(), 02745), 0);
  expect(locking, true, "dynamically linked");
}

TEST_F(check, file_capabilities_matter_to_users_but_root) {
  temp_dir t;
  std::string capped = t.copy(fixture("dynamic"), "capped");
  check_context ctx = context();
  ctx.has_file_capabilities = [&](const std::string &p) { return p == capped; };
  ctx.uid = 1000;
  expect(capped, false, "has file capabilities", ctx);
  ctx.uid = 0;
  expect(capped, true, "dynamically linked", ctx);
}

TEST_F(check, file_capabilities_read_from_the_xattr) {
  temp_dir t;
  std::string capped = t.copy(fixture("dynamic"), "capped");
  // struct vfs_cap_data, revision 2: CAP_NET_BIND_SERVICE permitted.
  const unsigned char cap[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  if (::setxattr(capped.c_str(), "security.capability", cap, sizeof cap, 0) != 0)
    GTEST_SKIP() << "cannot set file capabilities here: " << std::strerror(errno);
  check_context ctx = context();
  EXPECT_TRUE(ctx.has_file_capabilities(capped));
  EXPECT_FALSE(ctx.has_file_capabilities(fixture("dynamic")));
  ctx.uid = 1000;
  expect(capped, false, "has file capabilities", ctx);
}

TEST_F(check, ignore_list_settings_and_descriptors) {
  expect(fixture("dynamic"), false, "ignore list", context({"-i", "fixture_dynamic"}));
  env["VANTOREL_IGNORED_BINARIES"] = "/x," + fixture("dynamic");
  expect(fixture("dynamic"), false, "ignore list");
  env.erase("VANTOREL_IGNORED_BINARIES");
  expect(fixture("dynamic"), false, "--ignore: 'no-such-x' not found", context({"-i", "no-such-x"}));

  expect(fixture("dynamic"), false, "switched off: --color=never", context({"--color=never"}));
  env["NO_COLOR"] = "1";
  expect(fixture("dynamic"), false, "switched off: NO_COLOR is set");
  expect(fixture("dynamic"), true, "dynamically linked", context({"--style", "red"}));
  env.erase("NO_COLOR");
  env["TERM"] = "dumb";
  expect(fixture("dynamic"), false, "TERM is dumb");
  env.erase("TERM");

  terminal = false;
  expect(fixture("dynamic"), false, "descriptor 2 is not a terminal now");
  expect(fixture("dynamic"), false, "descriptors 1,2 are not a terminal", context({"-d", "1,2"}));
  expect(fixture("dynamic"), true, "dynamically linked", context({"--color=always"}));
}

TEST_F(check, only_the_chosen_descriptors_count) {
  std::set<int> terminals = {1};
  check_context ctx = context({"-d", "2"});
  ctx.is_terminal = [&](int fd) { return terminals.contains(fd); };
  expect(fixture("dynamic"), false, "descriptor 2 is not", ctx);
  ctx = context({"-d", "1,2"});
  ctx.is_terminal = [&](int fd) { return terminals.contains(fd); };
  expect(fixture("dynamic"), true, "will be marked", ctx);
}

TEST(read_elf, dynamic_fixture) {
  std::string error;
  auto info = read_elf(fixture("dynamic"), error);
  ASSERT_TRUE(info) << error;
  EXPECT_TRUE(info->elf64);
  EXPECT_EQ(info->machine, EM_X86_64);
  EXPECT_TRUE(info->has_interpreter);
  EXPECT_EQ(info->interpreter, "/lib64/ld-linux-x86-64.so.2");
  EXPECT_EQ(info->needed, std::vector<std::string>{"libc.so.6"});
  // fputs of a constant becomes fwrite; the symbol is fwrite@GLIBC_2.2.5.
  EXPECT_TRUE(info->imports.contains("fwrite")) << "version suffix stripped";
  EXPECT_FALSE(info->go);
}

TEST(read_elf, go_build_info_found_without_section_headers) {
  temp_dir t;
  std::ifstream in(fixture("dynamic"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Section headers gone (as after sstrip), build info magic in the data.
  Elf64_Ehdr eh;
  std::memcpy(&eh, bytes.data(), sizeof eh);
  eh.e_shoff = 0;
  eh.e_shnum = 0;
  eh.e_shstrndx = 0;
  std::memcpy(bytes.data(), &eh, sizeof eh);
  std::string plain = t.write("plain", bytes, 0755);
  std::string error;
  auto info = read_elf(plain, error);
  ASSERT_TRUE(info) << error;
  EXPECT_FALSE(info->go);
  EXPECT_EQ(info->needed, std::vector<std::string>{"libc.so.6"}) << "from the dynamic segment";
  auto go = read_elf(t.write("go", bytes + std::string("\xff Go buildinf:\x08\x02", 16), 0755), error);
  ASSERT_TRUE(go) << error;
  EXPECT_TRUE(go->go);
}

TEST(read_elf, not_elf_and_truncated) {
  temp_dir t;
  std::string error;
  EXPECT_FALSE(read_elf(t.write("text", "hello"), error));
  EXPECT_FALSE(read_elf(t / "missing", error));
  // A header cut short, and one whose tables point past the end: no crash.
  std::string header = elf_header(ELFCLASS64, EM_X86_64);
  EXPECT_FALSE(read_elf(t.write("short", header.substr(0, 20)), error));
  Elf64_Ehdr eh{};
  std::memcpy(&eh, header.data(), sizeof eh);
  eh.e_phoff = 1 << 20;
  eh.e_phnum = 5;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_shoff = 1 << 20;
  eh.e_shnum = 5;
  eh.e_shentsize = sizeof(Elf64_Shdr);
  std::string bad(reinterpret_cast<const char *>(&eh), sizeof eh);
  auto info = read_elf(t.write("bad", bad), error);
  ASSERT_TRUE(info) << error;
  EXPECT_FALSE(info->has_interpreter);
}

TEST(interposed_functions, cover_what_the_library_exports) {
  std::ifstream in(VANTOREL_INTERPOSERS_LIST);
  ASSERT_TRUE(in) << VANTOREL_INTERPOSERS_LIST;
  std::set<std::string> exported;
  std::string name;
  while (in >> name)
    exported.insert(name);
  ASSERT_FALSE(exported.empty());
  const auto &ours = interposed_functions();
  for (const std::string &f : exported)
    EXPECT_TRUE(std::find(ours.begin(), ours.end(), f) != ours.end()) << f << " is exported but not known";
  for (const std::string &f : {"write", "fwrite", "printf", "error", "perror", "puts"}) {
    const auto &output = marked_output_functions();
    EXPECT_TRUE(std::find(output.begin(), output.end(), f) != output.end()) << f;
  }
  for (const std::string &f : {"dup2", "close", "execve"}) {
    const auto &output = marked_output_functions();
    EXPECT_TRUE(std::find(output.begin(), output.end(), f) == output.end()) << f;
  }
  for (const std::string &f : unmarked_output_functions())
    EXPECT_FALSE(exported.contains(f)) << f;
}

TEST(check_hint, descriptor_functions_do_not_count_as_output) {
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
  EXPECT_FALSE(v.marked) << v.reason;
  EXPECT_NE(v.reason.find("writes with writev"), std::string::npos) << v.reason;
}

}  // namespace
