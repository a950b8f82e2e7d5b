// Shared by the fuzz targets: the tracked set is process-wide, so each input
// starts from an empty set, and a snapshot of it to compare.
#pragma once

#include "configuration.hpp"
#include "environment.hpp"
#include "fds_text.hpp"
#include "tracked_set.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

struct tracked_snapshot {
  std::vector<int> table;  // tracked descriptors 0..255, ascending
  std::vector<int> list;   // the overflow list in its order
  bool operator==(const tracked_snapshot &) const = default;
};

inline tracked_snapshot snapshot() {
  tracked_snapshot s;
  for (int fd = 0; fd < tracked_fds_table_size; ++fd)
    if (tracked_fds_find(fd))
      s.table.push_back(fd);
  tracked_fds_for_each_listed([&](int fd) { s.list.push_back(fd); });
  return s;
}

inline void reset_tracked_state() {
  tracked_fds_start_over();
}

inline void print_snapshot(const char *what, const tracked_snapshot &s) {
  std::fprintf(stderr, "%s: table {", what);
  for (int fd : s.table)
    std::fprintf(stderr, " %d", fd);
  std::fprintf(stderr, " } list {");
  for (int fd : s.list)
    std::fprintf(stderr, " %d", fd);
  std::fprintf(stderr, " }\n");
}

// Ends the run as a crash, so that libFuzzer keeps the input.
[[noreturn]] inline void mismatch(const char *what) {
  std::fprintf(stderr, "MISMATCH: %s\n", what);
  std::abort();
}
