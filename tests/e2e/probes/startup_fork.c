/* A fork while another thread is inside the library's start-up.
 *
 *   probe_startup_fork
 *
 * A thread makes the process's first call that needs the start-up (a close,
 * so that no symbol lookup is involved); the start-up is held
 * (start_up_hold.h) while the main thread forks. The child then closes a
 * descriptor itself (it must not wait forever for a start-up that nobody
 * finishes there) and writes "c" to descriptor 2. The parent waits for the
 * child at most 10 s and reports
 *   child exited=E status=S     or     child hung
 * and then "during start-up=1" when the start-up was still held after the
 * fork returned (always, unless the start-up never reached its hold). The
 * close slot is filled beforehand (close(-1) runs no start-up). */
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <sys/wait.h>
#include <time.h>

#include "probe.h"
#include "start_up_hold.h"

static atomic_int held, forked, in_child, fork_fell_inside;

/* The hook: in the parent, the start-up waits here for the fork. */
static void wait_for_the_fork(void) {
  if (atomic_load(&in_child))
    return;
  atomic_store(&held, 1);
  while (!atomic_load(&forked))
    hold_pause();
  atomic_store(&fork_fell_inside, 1);
}

static void *first_call(void *arg) {
  (void)arg;
  close(20);
  return NULL;
}

int main(void) {
  close(-1);
  start_up_held = wait_for_the_fork;
  pthread_t thread;
  pthread_create(&thread, NULL, first_call, NULL);
  while (!atomic_load(&held))
    hold_pause();
  pid_t pid = fork();
  if (pid == 0) {
    atomic_store(&in_child, 1);
    close(21);
    if (write(2, "c", 1) != 1)
      _exit(1);
    _exit(0);
  }
  atomic_store(&forked, 1);
  int status = 0;
  pid_t waited = 0;
  for (int i = 0; i < 1000 && (waited = waitpid(pid, &status, WNOHANG)) == 0; ++i)
    nanosleep(&(struct timespec){0, 10 * 1000 * 1000}, NULL);
  if (waited == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    report("child hung\n");
  } else {
    report("child exited=%d status=%d\n", WIFEXITED(status), WEXITSTATUS(status));
  }
  pthread_join(thread, NULL);
  report("during start-up=%d\n", atomic_load(&fork_fell_inside));
  return 0;
}
