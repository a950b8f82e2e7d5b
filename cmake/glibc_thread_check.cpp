// Built and run at configure time: the facts src/glibc_thread.hpp states
// about glibc's thread descriptor hold for the C library the build uses.
// Exits non-zero, naming the first fact that does not hold.
#include "glibc_thread.hpp"

#include <cstdio>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

static int fail(const char *fact) {
  std::fprintf(stderr, "glibc thread descriptor check failed: %s\n", fact);
  return 1;
}

static void *look_in_thread(void *out) {
  *static_cast<int *>(out) = running_in_parents_memory();
  return nullptr;
}

int main() {
  if (running_in_parents_memory() != 0)
    return fail("the main thread's descriptor holds its thread id at thread_descriptor_tid_offset");
  int in_thread = -1;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, look_in_thread, &in_thread) != 0 || pthread_join(thread, nullptr) != 0)
    return fail("cannot start a thread to look at");
  if (in_thread != 0)
    return fail("a new thread's descriptor holds its own thread id");
  int status = 0;
  pid_t pid = fork();
  if (pid == 0)
    _exit(running_in_parents_memory() == 0 ? 0 : 1);
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("fork writes the child's thread id into its descriptor");
  static volatile int in_vforked_child = -1;
  pid = vfork();
  if (pid == 0) {
    in_vforked_child = running_in_parents_memory();  // the parent's memory
    _exit(0);
  }
  if (pid < 0 || waitpid(pid, &status, 0) != pid || in_vforked_child != 1)
    return fail("a vforked child finds its parent thread's id in the descriptor");
  return 0;
}
