// Ignored-programs test: a program is ignored when its path equals one item.
#include "configuration.hpp"
#include "environment.hpp"
#include "fds_text.hpp"
#include "tracked_set.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct IgnoreCase {
  const char *name;
  const char *filename;
  // Items are separated by commas and compared byte for byte: blanks and letter case count, so "
  // /bin/x" and "/BIN/X" do not match "/bin/x".
  const char *ignore;
  int expected;
};

void PrintTo(const IgnoreCase &row, std::ostream *os) { *os << row.name; }

class ignored_programs : public ::testing::TestWithParam<IgnoreCase> {};

TEST_P(ignored_programs, a_path_matches_whole_items_only) {
  const IgnoreCase &row = GetParam();
  // Both strings are quoted in the failure message, so a leading or trailing blank in an item can
  // be seen.
  EXPECT_EQ(is_program_ignored(row.filename, row.ignore), row.expected)
      << '"' << row.filename << "\" in \"" << row.ignore << '"';
}

// Near misses come in both directions: "/bin/" and "/bin/xy" each share a start with "/bin/x" and
// give 0. Where a near miss stands before the real item, as in "/bin/xx,/bin/x", the search has to
// go on and give 1. An empty name gives 0 even against ",,", whose items are empty too.
INSTANTIATE_TEST_SUITE_P(
    lists, ignored_programs,
    ::testing::Values(
        IgnoreCase{"alone", "/bin/x", "/bin/x", 1},
        IgnoreCase{"alone_with_comma", "/bin/x", "/bin/x,", 1},
        IgnoreCase{"among_others", "/bin/x", "/bin/a,/bin/x,/bin/b,", 1},
        IgnoreCase{"last_without_comma", "/bin/x", "/bin/a,/bin/x", 1},
        IgnoreCase{"empty_items", "/bin/x", ",,/bin/x,,", 1},
        IgnoreCase{"after_longer_item", "/bin/x", "/bin/xx,/bin/x", 1},
        IgnoreCase{"after_prefix_item", "/bin/x", "/bin/,/bin/x", 1},
        IgnoreCase{"base_name", "/bin/x", "x", 0},
        IgnoreCase{"item_is_prefix", "/bin/x", "/bin/", 0},
        IgnoreCase{"item_is_prefix_among_others", "/bin/xyz", "/bin/x,/bin/xy,", 0},
        IgnoreCase{"item_is_longer", "/bin/x", "/bin/xy", 0},
        IgnoreCase{"item_is_longer_path", "/bin/x", "/bin/x/y,/usr/bin/x", 0},
        IgnoreCase{"case", "/bin/x", "/BIN/X", 0},
        IgnoreCase{"leading_blank", "/bin/x", " /bin/x", 0},
        IgnoreCase{"trailing_blank", "/bin/x", "/bin/x ,/bin/y", 0},
        IgnoreCase{"empty_list", "/bin/x", "", 0},
        IgnoreCase{"commas_only", "/bin/x", ",,,", 0},
        IgnoreCase{"empty_name_commas_only", "", ",,", 0},
        IgnoreCase{"empty_name_empty_list", "", "", 0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
