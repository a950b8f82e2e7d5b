// Tracked set: table for 0..255, overflow list above, lookups and removal.
#include "tracked_state.hpp"

#include <cerrno>
#include <climits>

namespace {

using TrackedSetTest = TrackedState;

TEST_F(TrackedSetTest, FindCoversNegativeTableAndList) {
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

TEST_F(TrackedSetTest, ListGrowsByTenWhenFull) {
  for (int fd = 300; fd < 310; ++fd)
    tracked_fds_add(fd);
  EXPECT_EQ(tracked_fds_list_count, 10u);
  EXPECT_EQ(tracked_fds_list_space, 10u);

  tracked_fds_add(310);
  EXPECT_EQ(tracked_fds_list_count, 11u);
  EXPECT_EQ(tracked_fds_list_space, 20u);

  for (int fd = 311; fd < 321; ++fd)
    tracked_fds_add(fd);
  EXPECT_EQ(tracked_fds_list_space, 30u);

  std::vector<int> expected;
  for (int fd = 300; fd < 321; ++fd)
    expected.push_back(fd);
  EXPECT_EQ(current_set().list, expected);
  for (int fd : expected)
    EXPECT_EQ(tracked_fds_find(fd), 1) << fd;
}

TEST_F(TrackedSetTest, AddKeepsErrno) {
  constexpr int sentinel = 12345;
  // Table entry, first list allocation, plain list append, list growth.
  for (int fd : {3, 300, 301, 302, 303, 304, 305, 306, 307, 308, 309, 310}) {
    errno = sentinel;
    tracked_fds_add(fd);
    EXPECT_EQ(errno, sentinel) << "after adding " << fd;
  }
  EXPECT_EQ(tracked_fds_list_space, 20u);
}

TEST_F(TrackedSetTest, RemoveFromTableReportsWhetherTracked) {
  for (int fd : {0, 7, 255}) {
    tracked_fds_add(fd);
    EXPECT_EQ(tracked_fds_remove(fd), 1) << fd;
    EXPECT_EQ(tracked_fds_find(fd), 0) << fd;
    EXPECT_EQ(tracked_fds_remove(fd), 0) << "second removal of " << fd;
  }
  EXPECT_EQ(tracked_fds_remove(9), 0);
  EXPECT_EQ(current_set(), TrackedSet{});
}

TEST_F(TrackedSetTest, RemoveFromListKeepsOrder) {
  for (int fd : {300, 301, 302})
    tracked_fds_add(fd);

  EXPECT_EQ(tracked_fds_remove(301), 1);
  EXPECT_EQ(current_set().list, (std::vector<int>{300, 302}));
  EXPECT_EQ(tracked_fds_find(301), 0);
  EXPECT_EQ(tracked_fds_remove(301), 0);

  tracked_fds_add(303);
  EXPECT_EQ(tracked_fds_remove(300), 1);
  EXPECT_EQ(current_set().list, (std::vector<int>{302, 303}));
  EXPECT_EQ(tracked_fds_remove(303), 1);
  EXPECT_EQ(current_set().list, (std::vector<int>{302}));
}

TEST_F(TrackedSetTest, RemovingAbsentListDescriptorChangesNothing) {
  for (int fd : {300, 301, 302})
    tracked_fds_add(fd);
  int *list = tracked_fds_list;

  EXPECT_EQ(tracked_fds_remove(299), 0);
  EXPECT_EQ(tracked_fds_remove(256), 0);
  EXPECT_EQ(tracked_fds_remove(INT_MAX), 0);

  EXPECT_EQ(current_set().list, (std::vector<int>{300, 301, 302}));
  EXPECT_EQ(tracked_fds_list, list);
  EXPECT_EQ(tracked_fds_list_space, 10u);
}

TEST_F(TrackedSetTest, RemovingAbsentDescriptorFromEmptyList) {
  EXPECT_EQ(tracked_fds_remove(300), 0);
  EXPECT_EQ(tracked_fds_list_count, 0u);
}

TEST_F(TrackedSetTest, RemovingEveryEntryKeepsCapacity) {
  for (int fd = 300; fd < 311; ++fd)
    tracked_fds_add(fd);
  ASSERT_EQ(tracked_fds_list_space, 20u);

  for (int fd = 310; fd >= 300; fd -= 2)
    EXPECT_EQ(tracked_fds_remove(fd), 1) << fd;
  for (int fd = 301; fd < 311; fd += 2)
    EXPECT_EQ(tracked_fds_remove(fd), 1) << fd;

  EXPECT_EQ(tracked_fds_list_count, 0u);
  EXPECT_EQ(tracked_fds_list_space, 20u);
  EXPECT_NE(tracked_fds_list, nullptr);
  for (int fd = 300; fd < 311; ++fd)
    EXPECT_EQ(tracked_fds_find(fd), 0) << fd;

  // The kept storage is used again without growing.
  for (int fd = 400; fd < 420; ++fd)
    tracked_fds_add(fd);
  EXPECT_EQ(tracked_fds_list_space, 20u);
  EXPECT_EQ(tracked_fds_list_count, 20u);
}

TEST_F(TrackedSetTest, InitListGivesCountPlusTen) {
  for (std::size_t count : {0u, 1u, 5u, 100u}) {
    clear_tracked_state();
    ASSERT_EQ(init_tracked_fds_list(count), 1) << count;
    EXPECT_NE(tracked_fds_list, nullptr);
    EXPECT_EQ(tracked_fds_list_space, count + 10) << count;
    EXPECT_EQ(tracked_fds_list_count, 0u);
  }
  // All of that room is usable before the list grows.
  for (int fd = 300; fd < 410; ++fd)
    tracked_fds_add(fd);
  EXPECT_EQ(tracked_fds_list_space, 110u);
  tracked_fds_add(410);
  EXPECT_EQ(tracked_fds_list_space, 120u);
  EXPECT_EQ(tracked_fds_list_count, 111u);
}

}  // namespace
