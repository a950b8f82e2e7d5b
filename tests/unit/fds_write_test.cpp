// Descriptor-list writer: the text of a set view, and its size.
#include "tracked_state.hpp"

#include <climits>
#include <string>

namespace {

using list_writing = TrackedState;

// The text of `view` in a buffer of the size it asks for.
std::string written(const fds_view &view) {
  std::size_t size = fds_text_size(view);
  std::vector<char> buffer(size + 16, '#');
  buffer[0] = '\0';
  write_fds_text(view, buffer.data(), size);
  EXPECT_EQ(std::string(buffer.data() + size, 16), std::string(16, '#'))
      << "wrote past the size it asked for";
  return buffer.data();
}

// The whole tracked set written.
std::string written_set() {
  return written(tracked_fds_view());
}

void add_all(std::initializer_list<int> fds) {
  for (int fd : fds)
    tracked_fds_add(fd);
}

// The text of a set as the list reader takes it back: table descriptors
// ascending, then the list in its order, each with its comma.
std::string text_of(const TrackedSet &set) {
  std::string text;
  for (int fd : set.table)
    text += std::to_string(fd) + ",";
  for (int fd : set.list)
    text += std::to_string(fd) + ",";
  return text;
}

// A buffer of the size asked for takes the whole set, whatever it holds:
// nothing, a few table descriptors, the full table, list entries of every
// length up to INT_MAX, and what is left after removals.
TEST_F(list_writing, a_buffer_of_the_size_asked_for_holds_the_whole_set) {
  EXPECT_EQ(written_set(), "");
  add_all({5, 0, 255});
  EXPECT_EQ(written_set(), "0,5,255,");
  for (int fd = 0; fd < 256; ++fd)
    tracked_fds_add(fd);
  EXPECT_EQ(written_set(), text_of(current_set()));
  add_all({256, 1000, 99999, 1234567, INT_MAX, INT_MAX - 1});
  for (int fd = 300; fd < 400; ++fd)
    tracked_fds_add(fd * 1000003);
  EXPECT_EQ(written_set(), text_of(current_set()));
  tracked_fds_remove(INT_MAX);
  tracked_fds_remove(7);
  for (int fd = 300; fd < 350; ++fd)
    tracked_fds_remove(fd * 1000003);
  EXPECT_EQ(written_set(), text_of(current_set()));
  EXPECT_EQ(current_set().table.size(), 255u);
}

struct WriteCase {
  const char *name;
  std::vector<int> adds;  // in this order
  const char *expected;
};

void PrintTo(const WriteCase &row, std::ostream *os) { *os << row.name; }

using list_writing_order = TrackedStateWithParam<WriteCase>;

TEST_P(list_writing_order, is_the_table_ascending_then_the_list_in_its_order) {
  for (int fd : GetParam().adds)
    tracked_fds_add(fd);
  EXPECT_EQ(written_set(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    sets, list_writing_order,
    ::testing::Values(
        WriteCase{"table_only", {9, 1, 2}, "1,2,9,"},
        WriteCase{"table_ends", {255, 0}, "0,255,"},
        WriteCase{"table_then_list", {1, 2, 300, 260}, "1,2,300,260,"},
        WriteCase{"list_added_first", {300, 260, 2, 1}, "1,2,300,260,"},
        WriteCase{"list_only", {70000, 256}, "70000,256,"},
        WriteCase{"int_max", {INT_MAX}, "2147483647,"},
        WriteCase{"int_max_among_others", {3, INT_MAX, 1000000000}, "3,2147483647,1000000000,"}),
    RowName{});

TEST_F(list_writing, an_empty_set_writes_nothing_after_the_callers_nul) {
  char buffer[64];
  std::memset(buffer, '#', sizeof buffer);
  buffer[0] = '\0';
  write_fds_text(tracked_fds_view(), buffer, sizeof buffer);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(std::string(buffer + 1, sizeof buffer - 1), std::string(sizeof buffer - 1, '#'));
}

// The writer writes the list a view holds as it is.
TEST_F(list_writing, a_list_entry_a_view_holds_twice_is_written_twice) {
  const int list[] = {300, 400, 300};
  fds_view view;
  view.list = list;
  view.count = 3;
  EXPECT_EQ(written(view), "300,400,300,");
}

TEST_F(list_writing, reading_the_text_back_gives_the_same_table_and_list_order) {
  add_all({70000, 0, 256, 3, INT_MAX, 255, 1000, 42});
  const TrackedSet before = current_set();
  ASSERT_EQ(before, (TrackedSet{{0, 3, 42, 255}, {70000, 256, INT_MAX, 1000}}));

  const std::string text = written_set();
  clear_tracked_state();
  tracked_fds_read(text.c_str());
  EXPECT_EQ(current_set(), before) << text;
}

TEST_F(list_writing, reading_a_full_table_and_a_long_list_back_gives_the_same_set) {
  for (int fd = 0; fd < 256; ++fd)
    tracked_fds_add(fd);
  for (int i = 0; i < 40; ++i)
    tracked_fds_add(INT_MAX - 3 * i);
  const TrackedSet before = current_set();

  const std::string text = written_set();
  clear_tracked_state();
  tracked_fds_read(text.c_str());
  EXPECT_EQ(current_set(), before);
}

struct EntryCase {
  const char *name;
  int fd;
  const char *expected;
};

void PrintTo(const EntryCase &row, std::ostream *os) { *os << row.name; }

class list_item : public ::testing::TestWithParam<EntryCase> {};

TEST_P(list_item, is_the_decimal_and_a_comma_after_the_text_before_then_a_nul) {
  const int fd = GetParam().fd;
  fds_view view;
  if (fd < fds_view::table_size) {
    view.add_to_table(fd);
  } else {
    view.list = &fd;
    view.count = 1;
  }
  char buffer[32];
  std::memset(buffer, '#', sizeof buffer);
  std::memcpy(buffer, "7,", 3);  // an earlier entry and its NUL
  write_fds_text(view, buffer + 2, fds_text_size(view));
  const std::string expected = std::string("7,") + GetParam().expected;
  EXPECT_EQ(std::string(buffer), expected);
  EXPECT_EQ(buffer[expected.size()], '\0');
  EXPECT_EQ(buffer[expected.size() + 1], '#');
}

INSTANTIATE_TEST_SUITE_P(
    descriptors, list_item,
    ::testing::Values(EntryCase{"zero", 0, "0,"}, EntryCase{"two_digits", 42, "42,"},
                      EntryCase{"above_table", 256, "256,"},
                      EntryCase{"int_max", INT_MAX, "2147483647,"}),
    RowName{});

// A buffer too small for a view's text, as one sized for a view of the set
// before it grew: the writer has to stay inside it.
struct BoundCase {
  const char *name;
  std::size_t size;  // 0: sized as for the list before the late entries
};

void PrintTo(const BoundCase &row, std::ostream *os) { *os << row.name; }

using list_writing_bound = TrackedStateWithParam<BoundCase>;

TEST_P(list_writing_bound, never_writes_past_the_size_given_and_only_whole_items) {
  // A full table and 10-digit list entries use the most bytes per entry.
  for (int fd = 0; fd < 256; ++fd)
    tracked_fds_add(fd);
  for (int i = 0; i < 5; ++i)
    tracked_fds_add(INT_MAX - i);
  const std::size_t stale = fds_text_size(tracked_fds_view());
  const std::string full_table_and_five = written_set();
  // Enough late entries that the whole text no longer fits the stale size.
  for (int i = 5; i < 400; ++i)
    tracked_fds_add(INT_MAX - i);
  const std::string full = written_set();
  ASSERT_GT(full.size() + 1, stale);

  const std::size_t size = GetParam().size != 0 ? GetParam().size : stale;
  // A canary as long as the whole text, so an overrun lands in it.
  const std::size_t canary = full.size() + 16;
  std::vector<char> buffer(size + canary, '#');
  buffer[0] = '\0';
  write_fds_text(tracked_fds_view(), buffer.data(), size);

  EXPECT_EQ(std::string(buffer.data() + size, canary), std::string(canary, '#'))
      << "wrote past " << size << " bytes";
  const void *nul = std::memchr(buffer.data(), '\0', size);
  ASSERT_NE(nul, nullptr) << "no NUL inside the buffer";
  const std::string text = buffer.data();
  // Whole items only, and the same items the full text starts with.
  EXPECT_TRUE(text.empty() || text.back() == ',') << text;
  EXPECT_EQ(full.compare(0, text.size(), text), 0) << text;
  if (GetParam().size == 0) {
    // Sized for the set as it was: at least that set is there.
    EXPECT_EQ(text.compare(0, full_table_and_five.size(), full_table_and_five), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    sizes, list_writing_bound,
    ::testing::Values(BoundCase{"stale_size", 0}, BoundCase{"one_byte", 1},
                      BoundCase{"one_short_of_an_entry", 11}, BoundCase{"one_entry", 12},
                      BoundCase{"small", 25}, BoundCase{"table_text_plus_one", 915},
                      BoundCase{"table_slots_only", 256 * 11 + 1}),
    RowName{});

}  // namespace
