// The library's functions as --check knows them: the link test's list, and
// which of them write.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

#include "library_functions.hpp"

using namespace vantorel_cli;

namespace {

TEST(interposed_functions, cover_what_the_library_exports) {
  std::ifstream in(VANTOREL_INTERPOSERS_LIST);
  ASSERT_TRUE(in) << VANTOREL_INTERPOSERS_LIST;
  std::set<std::string> exported;
  std::string name;
  while (in >> name)
    exported.insert(name);
  ASSERT_FALSE(exported.empty());
  // The list is the link test's, read at build time.
  const auto &ours = interposed_functions();
  EXPECT_EQ(std::set<std::string>(ours.begin(), ours.end()), exported);
  // Every descriptor and exec function the library exports writes nothing:
  // a new one must not make a program that calls it count as marked.
  const auto &output = marked_output_functions();
  for (const std::string &f : exported)
    if (f.starts_with("dup") || f.starts_with("close") || f.starts_with("exec") || f.starts_with("fcntl") ||
        f.starts_with("posix_spawn") || f == "fclose" || f.starts_with("freopen") || f.ends_with("fork") || f == "system" || f == "popen")
      EXPECT_TRUE(std::find(output.begin(), output.end(), f) == output.end()) << f << " counted as output";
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

}  // namespace
