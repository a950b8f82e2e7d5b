/* A fork while another thread is inside the library's start-up.
 *
 *   probe_startup_fork
 *
 * A thread makes the process's first call that needs the start-up (a close,
 * so that no symbol lookup is involved) while the main thread forks at the
 * same moment. The child then closes a descriptor itself (it must not wait
 * forever for a start-up that nobody finishes there) and writes "c" to
 * descriptor 2. The parent waits for the child at most 10 s and reports
 *   child exited=E status=S     or     child hung
 * and then "during start-up=1" when the fork certainly fell inside the
 * thread's close (it began before the fork and ended after it), else
 * "during start-up=0". The close slot is filled beforehand (close(-1) runs
 * no start-up). */
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <sys/wait.h>
#include <time.h>

#include "probe.h"

static atomic_int started, finish;
static long long close_began, close_ended;

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void *first_call(void *arg) {
  (void)arg;
  close_began = now_ns();
  atomic_store(&started, 1);
  close(20);
  close_ended = now_ns();
  while (!atomic_load(&finish))
    sched_yield();
  return NULL;
}

int main(void) {
  close(-1);
  pthread_t thread;
  pthread_create(&thread, NULL, first_call, NULL);
  while (!atomic_load(&started))
    ;
  long long fork_began = now_ns();
  pid_t pid = fork();
  if (pid == 0) {
    close(21);
    if (write(2, "c", 1) != 1)
      _exit(1);
    _exit(0);
  }
  long long fork_ended = now_ns();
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
  atomic_store(&finish, 1);
  pthread_join(thread, NULL);
  report("during start-up=%d\n", close_began < fork_began && fork_ended < close_ended);
  return 0;
}
