// Ignored-programs test: a program is ignored when its path equals one item.
#include "configuration.hpp"
#include "environment.hpp"
#include "fds_text.hpp"
#include "tracked_set.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs is_program_ignored over a table of program path, comma-separated list and expected result,
// each row a test of its own. A row expects 1 only where a whole item equals the path byte for
// byte. Case and blanks count, stray commas do not, and an empty path does not match the empty
// items between commas.
struct IgnoreCase {
  const char *name;
  const char *filename;
  const char *ignore;
  int expected;
};

// Has to stay in IgnoreCase's namespace: GoogleTest finds PrintTo by argument-dependent lookup and
// would otherwise print the row's raw bytes.
void PrintTo(const IgnoreCase &row, std::ostream *os) { *os << row.name; }

class IgnoredProgramTest : public ::testing::TestWithParam<IgnoreCase> {};

TEST_P(IgnoredProgramTest, MatchesWholeItemsOnly) {
  const IgnoreCase &row = GetParam();
  EXPECT_EQ(is_program_ignored(row.filename, row.ignore), row.expected)
      << '"' << row.filename << "\" in \"" << row.ignore << '"';
}

// /bin/xyz against "/bin/x,/bin/xy," expects 0: both items are prefixes of the path, so a
// comparison that stopped at the item's end would wrongly match.
INSTANTIATE_TEST_SUITE_P(
    Lists, IgnoredProgramTest,
    ::testing::Values(
        IgnoreCase{"Alone", "/bin/x", "/bin/x", 1},
        IgnoreCase{"AloneWithComma", "/bin/x", "/bin/x,", 1},
        IgnoreCase{"AmongOthers", "/bin/x", "/bin/a,/bin/x,/bin/b,", 1},
        IgnoreCase{"LastWithoutComma", "/bin/x", "/bin/a,/bin/x", 1},
        IgnoreCase{"EmptyItems", "/bin/x", ",,/bin/x,,", 1},
        IgnoreCase{"AfterLongerItem", "/bin/x", "/bin/xx,/bin/x", 1},
        IgnoreCase{"AfterPrefixItem", "/bin/x", "/bin/,/bin/x", 1},
        IgnoreCase{"BaseName", "/bin/x", "x", 0},
        IgnoreCase{"ItemIsPrefix", "/bin/x", "/bin/", 0},
        IgnoreCase{"ItemIsPrefixAmongOthers", "/bin/xyz", "/bin/x,/bin/xy,", 0},
        IgnoreCase{"ItemIsLonger", "/bin/x", "/bin/xy", 0},
        IgnoreCase{"ItemIsLongerPath", "/bin/x", "/bin/x/y,/usr/bin/x", 0},
        IgnoreCase{"Case", "/bin/x", "/BIN/X", 0},
        IgnoreCase{"LeadingBlank", "/bin/x", " /bin/x", 0},
        IgnoreCase{"TrailingBlank", "/bin/x", "/bin/x ,/bin/y", 0},
        IgnoreCase{"EmptyList", "/bin/x", "", 0},
        IgnoreCase{"CommasOnly", "/bin/x", ",,,", 0},
        IgnoreCase{"EmptyNameCommasOnly", "", ",,", 0},
        IgnoreCase{"EmptyNameEmptyList", "", "", 0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
