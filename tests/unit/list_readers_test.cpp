// The overflow list under readers: memory a reader may still scan never goes
// away, whatever the list does meanwhile.
#include "tracked_state.hpp"

#include "fds_text.hpp"

namespace {

using list_readers = TrackedState;

// A reader takes the list as it is and scans it; meanwhile the list grows
// far past its mapping, is read into again and is emptied. What the reader
// holds stays mapped and holds what it held.
TEST_F(list_readers, memory_a_reader_scans_outlives_growth_and_removal) {
  for (int fd = 300; fd < 310; ++fd)
    tracked_fds_add(fd);
  const tracked_list held = tracked_fds_listed();
  ASSERT_EQ(held.count, 10u);

  // Growth through add (well past a page of entries), a list read in whole,
  // removals and a range removal.
  for (int fd = 1000; fd < 9000; ++fd)
    tracked_fds_add(fd);
  std::string text;
  for (int fd = 20000; fd < 30000; ++fd)
    text += std::to_string(fd) + ",";
  tracked_fds_read(text.c_str());
  ASSERT_NE(tracked_fds_listed().entries, held.entries) << "the list never moved: nothing was shown";
  EXPECT_EQ(tracked_fds_list_length(), 10u + 8000u + 10000u);
  tracked_fds_remove(305);
  tracked_fds_remove_range(256, 0x7fffffff);
  EXPECT_TRUE(tracked_fds_list_empty());

  for (std::size_t i = 0; i < held.count; ++i)
    EXPECT_EQ(held.entries[i], 300 + static_cast<int>(i)) << i;
}

// The mappings kept for readers stay within a few times what the entries
// need: growth is geometric, also when the list grows one entry at a time.
TEST_F(list_readers, memory_kept_for_readers_stays_within_a_few_times_the_entries) {
  constexpr int count = 200000;
  for (int fd = 300; fd < 300 + count; ++fd)
    tracked_fds_add(fd);
  EXPECT_EQ(tracked_fds_list_length(), static_cast<std::size_t>(count));
  EXPECT_EQ(tracked_fds_find(300 + count - 1), 1);
  const std::size_t needed = count * sizeof(int);
  // Doubling: the last mapping is below twice what is needed, all of them
  // together below twice the last. Growth by a fixed step would keep
  // gigabytes.
  EXPECT_LE(tracked_fds_list_kept_bytes(), 4 * needed + 4096);
  EXPECT_GE(tracked_fds_list_kept_bytes(), needed);
}

}  // namespace
