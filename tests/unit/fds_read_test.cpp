// Descriptor-list reader: which parts of "2,5,300," become tracked.
#include "tracked_state.hpp"

namespace {

struct ReadCase {
  const char *name;
  const char *text;
  TrackedSet expected;
};

void PrintTo(const ReadCase &row, std::ostream *os) { *os << row.name; }

using ReadTest = TrackedStateWithParam<ReadCase>;

TEST_P(ReadTest, ReadsIntoEmptySet) {
  tracked_fds_read(GetParam().text);
  EXPECT_EQ(current_set(), GetParam().expected) << '"' << GetParam().text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadTest,
    ::testing::Values(
        ReadCase{"Empty", "", {}},
        ReadCase{"NoComma", "2", {}},
        ReadCase{"OneItem", "2,", {{2}, {}}},
        ReadCase{"LastItemWithoutComma", "1,2", {{1}, {}}},
        ReadCase{"EmptyItems", ",,2,,7,", {{2, 7}, {}}},
        ReadCase{"Negative", "-1,3,", {{3}, {}}},
        ReadCase{"NoDigitsReadsAsZero", "x,", {{0}, {}}},
        ReadCase{"TableAndList", "2,5,300,", {{2, 5}, {300}}},
        ReadCase{"TableBoundary", "255,256,", {{255}, {256}}},
        ReadCase{"Interleaved", "1,300,2,301,", {{1, 2}, {300, 301}}},
        ReadCase{"ListOrderIsTextOrder", "900,300,256,", {{}, {900, 300, 256}}},
        ReadCase{"LeadingBlank", " 7,", {{7}, {}}},
        ReadCase{"TableDuplicate", "4,4,", {{4}, {}}},
        ReadCase{"ListDuplicate", "300,300,", {{}, {300}}},
        ReadCase{"ListDuplicateApart", "300,301,300,302,", {{}, {300, 301, 302}}},
        ReadCase{"IntMax", "2147483647,", {{}, {2147483647}}}),
    RowName{});

using ReadIntoSetTest = TrackedState;

TEST_F(ReadIntoSetTest, AddsToCurrentSet) {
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
TEST_F(ReadIntoSetTest, OnlyOpenIntoASetWithListEntries) {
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

TEST_F(ReadIntoSetTest, ManyListEntriesKeepTheirOrder) {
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
