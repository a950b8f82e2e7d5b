// The thread id in glibc's thread descriptor, as running_in_parents_memory
// reads it: its own id in every thread and in a forked child, the parent
// thread's in a vforked child.
#include "glibc_thread.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(glibc_thread, threads_and_forked_children_run_in_their_own_memory) {
  EXPECT_EQ(running_in_parents_memory(), 0) << "main thread";
  pthread_t thread;
  int in_thread = -1;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void *out) -> void * {
                  *static_cast<int *>(out) = running_in_parents_memory();
                  return nullptr;
                },
                &in_thread),
            0);
  pthread_join(thread, nullptr);
  EXPECT_EQ(in_thread, 0) << "second thread";

  pid_t pid = fork();
  if (pid == 0)
    _exit(running_in_parents_memory() == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "forked child";
}

TEST(glibc_thread, a_vforked_child_runs_in_its_parents_memory) {
  static volatile int in_child = -1;
  pid_t pid = vfork();
  if (pid == 0) {
    in_child = running_in_parents_memory();  // the parent's variable: shared memory
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(in_child, 1);
  EXPECT_EQ(running_in_parents_memory(), 0) << "the parent again";
}

}  // namespace
