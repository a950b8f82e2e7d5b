// update_environment: hands the set on through VANTOREL_PRIVATE_FDS.
#include "tracked_state.hpp"

#include <cerrno>

namespace {

using UpdateEnvironmentTest = TrackedState;

// Keeps an unset variable (nullopt) apart from one set to "". The value is copied, so it stays
// valid when the environment changes later.
std::optional<std::string> env(const char *name) {
  const char *value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The set is filled and the user-list flag is on, so the cleared initialized flag is all that can
// hold the update back.
TEST_F(UpdateEnvironmentTest, DoesNothingBeforeStartUp) {
  tracked_fds_add(3);
  tracked_fds_add(300);
  used_fds_set_by_user = 1;

  setenv("VANTOREL_PRIVATE_FDS", "9,", 1);
  setenv("VANTOREL_FDS", "8,", 1);
  update_environment();
  EXPECT_EQ(env("VANTOREL_PRIVATE_FDS"), "9,");
  EXPECT_EQ(env("VANTOREL_FDS"), "8,");

  // A missing variable must not be created either.
  unsetenv("VANTOREL_PRIVATE_FDS");
  update_environment();
  EXPECT_EQ(env("VANTOREL_PRIVATE_FDS"), std::nullopt);
}

// Table descriptors come first in ascending order, then the list in the order of adding: 300, 1,
// 2, 260 gives "1,2,300,260,", with 260 still after 300.
TEST_F(UpdateEnvironmentTest, WritesCurrentSet) {
  initialized.store(1);
  tracked_fds_add(300);
  tracked_fds_add(1);
  tracked_fds_add(2);
  tracked_fds_add(260);
  setenv("VANTOREL_PRIVATE_FDS", "9,", 1);
  update_environment();
  EXPECT_EQ(env("VANTOREL_PRIVATE_FDS"), "1,2,300,260,");

  // Later changes show up on the next update.
  tracked_fds_remove(2);
  tracked_fds_remove(300);
  update_environment();
  EXPECT_EQ(env("VANTOREL_PRIVATE_FDS"), "1,260,");
}

// An empty set is written as an empty value, not by removing the variable, and it also replaces an
// older list.
TEST_F(UpdateEnvironmentTest, EmptySetIsPresentAndEmpty) {
  initialized.store(1);
  unsetenv("VANTOREL_PRIVATE_FDS");
  update_environment();
  EXPECT_EQ(env("VANTOREL_PRIVATE_FDS"), "");

  setenv("VANTOREL_PRIVATE_FDS", "5,300,", 1);
  update_environment();
  EXPECT_EQ(env("VANTOREL_PRIVATE_FDS"), "");
}

struct SourceCase {
  const char *name;
  int used_fds_set_by_user;
  bool user_list_kept;
};

void PrintTo(const SourceCase &row, std::ostream *os) { *os << row.name; }

using UpdateEnvironmentSourceTest = TrackedStateWithParam<SourceCase>;

// Both rows start from the same set and the same VANTOREL_FDS, so the flag alone decides whether
// that variable survives.
TEST_P(UpdateEnvironmentSourceTest, RemovesUserListOnlyWhenItWasTheSource) {
  initialized.store(1);
  used_fds_set_by_user = GetParam().used_fds_set_by_user;
  tracked_fds_add(4);
  setenv("VANTOREL_FDS", "4,", 1);
  update_environment();
  EXPECT_EQ(env("VANTOREL_PRIVATE_FDS"), "4,");
  if (GetParam().user_list_kept)
    EXPECT_EQ(env("VANTOREL_FDS"), "4,");
  else
    EXPECT_EQ(env("VANTOREL_FDS"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Sources, UpdateEnvironmentSourceTest,
                         ::testing::Values(SourceCase{"PrivateList", 0, true},
                                           SourceCase{"UserList", 1, false}),
                         RowName{});

// With the flag on and VANTOREL_FDS present, the first pass also covers the removal. The sentinel
// 0 would reveal an errno left set, the others one that was cleared.
TEST_F(UpdateEnvironmentTest, KeepsErrno) {
  initialized.store(1);
  used_fds_set_by_user = 1;
  tracked_fds_add(1);
  tracked_fds_add(300);
  setenv("VANTOREL_FDS", "1,", 1);
  for (int sentinel : {EBADF, 0, 12345}) {
    errno = sentinel;
    update_environment();
    EXPECT_EQ(errno, sentinel);
  }
  // Shows that the updates did their work and did not keep errno by returning early.
  EXPECT_EQ(env("VANTOREL_PRIVATE_FDS"), "1,300,");
}

// The text runs to 2014 characters: 914 for 0 to 255 with their commas, and 100 times 11 for the
// rest.
TEST_F(UpdateEnvironmentTest, LongListReachesEnvironmentWhole) {
  initialized.store(1);
  for (int fd = 0; fd < 256; ++fd)
    tracked_fds_add(fd);
  for (int i = 0; i < 100; ++i)
    tracked_fds_add(2000000000 + i);
  update_environment();
  const auto value = env("VANTOREL_PRIVATE_FDS");
  // ASSERT, because the value is dereferenced below.
  ASSERT_TRUE(value.has_value());
  const TrackedSet before = current_set();
  clear_tracked_state();
  tracked_fds_read(value->c_str());
  EXPECT_EQ(current_set(), before);
}

}  // namespace
