// The environment vector a new program receives: the private entry replaced
// or appended, VANTOREL_FDS dropped when it holds the list this program read
// from it, and the text handed on before the start-up has read the list.
#include "tracked_state.hpp"

namespace {

// One row of the table below. The expected entries are compared in order and as a whole, so a
// dropped entry must leave no gap behind.
struct VectorCase {
  const char *name;
  std::vector<std::string> env;
  const char *drop_user_fds;  // the list this program read from VANTOREL_FDS, or null
  std::vector<std::string> expected;  // "<entry>" stands for the private entry
};

// GoogleTest finds this by argument-dependent lookup and reports a failing row by its name, not as
// raw bytes.
void PrintTo(const VectorCase &row, std::ostream *os) { *os << row.name; }

using private_environment_vector = ::testing::TestWithParam<VectorCase>;

TEST_P(private_environment_vector, is_the_vector_a_new_program_receives) {
  const VectorCase &row = GetParam();
  std::vector<char *> env;
  for (const std::string &entry : row.env)
    env.push_back(const_cast<char *>(entry.c_str()));
  char entry[] = "VANTOREL_PRIVATE_FDS=2,";
  std::vector<char *> out(env.size() + 2, reinterpret_cast<char *>(0x1));
  private_environment(env.data(), env.size(), entry, digest_of(row.drop_user_fds), out.data());

  std::vector<std::string> got;
  std::size_t i = 0;
  for (; i < out.size() && out[i] != nullptr; ++i) {
    ASSERT_NE(out[i], reinterpret_cast<char *>(0x1)) << "slot " << i << " left unwritten";
    // The private entry is the caller's buffer itself, never a copy.
    got.push_back(out[i] == entry ? "<entry>" : out[i]);
  }
  ASSERT_LT(i, out.size()) << "no terminating null";
  EXPECT_EQ(got, row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    vectors, private_environment_vector,
    ::testing::Values(
        VectorCase{"empty_gets_only_the_entry", {}, nullptr, {"<entry>"}},
        VectorCase{"appended_last", {"A=1", "B=2"}, nullptr, {"A=1", "B=2", "<entry>"}},
        VectorCase{"replaced_in_place", {"A=1", "VANTOREL_PRIVATE_FDS=9,", "B=2"}, nullptr,
                   {"A=1", "<entry>", "B=2"}},
        VectorCase{"every_private_entry_replaced",
                   {"VANTOREL_PRIVATE_FDS=1,", "A=1", "VANTOREL_PRIVATE_FDS="}, nullptr,
                   {"<entry>", "A=1", "<entry>"}},
        VectorCase{"user_list_kept_when_not_the_source", {"VANTOREL_FDS=2,", "A=1"}, nullptr,
                   {"VANTOREL_FDS=2,", "A=1", "<entry>"}},
        VectorCase{"user_list_dropped_when_it_is_the_list_read",
                   {"VANTOREL_FDS=2,", "A=1", "VANTOREL_FDS=2,", "VANTOREL_PRIVATE_FDS=3,"}, "2,",
                   {"A=1", "<entry>"}},
        VectorCase{"user_list_of_another_value_is_the_new_programs",
                   {"VANTOREL_FDS=1,2,", "A=1", "VANTOREL_FDS=", "VANTOREL_FDS=2", "VANTOREL_FDS=2,,"}, "2,",
                   {"VANTOREL_FDS=1,2,", "A=1", "VANTOREL_FDS=", "VANTOREL_FDS=2", "VANTOREL_FDS=2,,", "<entry>"}},
        VectorCase{"empty_user_list_read", {"VANTOREL_FDS=", "VANTOREL_FDS=2,"}, "",
                   {"VANTOREL_FDS=2,", "<entry>"}},
        VectorCase{"names_that_only_start_alike",
                   {"VANTOREL_FDS", "VANTOREL_FDSX=1", "VANTOREL_PRIVATE_FDS", "VANTOREL_PRIVATE_FDS_=1"},
                   "",
                   {"VANTOREL_FDS", "VANTOREL_FDSX=1", "VANTOREL_PRIVATE_FDS", "VANTOREL_PRIVATE_FDS_=1",
                    "<entry>"}}),
    RowName{});

using handed_on_text = TrackedState;

std::string written(int (*keep)(int)) {
  const fds_view view = tracked_fds_view();
  std::size_t size = fds_text_size(view);
  std::vector<char> buffer(size, '#');
  buffer[0] = '\0';
  write_fds_text(view, buffer.data(), size, keep);
  return buffer.data();
}

TEST_F(handed_on_text, the_filter_leaves_out_descriptors_of_table_and_list) {
  for (int fd : {1, 2, 5, 300, 301, 302})
    tracked_fds_add(fd);
  EXPECT_EQ(written(nullptr), "1,2,5,300,301,302,");
  EXPECT_EQ(written([](int fd) { return static_cast<int>(fd != 2 && fd != 301); }), "1,5,300,302,");
  EXPECT_EQ(written([](int) { return 0; }), "");
}

TEST_F(handed_on_text, of_a_full_set_reads_back_whole) {
  for (int fd = 0; fd < 256; ++fd)
    tracked_fds_add(fd);
  for (int i = 0; i < 100; ++i)
    tracked_fds_add(2000000000 + i);
  const std::string text = written(nullptr);
  const TrackedSet before = current_set();
  clear_tracked_state();
  tracked_fds_read(text.c_str());
  EXPECT_EQ(current_set(), before);
}

// Before the start-up an exec works the text out from the list itself, in
// memory sized from the view before its list is filled in; it must be what
// reading the list into the set and writing the set gives.
TEST_F(handed_on_text, worked_out_of_a_list_is_the_text_of_the_set_read_from_it) {
  const char *lists[] = {
      "",          "2,",           "2",           ",,2,,7,",         "-1,3,",     "x,",
      " 5,+6,",    "2,5,300,",     "255,256,",    "1,300,2,301,",    "300,2,300,1,301,300,2,",
      "700,256,700,256,999999,", "4294967298,2147483648,99999999999999999999,12,",
      "9,8,7,1000,1000,900,",
  };
  for (const char *list : lists) {
    SCOPED_TRACE(std::string("list \"") + list + '"');
    clear_tracked_state();
    tracked_fds_read(list);
    const std::string expected = written(nullptr);
    const std::string without_7_and_300 = written([](int fd) { return static_cast<int>(fd != 7 && fd != 300); });
    clear_tracked_state();

    for (auto [keep, want] : {std::pair<int (*)(int), std::string>{[](int) { return 1; }, expected},
                              {[](int fd) { return static_cast<int>(fd != 7 && fd != 300); }, without_7_and_300}}) {
      fds_view view = fds_view_of_text(list);
      const std::size_t size = fds_text_size(view);
      std::vector<int> room(view.count);
      std::vector<void *> scratch(fds_repeats_scratch_bytes(view.count) / sizeof(void *) + 1);
      fds_view_fill_list(view, list, room.data(), scratch.data());
      std::vector<char> text(size + 16, '#');
      text[0] = '\0';
      write_fds_text(view, text.data(), size, keep);
      EXPECT_EQ(text.data(), want);
      EXPECT_EQ(std::string(text.data() + size, 16), std::string(16, '#')) << "wrote past the size it asked for";
    }
    EXPECT_EQ(current_set(), TrackedSet{}) << "the set was changed";
  }
}

}  // namespace
