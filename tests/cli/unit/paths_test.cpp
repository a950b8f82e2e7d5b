// PATH search, symbolic-link resolution, the library's location and the paths
// of a shell, on temporary directories.
#include <gtest/gtest.h>

#include <filesystem>

#include <cerrno>

#include <sys/stat.h>

#include "paths.hpp"
#include "temp_dir.hpp"

using namespace vantorel_cli;

namespace {

// Exercises the path functions on small trees that each test builds in its own temp_dir, where "t
// / name" gives the full path of an entry and write returns the path it wrote. Lookups along PATH
// come first, then how the library is located and named for preloading, then the rules for
// normalising paths, reading files and finding what keeps other users out. Several tests grow one
// tree step by step, so the order of their writes and checks matters. A few look at the host
// itself, such as its bash and the directory of the running test program.
TEST(find_program, finds_the_first_executable_file_along_path) {
  temp_dir t;
  t.mkdir("a");
  t.mkdir("b");
  t.mkdir("c");
  t.write("a/tool", "not executable", 0644);
  t.mkdir("b/tool");  // a directory is no program
  t.write("c/tool", "#!/bin/sh\n", 0755);
  t.write("a/other", "#!/bin/sh\n", 0755);
  // Searching for tool passes a, where the file has no execute bit, and b, where the name is a
  // directory, before it finds c/tool. The search for other stops at a, so the order of the list
  // is kept.
  std::string path = t / "a" + ":" + t / "b" + ":" + t / "c";
  EXPECT_EQ(find_program("tool", path), t / "c/tool");
  EXPECT_EQ(find_program("other", path), t / "a/other");
  EXPECT_EQ(find_program("missing", path), std::nullopt);
  // An empty PATH finds nothing; it does not stand for the current directory.
  EXPECT_EQ(find_program("tool", ""), std::nullopt);
  EXPECT_EQ(find_program("", path), std::nullopt);
  // With a slash: as given, when it exists.
  EXPECT_EQ(find_program(t / "a/tool", path), t / "a/tool");
  EXPECT_EQ(find_program(t / "a/none", path), std::nullopt);
}

TEST(ignore_entry, resolves_a_bare_name_and_symbolic_links) {
  temp_dir t;
  t.mkdir("real");
  std::string real = t.write("real/prog", "#!/bin/sh\n", 0755);
  t.mkdir("bin");
  // A relative target is read from the directory of the link, so this goes from bin up and into
  // real.
  t.symlink("../real/prog", "bin/prog");    // relative link
  t.symlink(t / "bin/prog", "bin/again");   // link to a link
  t.symlink(t / "real", "realdir");         // linked directory
  // The first directory does not exist and has to be passed over without an error.
  std::string path = "/nonexistent:" + t / "bin";
  // Six spellings of one program, through bare names, a chain of links, a linked directory and a
  // "..". All must come out as the same real path, since an entry kept under one of its other
  // names would not match the rest.
  for (const std::string &entry : {std::string("prog"), std::string("again"), t / "bin/prog",
                                   t / "bin/again", t / "realdir/prog", t / "bin/../real/prog"}) {
    auto r = ignore_entry(entry, path);
    ASSERT_TRUE(r) << entry << ": " << r.error;
    EXPECT_EQ(*r.value, real) << entry;
  }
  auto missing = ignore_entry("no-such-program", path);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error.find("'no-such-program' not found along PATH"), std::string::npos) << missing.error;
  // The link is there but its target is not, so finding the name is not enough: resolving it has
  // to fail with an error that names the entry.
  t.symlink(t / "gone", "bin/dangling");
  auto dangling = ignore_entry(t / "bin/dangling", path);
  ASSERT_FALSE(dangling);
  EXPECT_NE(dangling.error.find("dangling"), std::string::npos) << dangling.error;
  t.write("bin/a,b", "#!/bin/sh\n", 0755);
  EXPECT_FALSE(ignore_entry(t / "bin/a,b", path)) << "a comma would split the list";
}

// One tree grows from no library to three candidates, and none is removed. Each new one must win
// over those before it, which proves the order: override, beside the command, installed. Writing
// them all at the start would hide the lower places.
TEST(locate_library, finds_it_beside_then_installed_unless_overridden) {
  temp_dir t;
  std::string bin = t.mkdir("prefix/bin");
  t.mkdir("prefix/lib/x86_64-linux-gnu/vantorel");
  const std::string rel = "../lib/x86_64-linux-gnu/vantorel";

  auto none = locate_library(nullptr, bin, rel);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error.find("library not found"), std::string::npos) << none.error;

  // The one-byte content will do, because without a list of 32-bit directories the file is not
  // checked for being ELF.
  std::string installed = t.write("prefix/lib/x86_64-linux-gnu/vantorel/libvantorel.so.0", "x");
  auto r = locate_library(nullptr, bin, rel);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(*r.value, installed) << "normalised, no ../ left";

  std::string beside = t.write("prefix/bin/libvantorel.so.0", "x");
  r = locate_library(nullptr, bin, rel);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(*r.value, beside);

  std::string other = t.write("other.so", "x");
  r = locate_library(other.c_str(), bin, rel);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(*r.value, other);
  // An empty override is no override.
  r = locate_library("", bin, rel);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(*r.value, beside);
}

// The rules for a path that goes into LD_PRELOAD: it must be absolute, name an existing file that
// is no directory, and hold no character that separates entries.
TEST(locate_library, refuses_what_cannot_be_preloaded_and_says_why) {
  temp_dir t;
  std::string bin = t.mkdir("bin");
  EXPECT_FALSE(locate_library("libvantorel.so.0", bin, ".")) << "relative override";
  EXPECT_FALSE(locate_library((t / "missing.so").c_str(), bin, "."));
  EXPECT_FALSE(locate_library(bin.c_str(), bin, ".")) << "a directory";
  EXPECT_FALSE(locate_library(nullptr, "", ".")) << "own place unknown";
  // The dynamic linker splits LD_PRELOAD at colons and blanks, so such a path would fall apart
  // into several names. A tab is refused in the same way.
  for (const char *dir : {"with:colon", "with blank", "with\ttab"}) {
    std::string d = t.mkdir(dir);
    std::string lib = t.write(std::string(dir) + "/libvantorel.so.0", "x");
    auto beside = locate_library(nullptr, d, ".");
    ASSERT_FALSE(beside) << dir;
    EXPECT_NE(beside.error.find("split LD_PRELOAD"), std::string::npos) << beside.error;
    // The same library is refused as an override too, with a harmless own directory, so the check
    // covers both ways in.
    EXPECT_FALSE(locate_library(lib.c_str(), bin, ".")) << dir;
  }
}

TEST(own_directory, is_the_test_programs_directory) {
  std::string dir = own_directory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
  struct stat st {};
  // Looks for the test program by its file name, so renaming that build target means changing this
  // line.
  EXPECT_EQ(::stat((dir + "/vantorel_cli_unit_tests").c_str(), &st), 0) << dir;
}

TEST(shell_paths, give_every_name_and_the_resolved_target) {
  temp_dir t;
  t.mkdir("usr/bin");
  t.mkdir("opt");
  std::string real = t.write("usr/bin/dash", "#!/bin/true\n", 0755);
  t.symlink("dash", "usr/bin/sh");
  t.symlink(t / "usr/bin", "bin");  // a merged-/usr style directory link
  t.write("opt/sh", "not executable", 0644);
  // bin is a link to usr/bin, so sh is reachable as bin/sh and usr/bin/sh, and both resolve to
  // usr/bin/dash. The sh in opt has no execute bit and must not show up.
  std::string path = t / "bin" + ":" + t / "opt" + ":" + t / "usr/bin";
  std::vector<std::string> paths = shell_paths("sh", nullptr, path);
  // /bin, /usr/bin and /usr/local/bin of the host come last; only ours here.
  std::vector<std::string> ours;
  for (const std::string &p : paths)
    if (p.starts_with(t.path()))
      ours.push_back(p);
  // Each name is followed by its resolved target, and a path already listed is not repeated: dash
  // comes right after bin/sh and not again after usr/bin/sh.
  EXPECT_EQ(ours, (std::vector<std::string>{t / "bin/sh", real, t / "usr/bin/sh"}));

  // $SHELL first when it names this shell.
  paths = shell_paths("sh", (t / "bin/sh").c_str(), "");
  // An ASSERT, since the next lines index the first two elements.
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[0], t / "bin/sh");
  EXPECT_EQ(paths[1], real);
  // $SHELL names sh while bash is asked for, so it must be left out and not merely moved down.
  paths = shell_paths("bash", (t / "bin/sh").c_str(), "");
  EXPECT_TRUE(std::find(paths.begin(), paths.end(), t / "bin/sh") == paths.end());
}

TEST(shell_paths, find_the_hosts_bash_under_all_its_names) {
  std::vector<std::string> paths = shell_paths("bash", nullptr, "/usr/bin:/bin");
  auto target = resolved_path("/bin/bash");
  // The test needs a host with /bin/bash; without it there is nothing to compare.
  ASSERT_TRUE(target);
  for (const std::string &p : {std::string("/bin/bash"), std::string("/usr/bin/bash"), *target}) {
    struct stat st {};
    // A host may lack one of these names, so only those that exist are required in the list.
    if (::stat(p.c_str(), &st) == 0)
      EXPECT_TRUE(std::find(paths.begin(), paths.end(), p) != paths.end()) << p;
  }
}

}  // namespace

// A prefix with the 64-bit build at lib/x86_64-linux-gnu/vantorel and,
// as asked, 32-bit ELF files (or something else) in the 32-bit places.
struct lib_layout_case {
  // Shown when a case fails, as the paths alone would not tell which layout was meant.
  const char *label;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, content
  // True when the result should hold $LIB in place of the directory, false when the plain path
  // must come back.
  bool named_by_token;
};

// The dynamic linker replaces $LIB with a directory that depends on the ABI of the program being
// started, so one LD_PRELOAD entry can serve 64-bit and 32-bit programs. That only helps when a
// fitting build is in each place it may expand to, otherwise some programs would be pointed at a
// missing or wrong file.
TEST(preload_name, names_the_library_through_LIB_only_when_every_abi_finds_its_build) {
  // The start of an ELF header: the magic, then the class byte, 1 for 32-bit and 2 for 64-bit.
  // This is enough to tell the builds apart.
  const std::string elf32("\177ELF\001\001\001", 7), elf64("\177ELF\002\001\001", 7);
  const std::string own = "lib/x86_64-linux-gnu/vantorel/libvantorel.so.0";
  const std::string biarch = "lib32/vantorel/libvantorel.so.0";
  const std::string multiarch = "lib/i386-linux-gnu/vantorel/libvantorel.so.0";
  // Only the first layout is complete. Each of the others spoils a single 32-bit place, by leaving
  // the file out or by giving it the wrong content, so one bad place is enough to fall back to the
  // plain path.
  const lib_layout_case cases[] = {
      {"both 32-bit places", {{own, elf64}, {biarch, elf32}, {multiarch, elf32}}, true},
      {"no multiarch one", {{own, elf64}, {biarch, elf32}}, false},
      {"no biarch one", {{own, elf64}, {multiarch, elf32}}, false},
      {"a 64-bit file in a 32-bit place", {{own, elf64}, {biarch, elf32}, {multiarch, elf64}}, false},
      {"not ELF there", {{own, elf64}, {biarch, "x"}, {multiarch, elf32}}, false},
  };
  const lib_token_dirs dirs{"lib/x86_64-linux-gnu", {"lib32", "lib/i386-linux-gnu"}};
  for (const lib_layout_case &c : cases) {
    // A new directory for each case, so that files of an earlier layout cannot complete a later
    // one.
    temp_dir t;
    for (const auto &[path, content] : c.files) {
      t.mkdir(std::filesystem::path(path).parent_path().string());
      t.write(path, content);
    }
    const std::string library = t / own;
    EXPECT_EQ(preload_name(library, dirs),
              c.named_by_token ? t.path() + "/$LIB/vantorel/libvantorel.so.0" : library)
        << c.label;
  }

  // A complete layout, so that the plain paths expected below come from the changed argument or
  // root and not from a missing build.
  temp_dir t;
  for (const std::string &path : {own, biarch, multiarch}) {
    t.mkdir(std::filesystem::path(path).parent_path().string());
    t.write(path, path == own ? elf64 : elf32);
  }
  // Without 32-bit directories (no i386 build), or elsewhere than in the
  // 64-bit place, the library keeps its path.
  EXPECT_EQ(preload_name(t / own, {"lib/x86_64-linux-gnu", {}}), t / own);
  EXPECT_EQ(preload_name(t / biarch, dirs), t / biarch);
  // A root the dynamic linker would read a token in.
  std::string odd = t.mkdir("$ORIGIN");
  for (const std::string &path : {own, biarch, multiarch}) {
    t.mkdir("$ORIGIN/" + std::filesystem::path(path).parent_path().string());
    t.write("$ORIGIN/" + path, path == own ? elf64 : elf32);
  }
  EXPECT_EQ(preload_name(odd + "/" + own, dirs), odd + "/" + own);

  // locate_library finds the build tree's layout beside the command first,
  // and names it through $LIB.
  auto r = locate_library(nullptr, t.path(), "../lib/x86_64-linux-gnu/vantorel", dirs);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(*r.value, t.path() + "/$LIB/vantorel/libvantorel.so.0");
  // An override is used as it is given.
  r = locate_library((t / own).c_str(), "/nowhere", ".", dirs);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(*r.value, t / own);
}

TEST(expand_lib_token, replaces_both_spellings_and_only_the_whole_token) {
  // $LIBRARY stays, because the token must end where the name ends and not merely match its first
  // letters. A repeated token is replaced each time, and $ORIGIN is left for the linker.
  const std::pair<const char *, const char *> cases[] = {
      {"/usr/$LIB/vantorel/libvantorel.so.0", "/usr/lib/x86_64-linux-gnu/vantorel/libvantorel.so.0"},
      {"/usr/${LIB}/x.so", "/usr/lib/x86_64-linux-gnu/x.so"},
      {"/a/$LIB/$LIB", "/a/lib/x86_64-linux-gnu/lib/x86_64-linux-gnu"},
      {"/a/$LIBRARY/x.so", "/a/$LIBRARY/x.so"},
      {"/a/$ORIGIN/x.so", "/a/$ORIGIN/x.so"},
      {"/a/b.so", "/a/b.so"},
      {"$LIB", "lib/x86_64-linux-gnu"},
  };
  for (const auto &[entry, expanded] : cases)
    EXPECT_EQ(expand_lib_token(entry, "lib/x86_64-linux-gnu"), expanded) << entry;
}

namespace {

// Paths as written, with "." and "x/.." taken out; no symbolic link is
// looked at.
TEST(normal_path, drops_dots_and_each_name_before_dot_dot) {
  // A ".." takes away the name before it, and at the root it is dropped. In a relative path one
  // with nothing left to cancel is kept: in "a/../../b/c/.." the a and c go and "../b" remains. A
  // path that cancels out fully gives "", not ".". As links are not followed, the result can
  // differ from what the system opens when a name before ".." is a link.
  const std::pair<const char *, const char *> rows[] = {
      {"/usr/bin/../lib/x86_64-linux-gnu/vantorel/libvantorel.so.0", "/usr/lib/x86_64-linux-gnu/vantorel/libvantorel.so.0"},
      {"/a//b/./../c", "/a/c"},
      {"/a/b/../../..", "/"},
      {"/..", "/"},
      {"a/./b/", "a/b"},
      {"x/../..", ".."},
      {"../../x/..", "../.."},
      {"a/../../b/c/..", "../b"},
      {"a/..", ""},
      {"", ""},
  };
  for (const auto &[path, normal] : rows)
    EXPECT_EQ(normal_path(path), normal) << path;
}

TEST(read_text_file, reads_a_small_regular_file_and_refuses_the_rest) {
  temp_dir t;
  // The limit is inclusive: this text is exactly 8 bytes long, and the 9 bytes of "big" below are
  // refused.
  EXPECT_EQ(read_text_file(t.write("f", "one\ntwo\n"), 8), "one\ntwo\n");
  // An empty file is a success with an empty string, distinct from the empty optional of a
  // failure.
  EXPECT_EQ(read_text_file(t.write("empty", ""), 8), "");
  const std::pair<std::string, int> refused[] = {
      {t.write("big", std::string(9, 'x')), EFBIG},
      {t.mkdir("dir"), EISDIR},
      {t / "missing", ENOENT},
      {"/dev/null", EINVAL},
  };
  for (const auto &[path, err] : refused) {
    // Cleared first, so that the value checked was set by this call and not left over from an
    // earlier row.
    errno = 0;
    EXPECT_FALSE(read_text_file(path, 8)) << path;
    EXPECT_EQ(errno, err) << path;
  }
}

}  // namespace

namespace {

// What keeps other users from a file: a directory they may not search on
// the way (as written or resolved), or the file's own mode.
TEST(blocked_for_others, names_the_directory_or_file_in_the_way) {
  temp_dir t;
  // Modes are set with chmod, which the umask does not alter. The root has to be open as well, or
  // it would be the directory in the way for all the paths below.
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  std::string open_dir = t.mkdir("open");
  std::string shut_dir = t.mkdir("shut");
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shut_dir.c_str(), 0700), 0);
  std::string readable = t.write("open/lib.so", "x", 0644);
  std::string private_file = t.write("open/private.so", "x", 0600);
  // The file itself is readable by everyone; only the directory above it stops others, so the
  // directory is what must be named.
  std::string hidden = t.write("shut/lib.so", "x", 0644);
  std::string link = t.symlink(hidden, "open/link.so");
  EXPECT_EQ(blocked_for_others(readable), "");
  EXPECT_EQ(blocked_for_others(private_file), private_file + " (mode 0600)");
  EXPECT_EQ(blocked_for_others(hidden), shut_dir + " (mode 0700)");
  EXPECT_EQ(blocked_for_others(link), shut_dir + " (mode 0700)") << "through the link's target";
  // A missing file is not reported as blocked, so an empty answer does not prove that the file
  // exists.
  EXPECT_EQ(blocked_for_others(t / "open/missing.so"), "");
  // A $LIB in the name: each build that is there.
  t.mkdir("open/lib64");
  t.mkdir("open/lib32");
  ASSERT_EQ(::chmod((t / "open/lib64").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((t / "open/lib32").c_str(), 0700), 0);
  t.write("open/lib64/libvantorel.so.0", "x", 0644);
  const lib_token_dirs dirs{"lib64", {"lib32"}};
  // lib32 is closed already, but it holds no build yet and so does not count. Once the next line
  // writes one there, the same call has to name that directory.
  EXPECT_EQ(library_blocked_for_others(open_dir + "/$LIB/libvantorel.so.0", dirs), "") << "no 32-bit build there";
  t.write("open/lib32/libvantorel.so.0", "x", 0644);
  EXPECT_EQ(library_blocked_for_others(open_dir + "/$LIB/libvantorel.so.0", dirs), t / "open/lib32 (mode 0700)");
}

}  // namespace
