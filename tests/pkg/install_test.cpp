// The tree made by `cmake --install` into a staging prefix: the files are
// where they belong, and the installed command preloads the installed
// library (not the build tree's) and colours a real program's standard
// error on a terminal, also after the whole tree has been moved.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "harness.hpp"

namespace fs = std::filesystem;

namespace {

// Runs `command` through sh; returns its exit status.
int shell(const std::string &command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string without(std::string text, std::string_view piece) {
  for (std::size_t at; (at = text.find(piece)) != std::string::npos;)
    text.erase(at, piece.size());
  return text;
}

// The line of `text` that assigns LD_PRELOAD, without an "export " in front.
std::string preload_assignment(const std::string &text) {
  std::size_t at = text.find("LD_PRELOAD=");
  if (at == std::string::npos)
    return "";
  return text.substr(at, text.find('\n', at) - at);
}

class installed_tree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = VANTOREL_PKG_TEST_DIR "/install-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch = pattern;
    prefix = scratch / "first" / "usr";
    std::string install = "'" CMAKE_COMMAND_PATH "' --install '" VANTOREL_BUILD_DIR
                          "' --prefix '" + prefix.string() + "' >'" +
                          (scratch / "install.log").string() + "' 2>&1";
    ASSERT_EQ(shell(install), 0) << install;
  }
  static void TearDownTestSuite() { fs::remove_all(scratch); }

  // The error of `ls /nonexistent` as the installed command shows it on a
  // terminal, next to the same run without any preloading.
  static void expect_coloured_ls(const fs::path &root) {
    probe_options plain;
    plain.preload = false;
    plain.fds = {{1, channel::pipe}, {2, channel::terminal}};
    // Through env, so that ls's argv[0] (which starts its message) is the same.
    probe_result reference = run_probe("/usr/bin/env", {"ls", "/nonexistent"}, plain);
    ASSERT_NE(reference.terminal.find("/nonexistent"), std::string::npos) << reference;

    probe_result r = run_probe((root / "bin/vantorel").string(), {"ls", "/nonexistent"}, plain);
    EXPECT_EQ(r.exit_code, reference.exit_code) << r;
    EXPECT_EQ(r.pipes[1], "") << r;
    EXPECT_EQ(r.terminal.substr(0, default_pre.size()), default_pre) << r;
    EXPECT_EQ(without(without(r.terminal, default_pre), default_post), reference.terminal) << r;
  }

  // The library the installed command would preload, from --print-env.
  static void expect_preloads_from(const fs::path &root) {
    probe_options opt;
    opt.preload = false;
    opt.fds = {{1, channel::pipe}, {2, channel::pipe}};
    probe_result r = run_probe((root / "bin/vantorel").string(), {"--print-env"}, opt);
    ASSERT_EQ(r.exit_code, 0) << r;
    // With the i386 build installed beside it, through $LIB.
    std::string library = VANTOREL_I386_INSTALLED
                              ? (root / "$LIB/vantorel/libvantorel.so.0").string()
                              : (root / VANTOREL_INSTALL_PKGLIBDIR / "libvantorel.so.0").string();
    EXPECT_EQ(without(preload_assignment(r.pipes[1]), "'"), "LD_PRELOAD=" + library) << r;
  }

  static inline fs::path scratch;
  static inline fs::path prefix;
};

TEST_F(installed_tree, holds_the_command_library_manual_completions_and_documents) {
  struct expected_file {
    const char *path;
    bool executable;
  };
  const std::vector<expected_file> files = {
      {VANTOREL_INSTALL_BINDIR "/vantorel", true},
      {VANTOREL_INSTALL_PKGLIBDIR "/libvantorel.so.0", false},
      {VANTOREL_INSTALL_MANDIR "/man1/vantorel.1.gz", false},
      {VANTOREL_INSTALL_DATADIR "/bash-completion/completions/vantorel", false},
      {VANTOREL_INSTALL_DATADIR "/zsh/site-functions/_vantorel", false},
      {VANTOREL_INSTALL_DATADIR "/fish/vendor_completions.d/vantorel.fish", false},
      {VANTOREL_INSTALL_DOCDIR "/README.md", false},
      {VANTOREL_INSTALL_DOCDIR "/copyright", false},
      {VANTOREL_INSTALL_DOCDIR "/changelog.Debian.gz", false},
  };
  std::vector<expected_file> all = files;
  if (VANTOREL_I386_INSTALLED)
    for (const char *i386 : std::initializer_list<const char *>{VANTOREL_I386_INSTALLED_FILES})
      all.push_back({i386, false});
  for (const expected_file &f : all) {
    fs::path path = prefix / f.path;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path << " is missing";
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ((st.st_mode & S_IXUSR) != 0, f.executable) << path;
  }
  // Nothing a linker would pick up: the library is only ever preloaded.
  EXPECT_FALSE(fs::exists(prefix / VANTOREL_INSTALL_PKGLIBDIR / "libvantorel.so"));
  // The page is gzip'd without a file name or time stamp in its header.
  std::string header = (scratch / "header").string();
  ASSERT_EQ(shell("head -c 10 '" + (prefix / VANTOREL_INSTALL_MANDIR "/man1/vantorel.1.gz").string() +
                  "' | od -An -tx1 >'" + header + "'"),
            0);
  std::FILE *f = std::fopen(header.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char bytes[64] = {};
  std::size_t n = std::fread(bytes, 1, sizeof bytes - 1, f);
  std::fclose(f);
  // ID1 ID2 CM FLG(0: no name) MTIME(0) XFL(2: best compression)
  EXPECT_EQ(std::string(bytes, n), " 1f 8b 08 00 00 00 00 00 02 03\n");
}

TEST_F(installed_tree, command_uses_its_own_library_and_keeps_doing_so_after_a_move) {
  expect_preloads_from(prefix);
  expect_coloured_ls(prefix);

  fs::path moved = scratch / "elsewhere" / "deeper";
  fs::create_directories(moved);
  fs::rename(scratch / "first", moved / "root");
  fs::path moved_prefix = moved / "root" / "usr";
  expect_preloads_from(moved_prefix);
  expect_coloured_ls(moved_prefix);
  fs::rename(moved / "root", scratch / "first");
}

}  // namespace
