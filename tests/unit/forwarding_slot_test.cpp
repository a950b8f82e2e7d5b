// Forwarding slots: the next definition after the caller, looked up once.
#include "forwarding_slot.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

TEST(forwarding_slot, looks_up_once_and_runs_on_fill_once) {
  forwarding_slot<decltype(&::getpid)> slot("getpid");
  int fills = 0;
  // Set before the first get, so the check after it shows that lookup and fill callback leave the
  // caller's errno as it was.
  errno = EINTR;
  auto first = slot.get([&] { ++fills; });
  EXPECT_EQ(errno, EINTR);
  auto second = slot.get([&] { ++fills; });
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(fills, 1);
  EXPECT_EQ(first(), getpid());
}

TEST(forwarding_slot, the_lookup_keeps_errno) {
  errno = 54321;
  void *address = dlsym_function("write");
  EXPECT_EQ(errno, 54321);
  EXPECT_NE(address, nullptr);
}

TEST(forwarding_slot, a_lookup_that_finds_nothing_aborts_the_process) {
  // EXPECT_EXIT runs the call in a child process, so the SIGABRT ends that child and the test
  // program goes on.
  EXPECT_EXIT(dlsym_function("vantorel_no_such_function_anywhere"),
              ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
