// Descriptor-list reader: which parts of "2,5,300," become tracked.
#include "tracked_state.hpp"

namespace {

struct ReadCase {
  const char *name;
  const char *text;
  TrackedSet expected;
};

void PrintTo(const ReadCase &row, std::ostream *os) { *os << row.name; }

using list_reading = TrackedStateWithParam<ReadCase>;

TEST_P(list_reading, tracks_what_the_reading_rules_take_from_each_text) {
  tracked_fds_read(GetParam().text);
  EXPECT_EQ(current_set(), GetParam().expected) << '"' << GetParam().text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    texts, list_reading,
    ::testing::Values(
        ReadCase{"empty", "", {}},
        ReadCase{"no_comma", "2", {}},
        ReadCase{"one_item", "2,", {{2}, {}}},
        ReadCase{"last_item_without_comma", "1,2", {{1}, {}}},
        ReadCase{"empty_items", ",,2,,7,", {{2, 7}, {}}},
        ReadCase{"negative", "-1,3,", {{3}, {}}},
        ReadCase{"no_digits_reads_as_zero", "x,", {{0}, {}}},
        ReadCase{"table_and_list", "2,5,300,", {{2, 5}, {300}}},
        ReadCase{"table_boundary", "255,256,", {{255}, {256}}},
        ReadCase{"interleaved", "1,300,2,301,", {{1, 2}, {300, 301}}},
        ReadCase{"list_order_is_text_order", "900,300,256,", {{}, {900, 300, 256}}},
        ReadCase{"leading_blank", " 7,", {{7}, {}}},
        ReadCase{"table_duplicate", "4,4,", {{4}, {}}},
        ReadCase{"list_duplicate", "300,300,", {{}, {300}}},
        ReadCase{"list_duplicate_apart", "300,301,300,302,", {{}, {300, 301, 302}}},
        ReadCase{"int_max", "2147483647,", {{}, {2147483647}}}),
    RowName{});

using list_reading_into_a_set = TrackedState;

TEST_F(list_reading_into_a_set, adds_to_what_is_tracked_and_never_repeats_an_entry) {
  tracked_fds_add(4);
  tracked_fds_add(500);
  tracked_fds_read("1,500,600,");
  EXPECT_EQ(current_set(), (TrackedSet{{1, 4}, {500, 600}}));

  // A second list adds again; it never duplicates what is there.
  tracked_fds_read("600,4,700,");
  EXPECT_EQ(current_set(), (TrackedSet{{1, 4}, {500, 600, 700}}));
}

// Reading only the open descriptors into a set that already has list
// entries, from a text with none of its own: the entries there stay, the
// closed descriptors named go, the open ones come in.
TEST_F(list_reading_into_a_set, only_open_ones_join_and_list_entries_there_stay) {
  tracked_fds_add(500);
  tracked_fds_add(501);
  for (const char *text : {"", "x,", "2,", "2,200,"}) {
    SCOPED_TRACE(text);
    tracked_fds_read(text, true);
    EXPECT_EQ(current_set().list, (std::vector<int>{500, 501}));
    EXPECT_EQ(tracked_fds_find(2), std::string_view(text).starts_with("2,") ? 1 : 0);
    EXPECT_EQ(tracked_fds_find(200), 0) << "descriptor 200 is not open";
  }
}

TEST_F(list_reading_into_a_set, many_list_entries_keep_their_order_and_one_close_untracks_a_repeat) {
  std::string text;
  std::vector<int> expected;
  for (int fd = 1000; fd > 975; --fd) {
    text += std::to_string(fd) + ",";
    expected.push_back(fd);
  }
  tracked_fds_read(text.c_str());
  EXPECT_EQ(current_set(), (TrackedSet{{}, expected}));

  // One close untracks a descriptor the text named twice.
  clear_tracked_state();
  tracked_fds_read("300,301,300,");
  EXPECT_EQ(tracked_fds_remove(300), 1);
  EXPECT_EQ(tracked_fds_find(300), 0);
}

}  // namespace
