// Shared fixture: the tracked set and the start-up flags are process-wide, so
// every test starts from an empty set, cleared flags and the VANTOREL_*
// variables it found, and puts those variables back afterwards.
#pragma once

#include "configuration.hpp"
#include "environment.hpp"
#include "fds_text.hpp"
#include "tracked_set.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The set as the tests see it: tracked table descriptors ascending, then the
// overflow list in its order.
struct TrackedSet {
  std::vector<int> table;
  std::vector<int> list;
  bool operator==(const TrackedSet &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const TrackedSet &set) {
  os << "table {";
  for (int fd : set.table)
    os << ' ' << fd;
  os << " } list {";
  for (int fd : set.list)
    os << ' ' << fd;
  return os << " }";
}

inline TrackedSet current_set() {
  TrackedSet set;
  for (int fd = 0; fd < tracked_fds_table_size; ++fd) {
    const int flag = tracked_fds_find(fd);
    EXPECT_TRUE(flag == 0 || flag == 1) << "flag of " << fd << " is " << flag;
    if (flag != 0)
      set.table.push_back(fd);
  }
  tracked_fds_for_each_listed([&](int fd) { set.list.push_back(fd); });
  return set;
}

inline void clear_tracked_state() {
  tracked_fds_start_over();
}

class TrackedState : public ::testing::Test {
 protected:
  static constexpr const char *variables[] = {
      "VANTOREL_FDS", "VANTOREL_PRIVATE_FDS", "VANTOREL_IGNORED_BINARIES",
      "VANTOREL_FORCE_WRITE"};

  void SetUp() override {
    for (const char *name : variables) {
      const char *value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    clear_tracked_state();
    initialized.store(0);
    used_fds_set_by_user = 0;
    force_write_to_non_tty = 0;
  }

  void TearDown() override {
    clear_tracked_state();
    initialized.store(0);
    used_fds_set_by_user = 0;
    force_write_to_non_tty = 0;
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i])
        setenv(variables[i], saved_[i]->c_str(), 1);
      else
        unsetenv(variables[i]);
    }
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

template <typename Param>
class TrackedStateWithParam : public TrackedState,
                              public ::testing::WithParamInterface<Param> {};

// Test names for TEST_P tables whose rows carry a `name` field.
struct RowName {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row> &info) const {
    return info.param.name;
  }
};
