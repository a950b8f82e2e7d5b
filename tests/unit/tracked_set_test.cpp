// Tracked set: table for 0..255, overflow list above, lookups and removal.
#include "tracked_state.hpp"

#include <cerrno>
#include <climits>

namespace {

using tracked_set = TrackedState;

TEST_F(tracked_set, finds_table_and_list_descriptors_and_never_a_negative_one) {
  tracked_fds_add(0);
  tracked_fds_add(255);
  tracked_fds_add(256);
  tracked_fds_add(70000);

  EXPECT_EQ(tracked_fds_find(-1), 0);
  EXPECT_EQ(tracked_fds_find(INT_MIN), 0);
  EXPECT_EQ(tracked_fds_find(0), 1);
  EXPECT_EQ(tracked_fds_find(1), 0);
  EXPECT_EQ(tracked_fds_find(255), 1);
  EXPECT_EQ(tracked_fds_find(256), 1);
  EXPECT_EQ(tracked_fds_find(257), 0);
  EXPECT_EQ(tracked_fds_find(70000), 1);
  EXPECT_EQ(tracked_fds_find(INT_MAX), 0);
  // Table descriptors stay out of the list, list descriptors out of the table.
  EXPECT_EQ(current_set(), (TrackedSet{{0, 255}, {256, 70000}}));
}

// However many descriptors above the table are tracked, each is found, in
// the order it was added, and none of the untracked ones around them.
TEST_F(tracked_set, list_holds_every_descriptor_added_in_order) {
  std::vector<int> expected;
  for (int fd = 300; fd < 2300; fd += 2) {
    tracked_fds_add(fd);
    expected.push_back(fd);
  }
  EXPECT_EQ(current_set().list, expected);
  for (int fd = 299; fd < 2301; ++fd)
    EXPECT_EQ(tracked_fds_find(fd), fd % 2 == 0 && fd < 2300 ? 1 : 0) << fd;
  EXPECT_EQ(current_set().table, std::vector<int>{});
}

TEST_F(tracked_set, adding_keeps_errno) {
  constexpr int sentinel = 12345;
  // A table entry, then enough list entries that the list is created and
  // grown many times over.
  std::vector<int> fds = {3};
  for (int fd = 300; fd < 1300; ++fd)
    fds.push_back(fd);
  for (int fd : fds) {
    errno = sentinel;
    tracked_fds_add(fd);
    EXPECT_EQ(errno, sentinel) << "after adding " << fd;
  }
  EXPECT_EQ(current_set().list.size(), 1000u);
}

TEST_F(tracked_set, removing_from_the_table_says_whether_it_was_tracked) {
  for (int fd : {0, 7, 255}) {
    tracked_fds_add(fd);
    EXPECT_EQ(tracked_fds_remove(fd), 1) << fd;
    EXPECT_EQ(tracked_fds_find(fd), 0) << fd;
    EXPECT_EQ(tracked_fds_remove(fd), 0) << "second removal of " << fd;
  }
  EXPECT_EQ(tracked_fds_remove(9), 0);
  EXPECT_EQ(current_set(), TrackedSet{});
}

// Entries never move, so that a reader scanning the list meanwhile misses
// none: a removal frees its slot, and the next addition takes it.
TEST_F(tracked_set, removing_from_the_list_leaves_the_others_in_place) {
  for (int fd : {300, 301, 302})
    tracked_fds_add(fd);

  EXPECT_EQ(tracked_fds_remove(301), 1);
  EXPECT_EQ(current_set().list, (std::vector<int>{300, 302}));
  EXPECT_EQ(tracked_fds_find(301), 0);
  EXPECT_EQ(tracked_fds_remove(301), 0);

  tracked_fds_add(303);
  EXPECT_EQ(current_set().list, (std::vector<int>{300, 303, 302}));
  EXPECT_EQ(tracked_fds_remove(300), 1);
  EXPECT_EQ(current_set().list, (std::vector<int>{303, 302}));
  EXPECT_EQ(tracked_fds_remove(302), 1);
  EXPECT_EQ(current_set().list, (std::vector<int>{303}));
  EXPECT_EQ(tracked_fds_list_length(), 2u) << "the free slots at the end are given up";
}

// Removing a descriptor that is not tracked says so and changes nothing,
// whatever the set holds around it.
struct AbsentCase {
  const char *name;
  std::vector<int> adds;  // the set, in this order
  int removed;
};

void PrintTo(const AbsentCase &row, std::ostream *os) { *os << row.name; }

using removing_an_absent_descriptor = TrackedStateWithParam<AbsentCase>;

TEST_P(removing_an_absent_descriptor, says_so_and_changes_nothing) {
  for (int fd : GetParam().adds)
    tracked_fds_add(fd);
  const TrackedSet before = current_set();
  EXPECT_EQ(tracked_fds_remove(GetParam().removed), 0);
  EXPECT_EQ(current_set(), before);
}

INSTANTIATE_TEST_SUITE_P(
    sets, removing_an_absent_descriptor,
    ::testing::Values(AbsentCase{"table_from_empty_set", {}, 9},
                      AbsentCase{"table_beside_tracked", {8, 10, 300}, 9},
                      AbsentCase{"list_from_empty_set", {}, 300},
                      AbsentCase{"list_from_table_only", {1, 2}, 300},
                      AbsentCase{"list_below_entries", {300, 301, 302}, 299},
                      AbsentCase{"first_above_table", {300, 301, 302}, 256},
                      AbsentCase{"list_between_entries", {300, 302}, 301},
                      AbsentCase{"int_max", {300, 301, 302}, INT_MAX}),
    RowName{});

// A list emptied entry by entry takes new entries as a fresh one does.
TEST_F(tracked_set, an_emptied_list_takes_new_entries) {
  for (int fd = 300; fd < 331; ++fd)
    tracked_fds_add(fd);

  for (int fd = 330; fd >= 300; fd -= 2)
    EXPECT_EQ(tracked_fds_remove(fd), 1) << fd;
  for (int fd = 301; fd < 331; fd += 2)
    EXPECT_EQ(tracked_fds_remove(fd), 1) << fd;

  EXPECT_EQ(current_set(), TrackedSet{});
  for (int fd = 300; fd < 331; ++fd)
    EXPECT_EQ(tracked_fds_find(fd), 0) << fd;

  std::vector<int> again;
  for (int fd = 400; fd < 460; ++fd) {
    tracked_fds_add(fd);
    again.push_back(fd);
  }
  EXPECT_EQ(current_set().list, again);
  EXPECT_EQ(tracked_fds_find(300), 0);
}

// A list read whole, of any length, takes the descriptors added afterwards
// behind its own, in order, and finds them all.
TEST_F(tracked_set, a_list_read_whole_takes_later_additions_behind_it) {
  for (int count : {0, 1, 5, 100, 5000}) {
    clear_tracked_state();
    std::string text;
    std::vector<int> expected;
    for (int i = 0; i < count; ++i) {
      text += std::to_string(300 + i) + ",";
      expected.push_back(300 + i);
    }
    tracked_fds_read(text.c_str());
    for (int fd = 9000; fd < 9050; ++fd) {
      tracked_fds_add(fd);
      expected.push_back(fd);
    }
    EXPECT_EQ(current_set().list, expected) << count;
    for (int fd : expected)
      ASSERT_EQ(tracked_fds_find(fd), 1) << fd << " of " << count;
  }
}

}  // namespace
